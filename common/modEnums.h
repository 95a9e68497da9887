#pragma once

#include <cstdint>

namespace kestrova {

// Command codes of the chat protocol.
enum PacketCommand : int32_t {
    pcJoined = 1,
    pcMessage = 2,
    pcAction = 3,
    pcTransferRequest = 4,
    pcClientList = 5,
    pcNick = 6,
    pcValidated = 7,
    pcQuit = 8,
    pcError = 9,
    pcBroadcast = 10,
};

// Codes used only on the direct connection of a file transfer.
constexpr int32_t pcTransferData = 100;
constexpr int32_t pcTransferEnd = 101;

// The code a body is given when it does not follow the packet format; no
// dispatcher acts on it.
constexpr int32_t pcMalformed = 0;

} // namespace kestrova
