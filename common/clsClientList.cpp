/*
 * Keeps the server's roster of users as an insertion-ordered dictionary of shared client records,
 * keyed by exact nickname, beside a bitset, mClientNumbers, of the numbers taken by nicknames of
 * the form ClientN. Adding or removing a single entry goes through Insert and Erase so the bits
 * follow the roster, while Clear resets both. The other methods look records up by nickname to
 * forward bytes, validate, rename or send packets. They also build the comma-separated list of
 * validated nicknames that Generate parses back into records.
 */
#include "common/clsClientList.h"

#include "common/clsPacket.h"
#include "common/clsSocket.h"
#include "common/modEnums.h"

#include <algorithm>
#include <cctype>

namespace kestrova {

namespace {
const char* const kServerName = "Server";

// Each byte goes through unsigned char so tolower receives a non-negative value.
std::string Lower(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}
// The number n when nick is "Client" + n written as UniqueNick writes it.
int32_t ClientNumber(const std::string& nick) {
    static const std::string kPrefix = "Client";
    // Accepts "Client" followed by one to five digits with no leading zero, up to
    // kHighestClientNumber: "Client42" gives 42, while "Client07" and "client42" give -1.
    if (nick.size() <= kPrefix.size() || nick.size() > kPrefix.size() + 5 ||
        nick.compare(0, kPrefix.size(), kPrefix) != 0)
        return -1;
    const std::string digits = nick.substr(kPrefix.size());
    if (digits.size() > 1 && digits[0] == '0') return -1;
    int32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n <= clsClientList::kHighestClientNumber ? n : -1;
}
} // namespace

void clsClientList::MarkClientNumber(const std::string& nick, bool used) {
    const int32_t n = ClientNumber(nick);
    if (n < 0) return;
    // The number selects word n / 64 and bit n % 64, so Client70 sets bit 6 of word 1.
    const uint64_t bit = uint64_t{1} << (n % 64);
    if (used)
        mClientNumbers[n / 64] |= bit;
    else
        mClientNumbers[n / 64] &= ~bit;
}

void clsClientList::Insert(const std::string& nick, std::shared_ptr<clsClient> client) {
    mRoster.Add(nick, std::move(client));
    // Marked after the roster add, which throws on a duplicate before any bit changes.
    MarkClientNumber(nick, true);
}

void clsClientList::Erase(const std::string& nick) {
    mRoster.Remove(nick);
    MarkClientNumber(nick, false);
}

void clsClientList::Add(std::shared_ptr<clsClient> client, clsPacketQueue* queue) {
    const std::string nick = client->NickName();
    // Throws with the nickname in the message before the record's queue is touched.
    if (mRoster.Exists(nick)) throw clsError(kSource, "Client nickname " + nick + " already exists.");
    client->SetPacketQueue(queue);
    Insert(nick, std::move(client));
}

void clsClientList::Remove(const std::string& nick) {
    if (!mRoster.Exists(nick)) throw clsError(kSource, "Client with nickname " + nick + " does not exist.");
    Erase(nick);
}

void clsClientList::Clear() {
    mRoster.RemoveAll();
    mClientNumbers.fill(0);
}

void clsClientList::Broadcast(const std::string& text) {
    for (auto& entry : mRoster)
        entry.second->Send(text);
}

void clsClientList::Send(const std::string& nick, const std::string& text) {
    auto* record = mRoster.Find(nick);
    if (!record) throw clsError(kSource, "Client with nickname " + nick + " does not exist.");
    (*record)->Send(text);
}

std::string clsClientList::UniqueNick() const {
    for (std::size_t word = 0; word < mClientNumbers.size(); ++word) {
        const uint64_t free = ~mClientNumbers[word];
        // The lowest clear bit wins, so with bits 0 to 2 of word 0 set the result is Client3.
        // Nothing is reserved, and two calls with no insert between them return the same name.
        if (free != 0) return "Client" + std::to_string(word * 64 + __builtin_ctzll(free));
    }
    throw clsError(kSource, "Client number overflow.");
}

void clsClientList::AddBuffer(const std::string& nick, std::string_view data) {
    // A nickname not in the roster drops the data without error.
    if (auto* record = mRoster.Find(nick)) (*record)->AddBuffer(data);
}

void clsClientList::Rename(const std::string& oldNick, const std::string& newNick) {
    auto* record = mRoster.Find(oldNick);
    if (!record) throw clsError(kSource, "Cannot rename client, name " + oldNick + " does not exist.");
    if (mRoster.Exists(newNick))
        throw clsError(kSource, "Cannot rename client, new name " + newNick + " already exists.");
    // Copied before Erase destroys the roster entry that record points into. The renamed client
    // moves to the end of the order, and its old and new ClientN numbers are freed and marked.
    std::shared_ptr<clsClient> client = *record;
    client->SetNickName(newNick);
    Erase(oldNick);
    Insert(newNick, std::move(client));
}

bool clsClientList::ValidNick(const std::string& nick) const {
    if (nick.empty()) return false;
    const std::string lower = Lower(nick);
    // Reserved words compare case-insensitively, but the roster check below is exact, so "ann"
    // passes while "Ann" is present. Spaces and commas are refused because ClientListText joins
    // with ", " and Generate splits on commas and drops spaces.
    if (lower == "broadcast" || lower == "server") return false;
    for (unsigned char c : nick) {
        if (c == ' ' || c == ',' || c < 32 || c == 127) return false;
    }
    return !mRoster.Exists(nick);
}

void clsClientList::Validate(const std::string& nick) {
    if (auto* record = mRoster.Find(nick)) (*record)->SetValidated(true);
}

std::string clsClientList::ClientListText() const {
    std::string text;
    for (const auto& entry : mRoster) {
        if (!entry.second->Validated()) continue;
        // Validated names are joined in insertion order, as in "Ann, Bob"; unvalidated ones are
        // skipped.
        if (!text.empty()) text += ", ";
        text += entry.first;
    }
    return text;
}

void clsClientList::SendClientList(const std::string& nick) {
    auto* record = mRoster.Find(nick);
    if (!record) return;
    clsPacket packet;
    packet.SetCmd(pcClientList);
    packet.SetSourceDest(kServerName);
    packet.SetArg(0, ClientListText());
    (*record)->Send(packet.Encode());
}

std::string clsClientList::SocketClient(int16_t index) const {
    for (const auto& entry : mRoster) {
        const clsSocket* socket = entry.second->Socket();
        // Linear scan in which the first record whose socket has this index wins; when none
        // matches, the call throws.
        if (socket && socket->Index() == index) return entry.first;
    }
    throw clsError(kSource, "SocketClient could not locate client socket by index");
}

int32_t clsClientList::ClientSocket(const std::string& nick) const {
    const auto* record = mRoster.Find(nick);
    // Returns -1 both for an unknown nickname and for a record without a socket.
    if (!record || !(*record)->Socket()) return -1;
    return (*record)->Socket()->Index();
}

bool clsClientList::Validated(const std::string& nick) const {
    const auto* record = mRoster.Find(nick);
    return record && (*record)->Validated();
}

std::shared_ptr<clsClient> clsClientList::Find(const std::string& nick) const {
    const auto* record = mRoster.Find(nick);
    return record ? *record : nullptr;
}

void clsClientList::Generate(std::string_view list, clsPacketQueue* queue) {
    // The old roster and number bits are cleared before parsing, so an empty list leaves the
    // roster empty.
    Clear();
    if (list.empty()) return;
    auto insert = [&](const std::string& name) {
        if (mRoster.Exists(name)) return; // a name that appears twice is kept once
        auto client = std::make_shared<clsClient>();
        client->SetNickName(name);
        client->SetPacketQueue(queue);
        Insert(name, std::move(client));
    };
    std::string name;
    for (char c : list) {
        // Spaces are dropped anywhere, so "Ann, Bob" yields Ann and Bob, and "Ann Lee" yields
        // AnnLee.
        if (c == ' ') continue;
        if (c == ',') {
            insert(name);
            name.clear();
        } else {
            name += c;
        }
    }
    // The last name has no trailing comma, so it is inserted after the loop; generated records
    // have no socket and are not validated.
    insert(name);
}

} // namespace kestrova
