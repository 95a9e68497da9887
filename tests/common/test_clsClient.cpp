/*
 * Tests how clsClient cuts a byte stream of "length:payload" packets into the queue given by
 * SetPacketQueue, whatever the chunk boundaries are. Each packet carries the client's nickname as
 * it stood at the moment of cutting. The tests also cover bad length prefixes, which fail the
 * record and discard all later input, and the high-water mark, which holds back extraction until
 * ResumeExtraction.
 */
#include "common/clsClient.h"
#include "common/clsPacketQueue.h"
#include "fakes/FakeSocket.h"

#include <gtest/gtest.h>

#include <random>

using kestrova::clsClient;
using kestrova::clsPacket;
using kestrova::clsPacketQueue;

namespace {

struct Cut {
    std::string source;
    int32_t cmd;
    std::string arg0;
    std::string owner;
};

// Pops every packet into plain fields for comparison, leaving the queue empty.
std::vector<Cut> Drain(clsPacketQueue& q) {
    std::vector<Cut> out;
    while (q.Count() > 0) {
        auto p = q.Pop();
        out.push_back({p->SourceDest(), p->Cmd(), p->Arg(0), p->OwnerClient()});
    }
    return out;
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        client.SetNickName("Client0");
        client.SetPacketQueue(&queue);
    }
    clsPacketQueue queue;
    clsClient client;
};

} // namespace

TEST_F(Framing, CutsPacketsAsTheyComplete) {
    client.AddBuffer("1");
    // "1" and then "0:bob 2" form prefix 10 with only 6 of its payload bytes, so nothing is queued
    // until " 2:hi" adds the last 4.
    client.AddBuffer("0:bob 2");
    EXPECT_EQ(queue.Count(), 0);
    client.AddBuffer(" 2:hi");
    auto got = Drain(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, "bob");
    EXPECT_EQ(got[0].cmd, 2);
    EXPECT_EQ(got[0].arg0, "hi");
    EXPECT_EQ(client.BufferedBytes(), 0u);

    client.AddBuffer("10:bob 2 2:hi8:Ser");
    EXPECT_EQ(Drain(queue).size(), 1u);
    // The prefix "8:" has been read, and the test expects only the 3 bytes "Ser" to count as
    // buffered.
    EXPECT_EQ(client.BufferedBytes(), 3u);
    client.AddBuffer("ver 7");
    got = Drain(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 7);

    client.AddBuffer("0:8:Server 7"); // a zero-length packet produces nothing
    got = Drain(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 7);
}

TEST_F(Framing, OwnerIsTheNicknameWhenCut) {
    client.AddBuffer("10:bob 2 2:hi");
    client.SetNickName("bob");
    client.AddBuffer("8:Server 7");
    auto got = Drain(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].owner, "Client0");
    EXPECT_EQ(got[1].owner, "bob");
}

TEST_F(Framing, AnyCutOfAStreamGivesTheSamePackets) {
    const std::string stream =
        "10:bob 2 2:hi8:Server 7 0:28:Server 9 16:Invalid nickname2: 7 19:Server 5 8:ann, bob";
    // The stream holds six prefixes, but " 0:" yields no packet, so five sources are expected; the
    // empty source comes from "2: 7".
    const std::vector<std::string> expected = {"bob", "Server", "Server", "", "Server"};
    auto check = [&](const std::vector<Cut>& got, const std::string& how) {
        ASSERT_EQ(got.size(), expected.size()) << how;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].source, expected[i]) << how;
        EXPECT_EQ(got[2].arg0, "Invalid nickname") << how;
        EXPECT_EQ(got[4].arg0, "ann, bob") << how;
    };
    // Every pair of cut points splits the stream into three chunks, empty ones included; a final
    // run feeds one byte at a time.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); ++b) {
            clsPacketQueue q;
            clsClient c;
            c.SetPacketQueue(&q);
            c.AddBuffer(std::string_view(stream).substr(0, a));
            c.AddBuffer(std::string_view(stream).substr(a, b - a));
            c.AddBuffer(std::string_view(stream).substr(b));
            EXPECT_FALSE(c.Failed());
            check(Drain(q), "cuts at " + std::to_string(a) + "," + std::to_string(b));
        }
    }
    clsPacketQueue q;
    clsClient c;
    c.SetPacketQueue(&q);
    for (char ch : stream)
        c.AddBuffer(std::string(1, ch));
    check(Drain(q), "single bytes");
}

TEST_F(Framing, BadPrefixesFailTheStreamAndQueueNothingMore) {
    struct Case {
        std::string stream;
        int32_t limit;
    };
    const std::vector<Case> cases = {
        {"abc:xyz", 1000},            // not a number
        {"-5:hello", 1000},           // negative
        {"1 0:bob 2 2:hi", 1000},     // blank inside the digits
        {"99999999999:x", 1000},      // beyond 32 bits
        {"1001:x", 1000},             // above the record's limit
        {std::string(40, '1'), 1000}, // a prefix that never ends
    };
    for (const auto& c : cases) {
        clsPacketQueue q;
        clsClient record;
        record.SetPacketQueue(&q);
        record.SetMaxPacketLength(c.limit);
        // The good packet ahead of the bad prefix stays queued; the same packet sent after the
        // failure is dropped, so the count stays 1 and no bytes are held.
        record.AddBuffer("8:Server 7"); // a good packet first is kept
        record.AddBuffer(c.stream);
        EXPECT_TRUE(record.Failed()) << c.stream;
        EXPECT_FALSE(record.FailReason().empty());
        record.AddBuffer("8:Server 7");
        EXPECT_EQ(q.Count(), 1) << c.stream;
        EXPECT_EQ(record.BufferedBytes(), 0u);
    }
    // Exactly at the limit is fine, and blanks around the digits are allowed.
    clsPacketQueue q;
    clsClient record;
    record.SetPacketQueue(&q);
    record.SetMaxPacketLength(10);
    // " 10 :" passes with a limit of 10, because blanks on either side of the digits are skipped
    // and a length equal to the limit is accepted.
    record.AddBuffer(" 10 :bob 2 2:hi");
    EXPECT_FALSE(record.Failed());
    EXPECT_EQ(q.Count(), 1);
}

TEST_F(Framing, HoldsBackPacketsBeyondTheQueueHighWaterUntilResumed) {
    std::string burst;
    const int total = clsClient::kQueueHighWater * 2 + 10;
    for (int i = 0; i < total; ++i)
        burst += "2: 7";
    // The burst holds twice the high-water mark plus 10 packets of "2: 7", but only high-water
    // many are queued at once.
    client.AddBuffer(burst);
    EXPECT_EQ(queue.Count(), clsClient::kQueueHighWater);
    EXPECT_TRUE(client.Backlogged());
    int seen = 0;
    for (;;) {
        seen += static_cast<int>(Drain(queue).size());
        if (!client.Backlogged()) break;
        // Each resume after a drain releases more held packets, until none remain and Backlogged
        // turns false.
        client.ResumeExtraction();
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(client.BufferedBytes(), 0u);
}

TEST(ClientRecord, SendHandsTheTextToTheSocketUnchanged) {
    kestrova::fakes::FakeSocket socket(3);
    clsClient c;
    c.Send("8:Server 7"); // no socket: nothing happens
    c.SetSocket(&socket);
    c.Send("8:Server 7");
    c.Send("2: 7");
    EXPECT_EQ(socket.sent, "8:Server 72: 7");
}
