/*
 * Tests clsClientList, the roster of client records keyed by nickname in insertion order, with one
 * fake socket per record so that what each record was sent can be read back. It covers picking a
 * free "ClientN" name, the nickname rules, renaming, broadcasts and the user-list packet. It also
 * checks that errors are raised as clsError with source "clsClientList" and exact text, that
 * looking up an absent name adds nothing, and that Generate rebuilds the roster from list text.
 */
#include "common/clsClientList.h"
#include "common/clsPacketQueue.h"
#include "fakes/FakeSocket.h"

#include <gtest/gtest.h>

using kestrova::clsClient;
using kestrova::clsClientList;
using kestrova::clsError;
using kestrova::clsPacketQueue;
using kestrova::fakes::FakeSocket;

namespace {

class Roster : public ::testing::Test {
protected:
    // Adds a record on its own fake socket with the given pool index.
    clsClient& AddUser(const std::string& nick, bool validated, int16_t index) {
        sockets.push_back(std::make_unique<FakeSocket>(index));
        auto c = std::make_shared<clsClient>();
        c->SetNickName(nick);
        c->SetValidated(validated);
        c->SetSocket(sockets.back().get());
        clients.Add(c, &queue);
        return *c;
    }
    FakeSocket& SocketOf(const std::string& nick) {
        // Valid only for records added through AddUser, whose sockets are the test's fakes.
        return *static_cast<FakeSocket*>(clients.Find(nick)->Socket());
    }
    std::vector<std::string> Order() const {
        std::vector<std::string> names;
        for (const auto& e : clients.Expose())
            names.push_back(e.first);
        return names;
    }
    // Passes only when f throws clsError with the given description; returning without a throw
    // counts as a failure.
    void ExpectError(const std::function<void()>& f, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "expected " << message;
        } catch (const clsError& e) {
            EXPECT_EQ(e.Source(), "clsClientList");
            EXPECT_EQ(e.Description(), message);
        }
    }

    std::vector<std::unique_ptr<FakeSocket>> sockets;
    clsPacketQueue queue;
    clsClientList clients;
};

} // namespace

TEST_F(Roster, UniqueNickTakesTheLowestFreeNumber) {
    EXPECT_EQ(clients.UniqueNick(), "Client0");
    AddUser("Client0", false, 1);
    AddUser("Client2", false, 2);
    // With Client0 and Client2 taken, 1 is the lowest free number; removing Client0 makes 0 free
    // again.
    EXPECT_EQ(clients.UniqueNick(), "Client1");
    clients.Remove("Client0");
    EXPECT_EQ(clients.UniqueNick(), "Client0");

    // Only the exact names count as taken; renames free and take numbers.
    AddUser("Client00", false, 3);
    AddUser("client0", false, 4);
    AddUser("Client0x", false, 5);
    // Client00, client0 and Client0x do not occupy number 0.
    EXPECT_EQ(clients.UniqueNick(), "Client0");
    clients.Rename("Client00", "Client0");
    EXPECT_EQ(clients.UniqueNick(), "Client1");
    clients.Rename("Client2", "bob");
    clients.Rename("Client0", "Client1");
    // Of the numbered names only Client1 is now taken, since Client2 became bob, so 0 is free
    // again.
    EXPECT_EQ(clients.UniqueNick(), "Client0");
    clients.Clear();
    EXPECT_EQ(clients.UniqueNick(), "Client0");
}

TEST_F(Roster, UniqueNickOverflowsWhenEveryNumberIsTaken) {
    // Adds 32768 records, Client0 through Client32767, each taking the next free number.
    for (int n = 0; n <= 32767; ++n) {
        auto c = std::make_shared<clsClient>();
        c->SetNickName(clients.UniqueNick());
        clients.Add(c, &queue);
    }
    ExpectError([&] { clients.UniqueNick(); }, "Client number overflow.");
    // Removing any one of them makes its number the lowest free one.
    clients.Remove("Client4711");
    EXPECT_EQ(clients.UniqueNick(), "Client4711");
}

TEST_F(Roster, ValidNickRules) {
    AddUser("Bob", true, 1);
    // "bob" passes beside the existing "Bob", so the clash check is exact. "Server" and
    // "broadcast" are refused in any letter case while "servers" passes. Empty names, blanks,
    // commas, control characters and DEL fail, while bytes above 127 and colons pass.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"bob", true},
        {"Bob", false},
        {"Server", false},
        {"SERVER", false},
        {"broadcast", false},
        {"BroadCast", false},
        {"servers", true},
        {"", false},
        {"a b", false},
        {"a,b", false},
        {"tab\there", false},
        {"cr\r", false},
        {"nul" + std::string(1, '\0'), false},
        {"del\x7f", false},
        {"caf\xc3\xa9", true},
        {"ann:1", true},
    };
    for (const auto& [nick, ok] : cases)
        EXPECT_EQ(clients.ValidNick(nick), ok) << nick;
}

TEST_F(Roster, RenameMovesToTheEndAndBroadcastFollowsRosterOrder) {
    AddUser("Client0", false, 1);
    AddUser("ann", true, 2);
    // Rename moves the record to the end, after ann, and updates its nickname.
    clients.Rename("Client0", "bob");
    EXPECT_EQ(Order(), (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(clients.Find("bob")->NickName(), "bob");

    // Broadcast reaches everybody, validated or not, in roster order.
    AddUser("Client1", false, 3);
    clients.Broadcast("8:Server 7");
    for (const auto& name : Order()) {
        EXPECT_EQ(SocketOf(name).TakeSent(), "8:Server 7") << name;
    }

    ExpectError([&] { clients.Rename("nobody", "x"); }, "Cannot rename client, name nobody does not exist.");
    ExpectError([&] { clients.Rename("bob", "bob"); }, "Cannot rename client, new name bob already exists.");
    ExpectError([&] { clients.Rename("bob", "ann"); }, "Cannot rename client, new name ann already exists.");
    // The failed renames left the order as it was.
    EXPECT_EQ(Order(), (std::vector<std::string>{"ann", "bob", "Client1"}));
}

TEST_F(Roster, ErrorsLeaveTheRosterUnchanged) {
    AddUser("ann", true, 1);
    auto dup = std::make_shared<clsClient>();
    dup->SetNickName("ann");
    ExpectError([&] { clients.Add(dup, &queue); }, "Client nickname ann already exists.");
    ExpectError([&] { clients.Remove("bob"); }, "Client with nickname bob does not exist.");
    ExpectError([&] { clients.Send("bob", "x"); }, "Client with nickname bob does not exist.");
    ExpectError([&] { clients.SocketClient(9); }, "SocketClient could not locate client socket by index");
    EXPECT_EQ(clients.Count(), 1);
}

TEST_F(Roster, LookupsOfAnAbsentNicknameLeaveNothingBehind) {
    AddUser("ann", false, 1);
    // Validate, AddBuffer and SendClientList on an absent name do nothing: no record is added, no
    // packet is queued and nothing is sent, and ClientSocket returns -1.
    clients.Validate("ghost");
    clients.AddBuffer("ghost", "8:Server 7");
    clients.SendClientList("ghost");
    EXPECT_FALSE(clients.Validated("ghost"));
    EXPECT_EQ(clients.ClientSocket("ghost"), -1);
    EXPECT_EQ(clients.Count(), 1);
    EXPECT_FALSE(clients.Exists("ghost"));
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(SocketOf("ann").sent, "");
}

TEST_F(Roster, ClientListTextHoldsValidatedUsersInOrder) {
    AddUser("ann", true, 1);
    AddUser("Client3", false, 2);
    AddUser("bob", false, 3);
    clients.Validate("bob");
    EXPECT_EQ(clients.ClientSocket("Client3"), 2);
    EXPECT_EQ(clients.SocketClient(3), "bob");
    // The list goes only to bob and holds the validated users in roster order joined by ", ",
    // leaving out Client3. "8:ann, bob" is the length-prefixed argument inside the 19-byte packet.
    clients.SendClientList("bob");
    EXPECT_EQ(SocketOf("bob").sent, "19:Server 5 8:ann, bob");
    EXPECT_EQ(SocketOf("ann").sent, "");
}

TEST_F(Roster, SocketClientFindsTheFirstRecordInRosterOrder) {
    AddUser("old", false, 4);
    AddUser("new", false, 4);
    // Two records share index 4, and the earlier one in roster order is returned.
    EXPECT_EQ(clients.SocketClient(4), "old");
}

TEST(RosterGenerate, ReadsTheClientListText) {
    clsPacketQueue queue;
    clsClientList clients;
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"ann, bob", {"ann", "bob"}},
        {"a b,c", {"ab", "c"}},
        {"ann, bob, cyd", {"ann", "bob", "cyd"}},
        {"ann, a nn", {"ann"}}, // the same name twice is kept once
        {"", {}},
        {"solo", {"solo"}},
    };
    for (const auto& c : cases) {
        // Each call replaces the previous roster. Names are taken between commas with blanks
        // removed, so "a nn" becomes a second "ann" and is kept once; every record gets the queue
        // and starts unvalidated.
        clients.Generate(c.text, &queue);
        std::vector<std::string> names;
        for (const auto& e : clients.Expose()) {
            names.push_back(e.first);
            EXPECT_EQ(e.second->NickName(), e.first);
            EXPECT_EQ(e.second->PacketQueue(), &queue);
            EXPECT_FALSE(e.second->Validated());
        }
        EXPECT_EQ(names, c.names) << c.text;
    }
}
