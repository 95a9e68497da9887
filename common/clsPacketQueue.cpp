/*
 * Holds packets in a Dictionary under decimal keys. Add takes the first key from Count() up to
 * kHighestKey that is not in use.
 */
#include "common/clsPacketQueue.h"

namespace kestrova {

std::string clsPacketQueue::NextFreeKey() const {
    // Example: after key "0" is popped from "0" to "2", the count is 2 and "2" is in use, so "3"
    // is chosen.
    for (int32_t n = Count(); n <= kHighestKey; ++n) {
        std::string key = std::to_string(n);
        if (!mItems.Exists(key)) return key;
    }
    throw clsError(kSource, kFull);
}

void clsPacketQueue::Add(std::unique_ptr<clsPacket> packet) {
    mItems.Add(NextFreeKey(), std::move(packet));
}

std::unique_ptr<clsPacket> clsPacketQueue::Pop() {
    if (mItems.Count() == 0) throw clsError(kSource, kEmptyPop);
    auto& front = mItems.Front();
    std::unique_ptr<clsPacket> packet = std::move(front.second);
    // The key is copied so that Remove is not handed text inside the entry it deletes.
    const std::string key = front.first;
    mItems.Remove(key);
    return packet;
}

void clsPacketQueue::Clear() {
    mItems = Dictionary<std::unique_ptr<clsPacket>>();
}

} // namespace kestrova
