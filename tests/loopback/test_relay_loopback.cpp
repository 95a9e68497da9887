/*
 * Runs the relay server end to end over real loopback sockets, once on the Qt socket layer and
 * once on the epoll layer, with plain client sockets playing the peers. Each test's fixture writes
 * a config naming a free port, starts the log, builds the relay over the fixture's client list and
 * packet queue, and requires it to listen on exactly that port. The helpers build on each other:
 * Connect waits until the relay has counted the new attempt, Join adds a nickname and drains every
 * peer up to the join notice, and ChatRoundTrip doubles as a barrier. LogEntries reads back the
 * log file so tests can compare what the relay recorded.
 */
#include "fakes/TestDirectory.h"
#include "LoopbackPeer.h"

#include "common/clsClientList.h"
#include "common/clsConfiguration.h"
#include "common/clsLog.h"
#include "common/clsPacketQueue.h"
#include "common/modEnums.h"
#include "common/qt/EpollSocketFactory.h"
#include "common/qt/QtSocketFactory.h"
#include "server/clsRelay.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrova;
using kestrova::server::clsRelay;
using kestrova::test::LoopbackPeer;
using kestrova::test::Packet;
using kestrova::test::WaitUntil;

namespace {

// Reason text the tests expect in the quit packet sent to the others whenever a joined peer's
// connection is dropped.
const std::string kSocketClosed = "Socket closed";

// The relay in this process on real sockets of either layer, listening on a
// free port of this machine; its peers are plain sockets on 127.0.0.1.
class RelayOnLoopback : public ::testing::TestWithParam<std::string> {
protected:
    // Runs before every test, and a failed ASSERT here ends that test. The factory must exist
    // first because the relay is built on a reference to it.
    void SetUp() override {
        if (GetParam() == "epoll")
            factory = std::make_unique<EpollSocketFactory>();
        else
            factory = std::make_unique<QtSocketFactory>();
        dir = kestrova::test::FreshTestDirectory("kestrova-loopback");
        const std::string cfgPath = (dir / "kestrovaserver.cfg").string();
        const quint16 freePort = test::FreePort();
        ASSERT_NE(freePort, 0);
        // The only setting written is the port, with CRLF line ends.
        std::ofstream(cfgPath) << "localport = " << freePort << ";\r\n";
        log.StartLog((dir / "kestrovaserver.log").string(), false);
        config.LoadConfiguration(cfgPath);
        relay = std::make_unique<clsRelay>(*factory, log, config, cfgPath, clients, packets);
        ASSERT_TRUE(relay->Listen()) << relay->ListenError();
        port = static_cast<quint16>(relay->ListeningPort());
        // Proves the relay took its port from the config file rather than some default.
        ASSERT_EQ(port, freePort);
    }

    // Peers close first, then the relay, then the factory it was built on: the relay holds a
    // reference to the factory, so reversing the last two would leave it pointing at a freed
    // factory.
    void TearDown() override {
        peers.clear();
        relay.reset();
        factory.reset();
        std::filesystem::remove_all(dir);
    }

    // A new connection, once the relay has accepted it.
    LoopbackPeer& Connect() {
        // The attempt counter is read before the peer exists, so any rise can only come from this
        // connection. The wait uses EXPECT, so the peer is returned even if the relay never counts
        // it.
        const int32_t before = relay->ConnectionAttempts();
        peers.push_back(std::make_unique<LoopbackPeer>(port));
        EXPECT_TRUE(WaitUntil([&] { return relay->ConnectionAttempts() > before; }));
        return *peers.back();
    }

    // Connects and takes a nickname; every peer's bytes so far are consumed.
    LoopbackPeer& Join(const std::string& nick) {
        LoopbackPeer& peer = Connect();
        peer.Send(Packet(pcNick, "", {nick}));
        const std::string joined = Packet(pcJoined, "Server", {nick});
        // Every live peer, the new one included, hears the join notice. Clearing each buffer
        // afterwards means later Receives checks start from empty.
        for (auto& p : peers) {
            if (p->Closed()) continue;
            EXPECT_TRUE(WaitUntil([&] { return p->received.endsWith(joined.c_str()); })) << nick;
            p->received.clear();
        }
        return peer;
    }

    // Everyone still connected hears the text from the sender: the relay has
    // handled everything that came before.
    void ChatRoundTrip(LoopbackPeer& from, const std::string& nick, const std::string& text) {
        // The sender hears its own message too. Because the relay handles each connection's bytes
        // in order, this echo proves that everything sent earlier has been handled.
        from.Send(Packet(pcMessage, "", {text}));
        for (auto& p : peers) {
            if (p->Closed()) continue;
            EXPECT_TRUE(p->Receives(Packet(pcMessage, nick, {text}))) << text;
        }
    }

    // ForceWrite flushes the log before the file is read back as raw bytes.
    std::vector<std::string> LogEntries() {
        log.ForceWrite();
        std::ifstream in(dir / "kestrovaserver.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        std::vector<std::string> entries;
        std::size_t pos = 0;
        int line = 0;
        while (pos < text.size()) {
            auto end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            // Lines split on CRLF. The first five lines are skipped, and the first 12 characters
            // of every later line are cut off. For example, the sixth line becomes entries[0].
            if (line++ >= 5) entries.push_back(text.substr(pos + 12, end - pos - 12));
            pos = end + 2;
        }
        return entries;
    }

    std::filesystem::path dir;
    // Holds either layer's factory, chosen from the test parameter in SetUp.
    std::unique_ptr<clsSocketFactory> factory;
    clsLog log{"KestrovaServer", 1, 0, 29};
    clsConfiguration config;
    clsClientList clients;
    clsPacketQueue packets;
    std::unique_ptr<clsRelay> relay;
    quint16 port = 0;
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
};

TEST_P(RelayOnLoopback, HandshakeAndChatBetweenThreeConnections) {
    LoopbackPeer& ann = Connect();
    // The number before the first colon is the byte length of the body after it. Here " 6 3:ann"
    // is 8 bytes, and the argument "3:ann" uses the same scheme inside the body.
    ann.Send("8: 6 3:ann");
    EXPECT_TRUE(ann.Receives("15:Client0 6 3:ann8:Server 714:Server 5 3:ann14:Server 1 3:ann"));

    LoopbackPeer& bob = Connect();
    bob.Send("8: 6 3:bob");
    EXPECT_TRUE(bob.Receives("15:Client0 6 3:bob8:Server 719:Server 5 8:ann, bob14:Server 1 3:bob"));
    EXPECT_TRUE(ann.Receives("14:Server 1 3:bob"));

    LoopbackPeer& cat = Connect();
    cat.Send("8: 6 3:cat");
    EXPECT_TRUE(cat.Receives("15:Client0 6 3:cat8:Server 725:Server 5 13:ann, bob, cat14:Server 1 3:cat"));
    EXPECT_TRUE(ann.Receives("14:Server 1 3:cat"));
    EXPECT_TRUE(bob.Receives("14:Server 1 3:cat"));

    bob.Send("10:bob 2 2:hi");
    for (LoopbackPeer* p : {&ann, &bob, &cat})
        EXPECT_TRUE(p->Receives("10:bob 2 2:hi"));
    // Nothing arrived beyond the expected packets: no stray or duplicate broadcasts.
    EXPECT_TRUE(ann.received.isEmpty());

    const std::vector<std::string> expected = {
        "Listening on port " + std::to_string(port),
        "Incoming connection",
        "Loading new socket",
        "Accepted connection from 127.0.0.1",
        "** Client0 is now known as ann",
        "Incoming connection",
        "Loading new socket",
        "Accepted connection from 127.0.0.1",
        "** Client0 is now known as bob",
        "Incoming connection",
        "Loading new socket",
        "Accepted connection from 127.0.0.1",
        "** Client0 is now known as cat",
        "- bob: hi",
    };
    // Compares the whole log after the header. Each of the three connections is still named
    // Client0 when it takes its nickname.
    EXPECT_EQ(LogEntries(), expected);
}

TEST_P(RelayOnLoopback, AStreamCutIntoSingleBytes) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Connect();
    const std::string stream =
        "8: 6 3:bob" + Packet(pcMessage, "", {"one byte at a time"}) + Packet(pcAction, "", {"waves"});
    // Each byte goes out separately, and processEvents lets the relay in this process read it
    // before the next one. This forces the relay to rebuild packets from fragments.
    for (char byte : stream) {
        bob.Send(std::string(1, byte));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(bob.Receives("15:Client0 6 3:bob8:Server 719:Server 5 8:ann, bob14:Server 1 3:bob"));
    for (LoopbackPeer* p : {&ann, &bob}) {
        // Only ann hears bob's join here. Bob's own join notice was already checked in his
        // handshake reply.
        if (p == &ann) {
            EXPECT_TRUE(p->Receives("14:Server 1 3:bob"));
        }
        EXPECT_TRUE(p->Receives(Packet(pcMessage, "bob", {"one byte at a time"})));
        EXPECT_TRUE(p->Receives(Packet(pcAction, "bob", {"waves"})));
    }
}

TEST_P(RelayOnLoopback, ABrokenStreamClosesOnlyThatConnection) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Join("bob");
    const std::string broken[] = {
        "abc: 2 2:hi",                       // not a number
        "-5: 2 2:hi",                        // negative
        "65537:" + std::string(100, 'x'),    // more than 64 KiB announced
        "10:bob 2 2:hi" + std::string("x:"), // a good packet, then garbage
    };
    // Each round joins a fresh cat. The nickname is free again because the previous cat was
    // dropped.
    for (const std::string& bytes : broken) {
        LoopbackPeer& cat = Join("cat");
        cat.Send(bytes);
        EXPECT_TRUE(WaitUntil([&] { return cat.Closed(); })) << bytes;
        const std::string quit = Packet(pcQuit, "cat", {kSocketClosed});
        for (LoopbackPeer* p : {&ann, &bob}) {
            // A good packet ahead of the garbage is still relayed.
            if (bytes.rfind("10:", 0) == 0) {
                EXPECT_TRUE(p->Receives(Packet(pcMessage, "cat", {"hi"})));
            }
            EXPECT_TRUE(p->Receives(quit)) << bytes;
        }
        // Acts as a barrier: after this, the drop has surely been handled, so the client count
        // must be back to two.
        ChatRoundTrip(ann, "ann", "still here after " + bytes.substr(0, 6));
        EXPECT_EQ(relay->ConnectedClients(), 2);
    }
    // Peers that had joined and were then dropped for bad input do not count as failed attempts.
    EXPECT_EQ(relay->FailedAttempts(), 0);
}

TEST_P(RelayOnLoopback, AConnectionResetMidPacketDropsItsUser) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Join("bob");
    LoopbackPeer& cat = Join("cat");
    // Announces 20 bytes but sends only the 12 of "cat 2 12:hel", so the relay holds an unfinished
    // packet when the reset comes.
    cat.Send("20:cat 2 12:hel");
    // Linger 0: closing sends a reset instead of the orderly end.
    const linger abortive{1, 0};
    // With linger enabled and a timeout of 0, abort sends a TCP reset instead of an orderly end.
    ASSERT_EQ(::setsockopt(static_cast<int>(cat.socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                           sizeof abortive),
              0);
    cat.socket.abort();

    const std::string quit = Packet(pcQuit, "cat", {kSocketClosed});
    EXPECT_TRUE(ann.Receives(quit));
    EXPECT_TRUE(bob.Receives(quit));
    ChatRoundTrip(bob, "bob", "cat has gone");
    // The chat line is the newest entry, so the disconnect must have been logged before it. The
    // next lookup only checks that it appears somewhere.
    EXPECT_EQ(LogEntries().back(), "- bob: cat has gone");
    const auto entries = LogEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Client cat disconnected (Socket closed)."),
              entries.end());
    EXPECT_EQ(relay->ConnectedClients(), 2);
}

TEST_P(RelayOnLoopback, ClosingFromTheServerSideRaisesNoCloseHandling) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Join("bob");

    // A refused first nickname: the error arrives, then the connection ends,
    // and it counts as one failed attempt, not two.
    LoopbackPeer& dan = Connect();
    // Asks for a nickname that is already taken.
    dan.Send(Packet(pcNick, "", {"ann"}));
    EXPECT_TRUE(dan.Receives("28:Server 9 16:Invalid nickname"));
    EXPECT_TRUE(WaitUntil([&] { return dan.Closed(); }));
    ChatRoundTrip(ann, "ann", "barrier");
    // The error reply and the closing of the connection together count as one failure.
    EXPECT_EQ(relay->FailedAttempts(), 1);
    EXPECT_EQ(relay->ConnectedClients(), 2);

    // A restart closes everyone from this side: no departures, no quits.
    LoopbackPeer& eve = Connect();
    // Counts the entries so far, so that only the ones written after the restart are compared.
    const std::size_t logged = LogEntries().size();
    ASSERT_TRUE(relay->Restart());
    const std::string notice = Packet(pcBroadcast, "Server", {"Restarting"});
    for (LoopbackPeer* p : {&ann, &bob, &eve}) {
        EXPECT_TRUE(p->Receives(notice));
        EXPECT_TRUE(WaitUntil([&] { return p->Closed(); }));
    }
    LoopbackPeer& fay = Join("fay");
    ChatRoundTrip(fay, "fay", "after the restart");
    EXPECT_EQ(relay->ConnectedClients(), 1);
    // Five attempts in total: ann, bob, dan, eve and fay. The restart does not reset this counter,
    // and it counted eve even though she never joined.
    EXPECT_EQ(relay->ConnectionAttempts(), 5);
    EXPECT_EQ(relay->FailedAttempts(), 1);
    const auto entries = LogEntries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(logged), entries.end()),
              (std::vector<std::string>{"Listening on port " + std::to_string(port), "Incoming connection",
                                        "Reusing socket", "Accepted connection from 127.0.0.1",
                                        "** Client0 is now known as fay", "- fay: after the restart"}));
    // Apart from the restart notice, ann received nothing: the restart sent no quit packets for
    // bob or eve.
    EXPECT_TRUE(ann.received.isEmpty());
}

TEST_P(RelayOnLoopback, AReaderThatStallsIsDroppedAndOthersKeepChatting) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Join("bob");
    // A client that joins and then never reads again.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string nick = Packet(pcNick, "", {"sid"});
    // The whole nick packet must go out in one call. This raw socket is blocking and is never read
    // from again.
    ASSERT_EQ(::send(stalled, nick.data(), nick.size(), 0), static_cast<ssize_t>(nick.size()));
    const std::string joined = Packet(pcJoined, "Server", {"sid"});
    ASSERT_TRUE(WaitUntil([&] { return ann.received.endsWith(joined.c_str()); }));

    // Lines of 60 KB, one at a time, until the relay gives up on sid.
    const std::string line(60000, 'x');
    const std::string quit = Packet(pcQuit, "sid", {kSocketClosed});
    const std::string relayed = Packet(pcMessage, "ann", {line});
    bool dropped = false;
    // Each round waits until bob has at least one relayed line's worth of bytes, then looks for
    // sid's quit. At most 400 rounds of 60000 bytes means about 24 MB in total.
    for (int i = 0; i < 400 && !dropped; ++i) {
        ann.Send(Packet(pcMessage, "", {line}));
        EXPECT_TRUE(WaitUntil([&] { return bob.received.size() >= static_cast<qsizetype>(relayed.size()); }));
        dropped = bob.received.contains(quit.c_str());
        bob.received.clear();
    }
    ::close(stalled);
    EXPECT_TRUE(dropped);
    // Ann got her own echoes and the quit packet. Clearing her buffer lets ChatRoundTrip check
    // only the new line.
    ann.received.clear();
    ChatRoundTrip(bob, "bob", "still chatting");
    EXPECT_EQ(relay->ConnectedClients(), 2);
}

TEST_P(RelayOnLoopback, ABurstOfLongLinesDropsNobodyWhoReads) {
    LoopbackPeer& ann = Join("ann");
    LoopbackPeer& bob = Join("bob");
    // Two megabytes of chat in one write: more than the relay lets one
    // connection hold unsent, but every reader keeps up.
    const std::string line(60000, 'y');
    std::string burst;
    // 35 packets of 60000 bytes each make a single write of over 2 MB.
    for (int i = 0; i < 35; ++i)
        burst += Packet(pcMessage, "", {line});
    ann.Send(burst);
    const std::string relayed = Packet(pcMessage, "ann", {line});
    for (LoopbackPeer* p : {&ann, &bob})
        EXPECT_TRUE(WaitUntil(
            [&] { return p->received.size() >= static_cast<qsizetype>(35 * relayed.size()); }, 20000));
    // Neither reader was dropped, since neither received a quit packet carrying the closed-socket
    // reason.
    EXPECT_FALSE(ann.received.contains("Socket closed"));
    EXPECT_FALSE(bob.received.contains("Socket closed"));
    EXPECT_EQ(relay->ConnectedClients(), 2);
}

} // namespace

// Uses the parameter string as the test name suffix, so each test runs once as qt and once as
// epoll.
INSTANTIATE_TEST_SUITE_P(Layers, RelayOnLoopback, ::testing::Values("qt", "epoll"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
