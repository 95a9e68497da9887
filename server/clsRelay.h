#pragma once

#include "common/clsClientList.h"
#include "common/clsPacketQueue.h"
#include "common/clsSocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova {
class clsLog;
class clsConfiguration;
} // namespace kestrova

namespace kestrova::server {

// The relay: the listener and its pool of connection sockets, the roster, the
// nickname handshake and the relaying of packets, and the three counters.
// It owns no window; the window (or nothing, when headless) learns of changes
// through the two display hooks.
class clsRelay {
public:
    // Largest packet body a connection may announce.
    static constexpr int32_t kMaxPacketLength = 65536;
    // A connection with more unsent data than this is dropped.
    static constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;
    // Pool indices are 16-bit: the listener is 0, connections 1 to this.
    static constexpr int16_t kHighestPoolIndex = 32767;

    clsRelay(clsSocketFactory& factory, clsLog& log, clsConfiguration& config, std::string configPath,
             clsClientList& clients, clsPacketQueue& packets);
    ~clsRelay();
    clsRelay(const clsRelay&) = delete;
    clsRelay& operator=(const clsRelay&) = delete;

    // Starts listening on the configured port; false (and a log line) on failure.
    bool Listen();
    // The operator's restart: notice, close every connection, empty the roster,
    // read the configuration again and listen anew.
    bool Restart();
    // The operator's notice to every connection; empty text sends nothing.
    void Broadcast(const std::string& text);

    int32_t ConnectedClients() const { return mConnectedClients; }
    int32_t ConnectionAttempts() const { return mConnectionAttempts; }
    int32_t FailedAttempts() const { return mFailedAttempts; }

    // The user list lines: "-" + nickname while not validated, else the nickname.
    std::vector<std::string> ClientListLines() const;

    // The socket array: index 0 is the listener.
    clsSocket& Socket(int16_t index) { return *mSockets.at(index); }
    int16_t SocketCount() const { return static_cast<int16_t>(mSockets.size()); }
    // The port actually listened on, 0 when not listening.
    int32_t ListeningPort() const { return mListening ? mSockets[0]->LocalPort() : 0; }
    // Why the last Listen failed.
    const std::string& ListenError() const { return mListenError; }

    // Display hooks, called after every change of the counters or the roster.
    std::function<void()> UpdateCounters;
    std::function<void()> RefreshClientList;

private:
    using ClientPtr = std::shared_ptr<clsClient>;

    // Socket events.
    void ConnectionRequest(int16_t index, clsSocket::RequestId request);
    void DataArrival(int16_t index);
    void SocketClose(int16_t index);

    void ProcessPackets();
    void Dispatch(const clsPacket& packet);
    void HandleNick(const ClientPtr& sender, const std::string& wanted);
    void DropClient(const std::string& nick, const std::string& reason);
    void RemoveRecord(const ClientPtr& record);

    clsSocket& NewPoolSocket();
    void MemberFreed(int16_t index);
    void WireSocket(clsSocket& socket);
    bool ReadPort(int32_t& port, std::string& why) const;
    bool ReloadConfiguration();

    void BroadcastText(const std::string& text);
    void SendTo(const ClientPtr& record, const std::string& text);
    void NoteOverflow(const ClientPtr& record);
    void DropOverflowed();
    void DropFailedStream(const ClientPtr& record);

    void Counters();
    void ClientList();
    void Log(const std::string& line);
    // Runs an event handler so that no error raised inside it escapes.
    void Guard(const char* where, const std::function<void()>& handler);

    clsSocketFactory& mFactory;
    clsLog& mLog;
    clsConfiguration& mConfig;
    std::string mConfigPath;
    clsClientList& mClients;
    clsPacketQueue& mPackets;

    std::vector<std::unique_ptr<clsSocket>> mSockets;
    // Which record each connected pool member carries, and the record of each
    // connection serial: packets are attributed to the connection that cut them.
    std::unordered_map<int16_t, ClientPtr> mBySocket;
    std::unordered_map<uint64_t, std::weak_ptr<clsClient>> mBySerial;
    uint64_t mNextSerial = 1;
    std::vector<ClientPtr> mOverflowed;
    // Every pool member below this index was connected when last looked at:
    // the search for a free member starts here instead of at 1.
    std::size_t mFreeHint = 1;

    bool mListening = false;
    std::string mListenError;
    int32_t mConnectedClients = 0;
    int32_t mConnectionAttempts = 0;
    int32_t mFailedAttempts = 0;
};

} // namespace kestrova::server
