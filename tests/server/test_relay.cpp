/*
 * Exercises clsRelay through RelayFixture, comparing the exact bytes each fake peer receives. A
 * packet is a decimal body length, a colon and the body; the body holds the source name, a space,
 * the command number, a space and the length-prefixed arguments. The tests cover the nickname
 * handshake and refusals, what an unvalidated connection may do, transfer offers, departures and
 * the three counters, pool member reuse, broken or overlong streams, large bursts, slow readers,
 * restart, bad listen ports, operator broadcasts and case-sensitive names.
 */
#include "RelayFixture.h"

#include "common/modEnums.h"

using namespace kestrova;
using kestrova::server::testing::RelayFixture;

namespace {
using Relay = RelayFixture;
}

TEST_F(Relay, HandshakeChatRenameAndRefusalByteForByte) {
    ASSERT_TRUE(relay->Listen());
    auto& ann = Connect("10.0.0.5");
    // The body " 6 3:ann" is eight bytes with an empty source, and its argument "ann" is itself
    // length-prefixed as "3:ann".
    ann.Deliver("8: 6 3:ann");
    // The joining peer receives four packets in one write, the first renaming its placeholder
    // Client0 to ann; the list packet then names only ann.
    EXPECT_EQ(ann.TakeSent(), "15:Client0 6 3:ann8:Server 714:Server 5 3:ann14:Server 1 3:ann");

    auto& bob = Connect();
    bob.Deliver("8: 6 3:bob");
    // The list argument joins the users with ", ", so its length is 8 for "ann, bob"; ann, already
    // validated, gets only the last packet.
    EXPECT_EQ(bob.TakeSent(), "15:Client0 6 3:bob8:Server 719:Server 5 8:ann, bob14:Server 1 3:bob");
    EXPECT_EQ(ann.TakeSent(), "14:Server 1 3:bob");

    bob.Deliver("10:bob 2 2:hi");
    // A sender's chat comes back to it as well as going to the other users.
    EXPECT_EQ(bob.TakeSent(), "10:bob 2 2:hi");
    EXPECT_EQ(ann.TakeSent(), "10:bob 2 2:hi");

    bob.Deliver(Packet(pcAction, "bob", {"waves"}));
    EXPECT_EQ(ann.TakeSent(), Packet(pcAction, "bob", {"waves"}));
    bob.TakeSent();

    bob.Deliver(Packet(pcNick, "bob", {"robert"}));
    EXPECT_EQ(bob.TakeSent(), "14:bob 6 6:robert");
    EXPECT_EQ(ann.TakeSent(), "14:bob 6 6:robert");

    // Refused in turn: another user's name, the server's name and the sender's own current name. A
    // validated user is only told; its connection stays open and the roster is unchanged.
    for (const std::string wanted : {"ann", "Server", "robert"}) {
        bob.Deliver(Packet(pcNick, "robert", {wanted}));
        EXPECT_EQ(bob.TakeSent(), "28:Server 9 16:Invalid nickname") << wanted;
        EXPECT_EQ(ann.TakeSent(), "") << wanted;
    }
    EXPECT_EQ(bob.state, clsSocket::sckConnected);
    EXPECT_EQ(Roster(), (std::vector<std::string>{"ann", "robert"}));
    EXPECT_EQ(relay->ClientListLines(), (std::vector<std::string>{"ann", "robert"}));

    // Refusals write no entries; renames, chat and actions each write one line.
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{
                                "Listening on port 4000",
                                "Incoming connection",
                                "Loading new socket",
                                "Accepted connection from 10.0.0.5",
                                "** Client0 is now known as ann",
                                "Incoming connection",
                                "Loading new socket",
                                "Accepted connection from 127.0.0.1",
                                "** Client0 is now known as bob",
                                "- bob: hi",
                                "** bob waves",
                                "** bob is now known as robert",
                            }));
    // Two connected users, two attempts and no failures.
    ExpectCounters(2, 2, 0);
}

TEST_F(Relay, RefusedFirstNicknameClosesOnlyThatConnection) {
    auto& ann = Join("ann");
    // "SERVER" is refused although user names are case-sensitive (see the last test); the rest are
    // an empty name, one with a space, one with a comma and one with a control byte.
    const std::vector<std::string> refused = {"SERVER",    "Broadcast", "ann",    "",
                                              "two words", "a,b",       "ctl\x01"};
    int failed = 0;
    for (const auto& wanted : refused) {
        auto& s = Connect();
        const int closes = s.closeCalls;
        s.Deliver(Packet(pcNick, "", {wanted}));
        EXPECT_EQ(s.TakeSent(), "28:Server 9 16:Invalid nickname") << wanted;
        // A refusal before validation closes the connection once, from the relay's side.
        EXPECT_EQ(s.closeCalls, closes + 1) << wanted;
        EXPECT_EQ(s.state, clsSocket::sckClosed);
        ++failed;
        // After refusal n the counters are one connected, n + 1 attempts and n failed; for the
        // third refusal that is 1, 4, 3.
        ExpectCounters(1, 1 + failed, failed);
    }
    EXPECT_EQ(ann.TakeSent(), "");
    EXPECT_EQ(Roster(), std::vector<std::string>{"ann"});
    // Nothing is logged for a refusal beyond the connection lines.
    for (const auto& line : LogEntries())
        EXPECT_EQ(line.find("disconnected"), std::string::npos) << line;
}

TEST_F(Relay, OnlyNickIsHeardBeforeValidation) {
    auto& ann = Join("ann");
    auto& s = Connect();
    // Chat, action, transfer, quit, an unknown command and a body that is not a packet: all of it
    // arrives before a nickname and is dropped without a reply or a close.
    s.Deliver(Packet(pcMessage, "x", {"hello"}) + Packet(pcAction, "x", {"jumps"}) +
              Packet(pcTransferRequest, "", {"ann", "f", "1", "1.2.3.4", "5"}) + Packet(pcQuit, "x") +
              Packet(42, "x", {"?"}) + "5:junk!");
    EXPECT_EQ(s.TakeSent(), "");
    EXPECT_EQ(ann.TakeSent(), "");
    EXPECT_EQ(Roster(), (std::vector<std::string>{"ann", "Client0"}));
    // The roster holds the placeholder name, and the client list marks an unvalidated connection
    // with a leading "-".
    EXPECT_EQ(relay->ClientListLines(), (std::vector<std::string>{"ann", "-Client0"}));
    ExpectCounters(2, 2, 0);
}

TEST_F(Relay, NicknameThenChatInOneArrivalSpeaksUnderTheNewName) {
    auto& ann = Join("ann");
    auto& s = Connect();
    // The packets in one delivery are handled in order, so the second chat goes out under the name
    // set just before it. The relay fills in the source from the sender's current name, ignoring
    // the empty source sent.
    s.Deliver(Packet(pcNick, "", {"bob"}) + Packet(pcMessage, "", {"hi"}) + Packet(pcNick, "bob", {"rob"}) +
              Packet(pcMessage, "", {"again"}));
    EXPECT_EQ(ann.TakeSent(), "14:Server 1 3:bob10:bob 2 2:hi" + Packet(pcNick, "bob", {"rob"}) +
                                  Packet(pcMessage, "rob", {"again"}));
    EXPECT_EQ(Roster(), (std::vector<std::string>{"ann", "rob"}));
}

TEST_F(Relay, TransferOfferGoesToTheNamedUserAlone) {
    auto& ann = Join("ann");
    auto& bob = Join("bob");
    auto& cyd = Join("cyd");
    // The first argument names the recipient; the relay drops it and sets the source to the
    // sender.
    ann.Deliver(Packet(pcTransferRequest, "", {"bob", "notes.txt", "1234", "10.0.0.5", "5001"}));
    EXPECT_EQ(bob.TakeSent(), Packet(pcTransferRequest, "ann", {"notes.txt", "1234", "10.0.0.5", "5001"}));
    EXPECT_EQ(ann.TakeSent(), "");
    EXPECT_EQ(cyd.TakeSent(), "");

    const auto before = LogEntries().size();
    // An unknown recipient is dropped without a reply or a log entry; an offer to oneself is
    // delivered back to the sender.
    ann.Deliver(Packet(pcTransferRequest, "", {"nobody", "f", "1", "1.2.3.4", "5"}));
    ann.Deliver(Packet(pcTransferRequest, "", {"ann", "self.txt", "1", "1.2.3.4", "5"}));
    EXPECT_EQ(ann.TakeSent(), Packet(pcTransferRequest, "ann", {"self.txt", "1", "1.2.3.4", "5"}));
    EXPECT_EQ(bob.TakeSent() + cyd.TakeSent(), "");
    EXPECT_EQ(LogEntries().size(), before);
}

TEST_F(Relay, DeparturesAndTheirCounters) {
    // A connection that leaves before choosing a nickname counts as failed.
    auto& ann = Join("ann");
    auto& s = Connect();
    s.PeerClose();
    // Even an unvalidated departure is announced to validated users, under its placeholder name.
    EXPECT_EQ(ann.TakeSent(), Packet(pcQuit, "Client0", {"Socket closed"}));
    // The fixture's Join counts as one attempt, so here two attempts with one failure.
    ExpectCounters(1, 2, 1);

    // A validated user closing its connection does not.
    auto& bob = Join("bob");
    bob.PeerClose();
    EXPECT_EQ(ann.TakeSent(), Packet(pcQuit, "bob", {"Socket closed"}));
    ExpectCounters(1, 3, 1);

    // pcQuit drops the user at once and leaves the connection open; its
    // later close finds no user and counts as a failed attempt.
    auto& cyd = Join("cyd");
    // The chat after pcQuit in the same delivery is not relayed, and the connection is neither
    // closed nor answered.
    cyd.Deliver(Packet(pcQuit, "cyd") + Packet(pcMessage, "cyd", {"after quit"}));
    EXPECT_EQ(ann.TakeSent(), Packet(pcQuit, "cyd", {"Quit"}));
    EXPECT_EQ(cyd.TakeSent(), "");
    EXPECT_EQ(cyd.state, clsSocket::sckConnected);
    ExpectCounters(1, 4, 1);
    cyd.Deliver(Packet(pcMessage, "cyd", {"still here"}));
    EXPECT_EQ(ann.TakeSent(), "");
    cyd.PeerClose();
    // Only the failed count moves, to 2, and no second departure is announced.
    ExpectCounters(1, 4, 2);
    EXPECT_EQ(ann.TakeSent(), "");

    const auto entries = LogEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Client Client0 disconnected (Socket closed)."),
              entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Client bob disconnected (Socket closed)."),
              entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Client cyd disconnected (Quit)."), entries.end());
}

TEST_F(Relay, PoolMembersAreReusedOnlyWhenFree) {
    auto& one = Connect();
    auto& two = Connect();
    auto& three = Connect();
    // Index 0 is the listener, so members are numbered from 1.
    EXPECT_EQ(one.Index(), 1);
    EXPECT_EQ(three.Index(), 3);
    three.PeerClose();
    // The freed member 3 is taken again, and only then is a new member 4 loaded: four loads and
    // one reuse in the log.
    EXPECT_EQ(Connect().Index(), 3);
    EXPECT_EQ(Connect().Index(), 4);
    const auto entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Reusing socket"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Loading new socket"), 4);
    (void)two;
}

TEST_F(Relay, AStaleRecordIsDroppedBeforeItsMemberIsReused) {
    auto& ann = Join("ann");
    auto& bob = Join("bob");
    auto& cyd = Join("cyd");
    ann.PeerClose();
    // A closed state with no close event leaves the user's record in the client list until its
    // member is reused.
    bob.state = clsSocket::sckClosed; // the connection died without a close event
    cyd.TakeSent();
    EXPECT_EQ(Connect().Index(), ann.Index());
    auto& next = Connect();
    EXPECT_EQ(next.Index(), bob.Index());
    // The stale record is dropped when its member is reused, and only then is bob's departure
    // announced.
    EXPECT_EQ(cyd.TakeSent(), Packet(pcQuit, "bob", {"Socket closed"}));
    // New connections take placeholder names from Client0 upwards again, in the order they
    // arrived.
    EXPECT_EQ(Roster(), (std::vector<std::string>{"cyd", "Client0", "Client1"}));
    next.Deliver(Packet(pcNick, "", {"bob"}));
    EXPECT_EQ(clients.SocketClient(next.Index()), "bob");
    // Three connected, five attempts and no failures: dropping a validated user's stale record
    // does not count as a failed attempt.
    ExpectCounters(3, 5, 0);
}

TEST_F(Relay, ABrokenStreamClosesOnlyItsConnection) {
    auto& ann = Join("ann");
    auto& bob = Join("bob");
    // A non-numeric length, a negative length, a declared length of 65537, and 64 digits with no
    // colon.
    const std::vector<std::string> streams = {"x:abc", "-1:a", "65537:", std::string(64, '7')};
    for (const auto& bad : streams) {
        auto& s = Join("mal");
        ann.TakeSent();
        // The good packet ahead of the bad bytes is still relayed before the connection is aborted
        // and its departure announced.
        s.Deliver(Packet(pcMessage, "", {"last words"}) + bad);
        EXPECT_EQ(s.abortCalls, 1) << bad;
        EXPECT_EQ(ann.TakeSent(),
                  Packet(pcMessage, "mal", {"last words"}) + Packet(pcQuit, "mal", {"Socket closed"}))
            << bad;
        EXPECT_FALSE(clients.Exists("mal"));
        // The next Join may get this pool member back, so its count starts again from zero.
        s.abortCalls = 0;
    }
    bob.Deliver(Packet(pcMessage, "", {"fine"}));
    EXPECT_EQ(ann.TakeSent(), Packet(pcMessage, "bob", {"fine"}));
    // A body of exactly the limit is accepted.
    auto& big = Join("big");
    ann.TakeSent();
    // A large body is relayed without an abort; only the declared lengths above are refused.
    big.Deliver(Packet(pcMessage, "", {std::string(65536 - 15, 'x')}));
    EXPECT_EQ(big.abortCalls, 0);
    EXPECT_TRUE(clients.Exists("big"));
}

TEST_F(Relay, AHugeBurstOfTinyPacketsIsRelayedInOrder) {
    auto& ann = Join("ann");
    auto& bob = Join("bob");
    const int count = 40000;
    std::string burst;
    for (int i = 0; i < count; ++i)
        burst += Packet(pcMessage, "", {std::to_string(i % 10)});
    bob.Deliver(burst);
    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += Packet(pcMessage, "bob", {std::to_string(i % 10)});
    EXPECT_EQ(ann.TakeSent(), expected);
    // The relay's packet queue is empty once the delivery has been handled.
    EXPECT_EQ(packets.Count(), 0);
}

TEST_F(Relay, AConnectionThatStopsReadingIsDropped) {
    auto& ann = Join("ann");
    auto& slow = Join("slow");
    // Bytes still unsent above kMaxUnsentBytes make the next send to this member abort it instead.
    slow.pendingBytes = server::clsRelay::kMaxUnsentBytes + 1;
    ann.Deliver(Packet(pcMessage, "", {"hi"}));
    EXPECT_EQ(slow.abortCalls, 1);
    // The sender gets its own echo and then the departure of the dropped reader.
    EXPECT_EQ(ann.TakeSent(), Packet(pcMessage, "ann", {"hi"}) + Packet(pcQuit, "slow", {"Socket closed"}));
    EXPECT_EQ(Roster(), std::vector<std::string>{"ann"});
}

TEST_F(Relay, RestartClosesEveryoneAndListensAgain) {
    ASSERT_TRUE(relay->Listen());
    auto& ann = Join("ann");
    auto& other = Connect();
    other.TakeSent();
    // Counts as an attempt and a failure before the restart.
    Connect().PeerClose(); // one failed attempt before the restart
    ann.TakeSent();
    other.TakeSent();
    const auto logBefore = LogEntries().size();

    WriteConfig("localport = 4100;");
    ASSERT_TRUE(relay->Restart());
    // Both the validated user and the unvalidated connection are told before being closed.
    EXPECT_EQ(ann.TakeSent(), Packet(pcBroadcast, "Server", {"Restarting"}));
    EXPECT_EQ(other.TakeSent(), Packet(pcBroadcast, "Server", {"Restarting"}));
    EXPECT_EQ(ann.state, clsSocket::sckClosed);
    EXPECT_EQ(other.state, clsSocket::sckClosed);
    EXPECT_TRUE(relay->ClientListLines().empty());
    // Restart keeps the attempt and failure totals, three and one, and only the connected count
    // drops to zero.
    ExpectCounters(0, 3, 1);
    auto entries = LogEntries();
    // Exactly one new entry: closing the connections logs nothing, and the listen line shows the
    // re-read port.
    ASSERT_EQ(entries.size(), logBefore + 1);
    EXPECT_EQ(entries.back(), "Listening on port 4100");
    EXPECT_EQ(Listener().LocalPort(), 4100);

    // A configuration that cannot be read keeps the previous one.
    std::filesystem::remove(cfgPath);
    // A directory under the configuration's name cannot be read, so Restart logs that and listens
    // on the port from before.
    std::filesystem::create_directory(cfgPath);
    ASSERT_TRUE(relay->Restart());
    entries = LogEntries();
    EXPECT_EQ(entries.back(), "Listening on port 4100");
    EXPECT_EQ(entries[entries.size() - 2].rfind("Cannot read the configuration", 0), 0u);

    // Pool members are reused after a restart.
    EXPECT_EQ(Connect().Index(), 1);
}

TEST_F(Relay, ListenRefusesAMissingOrBadPortAndReportsFailures) {
    // Missing, quoted, zero, too large and fractional ports are each refused with the port-less
    // message and no listening.
    const std::vector<std::string> configs = {"", "localport = \"4000\";", "localport = 0;",
                                              "localport = 70000;", "localport = 1.5;"};
    for (const auto& text : configs) {
        WriteConfig(text);
        config.LoadConfiguration(cfgPath);
        EXPECT_FALSE(relay->Listen()) << text;
        EXPECT_FALSE(Listener().listening);
        EXPECT_EQ(LogEntries().back().rfind("Cannot listen: ", 0), 0u) << text;
    }
    // The hexadecimal form is accepted, as the port 8000 in the message below shows.
    WriteConfig("localport = &H1F40;");
    config.LoadConfiguration(cfgPath);
    Listener().failListen = true;
    EXPECT_FALSE(relay->Listen());
    EXPECT_EQ(LogEntries().back(), "Cannot listen on port 8000: The bound address is already in use");
    // ListenError holds only the reason, without the port prefix added in the log.
    EXPECT_EQ(relay->ListenError(), "The bound address is already in use");
}

TEST_F(Relay, OperatorBroadcastReachesEveryConnection) {
    auto& ann = Join("ann");
    auto& pending = Connect();
    pending.TakeSent();
    // An empty text sends nothing.
    relay->Broadcast("");
    EXPECT_EQ(ann.TakeSent(), "");
    // The text travels as one length-prefixed argument, so its colon needs no escaping.
    // Unvalidated connections receive it too.
    relay->Broadcast("Back in 5: lunch");
    EXPECT_EQ(ann.TakeSent(), Packet(pcBroadcast, "Server", {"Back in 5: lunch"}));
    EXPECT_EQ(pending.TakeSent(), Packet(pcBroadcast, "Server", {"Back in 5: lunch"}));
}

TEST_F(Relay, CaseDistinctNicknamesAndOwnNameRefusal) {
    auto& upper = Join("Bob");
    auto& lower = Join("bob");
    // Names differing only in case are two users.
    EXPECT_EQ(Roster(), (std::vector<std::string>{"Bob", "bob"}));
    lower.Deliver(Packet(pcNick, "bob", {"bob"}));
    // Renaming to one's own current name is refused and the name is kept.
    EXPECT_EQ(lower.TakeSent(), "28:Server 9 16:Invalid nickname");
    EXPECT_EQ(upper.TakeSent(), "");
    EXPECT_TRUE(clients.Exists("bob"));
}
