#pragma once

#include "common/clsSocket.h"

#include <map>
#include <string>
#include <vector>

namespace kestrova::fakes {

// A socket that records what is sent and lets a test deliver arrivals, peer
// closes and connection requests.
class FakeSocket : public clsSocket {
public:
    explicit FakeSocket(int16_t index = 0, class FakeSocketFactory* factory = nullptr)
        : clsSocket(index), mFactory(factory) {}

    std::string RemoteHostIP() const override { return remoteIP; }
    std::string LocalIP() const override { return localIP; }
    int16_t State() const override { return state; }
    int32_t LocalPort() const override { return listening && boundPort ? boundPort : clsSocket::LocalPort(); }

    void Close() override;
    void Abort() override;
    bool Listen() override;
    void Connect() override;
    void Accept(RequestId request) override;
    void SendData(const std::string& data) override { sent += data; }
    void GetData(std::string& data) override;
    std::size_t PendingBytes() const override { return pendingBytes; }
    std::string LastError() const override { return lastError; }

    // Test side.
    void Deliver(const std::string& data); // bytes arrive and DataArrival fires
    void PeerClose();                      // the peer closes: state 0, Close fires
    void Request(RequestId request);       // a connection request on a listener
    std::string TakeSent();                // everything sent so far, then forget it

    std::string sent;
    std::string inbox;
    std::string remoteIP = "127.0.0.1";
    std::string localIP = "127.0.0.1";
    int16_t state = sckClosed;
    bool listening = false;
    bool failListen = false;
    int32_t boundPort = 0;
    std::size_t pendingBytes = 0;
    std::string lastError;
    int closeCalls = 0;
    int abortCalls = 0;
    int connectCalls = 0;
    std::vector<RequestId> accepted;

private:
    class FakeSocketFactory* mFactory;
};

// Makes FakeSockets and keeps track of them; pending connection requests
// carry the peer address a pool member takes on Accept.
class FakeSocketFactory : public clsSocketFactory {
public:
    std::unique_ptr<clsSocket> NewSocket(int16_t index) override;

    FakeSocket* At(int16_t index) const;
    std::map<clsSocket::RequestId, std::string> peers;
    std::vector<FakeSocket*> made;
};

} // namespace kestrova::fakes
