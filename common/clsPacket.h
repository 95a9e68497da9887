#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

// One packet: a command code, the nickname it speaks for and up to five
// arguments, with its text form (length prefix, source, command, arguments).
class clsPacket {
public:
    static constexpr int kArgCount = 5;

    int32_t Cmd() const { return mCmd; }
    void SetCmd(int32_t cmd) { mCmd = cmd; }

    // Argument slots 0 to 4; any other index reads as empty and is not stored.
    const std::string& Arg(int index) const;
    void SetArg(int index, std::string text);

    const std::string& SourceDest() const { return mSourceDest; }
    void SetSourceDest(std::string source) { mSourceDest = std::move(source); }

    const std::string& OwnerClient() const { return mOwnerClient; }
    void SetOwnerClient(std::string owner) { mOwnerClient = std::move(owner); }

    // The connection serial of the record that cut the packet (0 when none);
    // like OwnerClient it never travels, but it survives renames.
    uint64_t OwnerSerial() const { return mOwnerSerial; }
    void SetOwnerSerial(uint64_t serial) { mOwnerSerial = serial; }

    // Fills source, command and arguments from a packet body. A body that does
    // not follow the format leaves the packet with command 0 and no source or
    // arguments. Never throws; OwnerClient keeps its value.
    void Decode(std::string_view body);

    // The complete packet text, length prefix included.
    std::string Encode() const;

private:
    void Reset();

    int32_t mCmd = 0;
    std::array<std::string, kArgCount> mArgs;
    std::string mSourceDest;
    std::string mOwnerClient;
    uint64_t mOwnerSerial = 0;
};

// Reads a non-negative decimal number made of digits only; false when the
// text is empty, holds anything else, or exceeds 2^31 - 1.
bool ParseDecimal(std::string_view text, int32_t& value);

} // namespace kestrova
