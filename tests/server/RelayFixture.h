/*
 * Test fixture that builds a clsRelay on fake sockets, with its log and configuration kept as real
 * files in a fresh temporary directory. SetUp writes a default port, starts the log on a fixed
 * clock, loads the configuration and only then constructs the relay, whose counter and list
 * callbacks just count calls. Tests drive peers through Connect and Join, then check what each
 * fake socket was sent and read back the log file, the client list and the relay's counters.
 */
#pragma once

#include "common/clsClientList.h"
#include "common/clsConfiguration.h"
#include "common/clsLog.h"
#include "common/clsPacketQueue.h"
#include "common/modEnums.h"
#include "fakes/FakeSocket.h"
#include "fakes/PacketText.h"
#include "fakes/TestDirectory.h"
#include "server/clsRelay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrova::server::testing {

// A relay on fake sockets, with a real log and configuration in a temporary
// directory.
class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kestrova::test::FreshTestDirectory("kestrova-relay");
        logPath = (dir / "kestrovaserver.log").string();
        cfgPath = (dir / "kestrovaserver.cfg").string();
        // The configuration must be on disk before LoadConfiguration reads it, and the relay takes
        // the already loaded configuration and the started log, so these steps run in this order.
        WriteConfig("localport = 4000;\r\n");
        // A fixed clock makes every log time prefix identical, so LogEntries can strip it at a
        // fixed width.
        log.SetClock([] {
            std::tm t{};
            t.tm_year = 126;
            t.tm_mon = 11;
            t.tm_mday = 16;
            t.tm_hour = 12;
            return t;
        });
        log.StartLog(logPath, false);
        config.LoadConfiguration(cfgPath);
        relay = std::make_unique<clsRelay>(factory, log, config, cfgPath, clients, packets);
        relay->UpdateCounters = [this] { ++counterUpdates; };
        relay->RefreshClientList = [this] { ++listRefreshes; };
    }

    void TearDown() override {
        // The relay goes first, while the log, the fakes and the files it refers to still exist.
        relay.reset();
        std::filesystem::remove_all(dir);
    }

    void WriteConfig(const std::string& text) {
        std::ofstream(cfgPath, std::ios::binary | std::ios::trunc) << text;
    }

    // Relies on the first socket the factory made being the relay's listener; pool members come
    // after it.
    fakes::FakeSocket& Listener() { return *factory.At(0); }

    // A peer at the given address connects; returns the pool member it got.
    fakes::FakeSocket& Connect(const std::string& ip = "127.0.0.1") {
        const clsSocket::RequestId id = nextRequest++;
        factory.peers[id] = ip;
        Listener().Request(id);
        for (auto* s : factory.made)
            if (!s->accepted.empty() && s->accepted.back() == id) return *s;
        throw std::runtime_error("connection not accepted");
    }

    static std::string Packet(int32_t cmd, const std::string& source, std::vector<std::string> args = {}) {
        return test::Packet(cmd, source, args);
    }

    // Connects and validates a user; everything sent so far is forgotten.
    fakes::FakeSocket& Join(const std::string& nick) {
        auto& s = Connect();
        s.Deliver(Packet(pcNick, "", {nick}));
        // Clears every socket, not just the new one, so the join announcements other users
        // received do not leak into a test's next TakeSent.
        for (auto* m : factory.made)
            m->TakeSent();
        return s;
    }

    // The log's entry texts after the header's program line and rule, without
    // their time prefix.
    std::vector<std::string> LogEntries() {
        // Flushes buffered entries first; without this the file can lag behind the relay.
        log.ForceWrite();
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> lines;
        std::string text = ss.str();
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(pos, end - pos));
            // Skips the two-byte separator; after a trailing separator pos equals the size and no
            // empty last line is added.
            pos = end + 2;
        }
        std::vector<std::string> entries;
        // The header takes the first five lines and the time prefix twelve characters; a change to
        // either shifts every expected entry.
        for (std::size_t i = 5; i < lines.size(); ++i)
            entries.push_back(lines[i].substr(12));
        return entries;
    }

    std::vector<std::string> Roster() {
        std::vector<std::string> names;
        for (const auto& e : clients.Expose())
            names.push_back(e.first);
        return names;
    }

    void ExpectCounters(int connected, int attempts, int failed) {
        EXPECT_EQ(relay->ConnectedClients(), connected);
        EXPECT_EQ(relay->ConnectionAttempts(), attempts);
        EXPECT_EQ(relay->FailedAttempts(), failed);
    }

    std::filesystem::path dir;
    std::string logPath;
    std::string cfgPath;
    fakes::FakeSocketFactory factory;
    clsLog log{"KestrovaServer", 1, 0, 29};
    clsConfiguration config;
    clsClientList clients;
    clsPacketQueue packets;
    std::unique_ptr<clsRelay> relay;
    clsSocket::RequestId nextRequest = 100;
    int counterUpdates = 0;
    int listRefreshes = 0;
};

} // namespace kestrova::server::testing
