#pragma once

#include "common/clsClient.h"
#include "common/Dictionary.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

class clsPacketQueue;

// The roster: user records keyed by nickname, in insertion order. On the
// server it addresses users by nickname, all at once, and by socket index.
class clsClientList {
public:
    using Roster = Dictionary<std::shared_ptr<clsClient>>;

    static constexpr const char* kSource = "clsClientList";
    static constexpr int32_t kHighestClientNumber = 32767;

    void Add(std::shared_ptr<clsClient> client, clsPacketQueue* queue);
    void Remove(const std::string& nick);
    void Clear();
    bool Exists(const std::string& nick) const { return mRoster.Exists(nick); }

    // Sends a packet text to every record in roster order, validated or not.
    void Broadcast(const std::string& text);
    void Send(const std::string& nick, const std::string& text);

    // The lowest free provisional nickname, "Client0" upwards.
    std::string UniqueNick() const;

    // Passes received bytes to that record's framing; nothing if absent.
    void AddBuffer(const std::string& nick, std::string_view data);

    void Rename(const std::string& oldNick, const std::string& newNick);

    // Whether a nickname may be taken: not "server" or "broadcast" in any
    // letter case, not in use, not empty, and free of blanks, commas and
    // control characters (which would break packets, the client-list text or
    // other users' chat logs).
    bool ValidNick(const std::string& nick) const;

    void Validate(const std::string& nick);
    void SendClientList(const std::string& nick);

    // Nickname of the first record (roster order) whose socket has this index.
    std::string SocketClient(int16_t index) const;
    // Pool index of that record's socket; -1 when absent or socketless.
    int32_t ClientSocket(const std::string& nick) const;
    // That record's Validated; false when absent.
    bool Validated(const std::string& nick) const;

    const Roster& Expose() const { return mRoster; }
    // The record itself, or nullptr; never inserts.
    std::shared_ptr<clsClient> Find(const std::string& nick) const;

    // The client-list text: validated nicknames joined by ", ".
    std::string ClientListText() const;

    // Rebuilds the roster from a client-list text; records get the given queue.
    void Generate(std::string_view list, clsPacketQueue* queue);

    int32_t Count() const { return static_cast<int32_t>(mRoster.Count()); }

private:
    void Insert(const std::string& nick, std::shared_ptr<clsClient> client);
    void Erase(const std::string& nick);
    // Keeps the set of "Client" + number keys in step with the roster, so the
    // lowest free provisional number is found without trying every name.
    void MarkClientNumber(const std::string& nick, bool used);

    Roster mRoster;
    std::array<uint64_t, (kHighestClientNumber + 1) / 64> mClientNumbers{};
};

} // namespace kestrova
