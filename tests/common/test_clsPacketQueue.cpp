/*
 * Checks that the packet queue hands packets back oldest first. It raises clsError with number -1
 * and source clsPacketQueue when popped empty or when full. It refuses an add once no key from its
 * current count upward is free.
 */
#include "common/clsPacketQueue.h"

#include <gtest/gtest.h>

using kestrova::clsError;
using kestrova::clsPacket;
using kestrova::clsPacketQueue;

namespace {
// Packets are told apart by their source field alone.
std::unique_ptr<clsPacket> Tagged(const std::string& tag) {
    auto p = std::make_unique<clsPacket>();
    p->SetSourceDest(tag);
    return p;
}

void ExpectError(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected " << message;
    } catch (const clsError& e) {
        EXPECT_EQ(e.Number(), -1);
        EXPECT_EQ(e.Source(), "clsPacketQueue");
        EXPECT_EQ(e.Description(), message);
    }
}
} // namespace

// Keys are chosen from the count upward, yet Pop must still follow insertion order rather than key
// order.
TEST(PacketQueue, PopsInInsertionOrderWhileKeysClimb) {
    clsPacketQueue q;
    EXPECT_EQ(q.Count(), 0);
    q.Add(Tagged("A"));
    q.Add(Tagged("B"));
    q.Add(Tagged("C"));
    EXPECT_EQ(q.Pop()->SourceDest(), "A");
    q.Add(Tagged("D")); // key '3': '2' is still taken
    EXPECT_EQ(q.Count(), 3);
    EXPECT_EQ(q.Pop()->SourceDest(), "B");
    EXPECT_EQ(q.Pop()->SourceDest(), "C");
    EXPECT_EQ(q.Pop()->SourceDest(), "D");
    EXPECT_EQ(q.Count(), 0);
}

TEST(PacketQueue, EmptyPopAndClear) {
    clsPacketQueue q;
    ExpectError([&] { q.Pop(); }, "No packets in queue to pop.");
    EXPECT_EQ(q.Count(), 0);
    q.Add(Tagged("A"));
    q.Add(Tagged("B"));
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    q.Add(Tagged("C"));
    EXPECT_EQ(q.Pop()->SourceDest(), "C");
}

TEST(PacketQueue, FullWhenNoKeyFromTheCountUpIsFree) {
    clsPacketQueue q;
    for (int i = 0; i <= 32767; ++i)
        q.Add(Tagged(std::to_string(i)));
    ExpectError([&] { q.Add(Tagged("x")); }, "PacketQueue is full.");
    EXPECT_EQ(q.Count(), 32768);

    // With the highest keys in use it is full already at 16384 entries.
    clsPacketQueue high;
    for (int i = 0; i <= 32767; ++i)
        high.Add(Tagged(""));
    for (int i = 0; i < 16384; ++i)
        high.Pop(); // keys 16384..32767 remain
    ExpectError([&] { high.Add(Tagged("x")); }, "PacketQueue is full.");
    // The refused add must not disturb the queue: the oldest remaining packet still pops.
    EXPECT_EQ(high.Pop()->SourceDest(), "");
}
