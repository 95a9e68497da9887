#pragma once

#include "common/clsPacket.h"
#include "common/Dictionary.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrova {

// Decoded packets waiting for the dispatcher, in the order they were queued.
// Entries are keyed by decimal text from 0 to 32767.
class clsPacketQueue {
public:
    static constexpr const char* kSource = "clsPacketQueue";
    static constexpr const char* kEmptyPop = "No packets in queue to pop.";
    static constexpr const char* kFull = "PacketQueue is full.";
    static constexpr int32_t kHighestKey = 32767;

    // Appends a packet; raises kFull when no key from the count up is free.
    void Add(std::unique_ptr<clsPacket> packet);
    // Removes and returns the packet that has waited longest; raises kEmptyPop.
    std::unique_ptr<clsPacket> Pop();
    void Clear();
    int32_t Count() const { return static_cast<int32_t>(mItems.Count()); }

private:
    std::string NextFreeKey() const;

    Dictionary<std::unique_ptr<clsPacket>> mItems;
};

} // namespace kestrova
