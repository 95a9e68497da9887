#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova {

// An event-driven TCP socket: one listener or one connection. Events are
// delivered on the program's one thread. Closing a socket from this side
// raises no close event on this side.
class clsSocket {
public:
    using RequestId = std::intptr_t;

    static constexpr int16_t sckClosed = 0;
    static constexpr int16_t sckConnected = 7;
    static constexpr int sckTCPProtocol = 0;

    explicit clsSocket(int16_t index = 0) : mIndex(index) {}
    virtual ~clsSocket() = default;
    clsSocket(const clsSocket&) = delete;
    clsSocket& operator=(const clsSocket&) = delete;

    // Position in the owner's socket array.
    int16_t Index() const { return mIndex; }

    int Protocol() const { return mProtocol; }
    void SetProtocol(int protocol) { mProtocol = protocol; }

    // The port to listen on; once listening, the port actually bound.
    virtual int32_t LocalPort() const { return mLocalPort; }
    void SetLocalPort(int32_t port) { mLocalPort = port; }

    const std::string& RemoteHost() const { return mRemoteHost; }
    void SetRemoteHost(const std::string& host) { mRemoteHost = host; }
    int32_t RemotePort() const { return mRemotePort; }
    void SetRemotePort(int32_t port) { mRemotePort = port; }

    // Dotted address of the peer of a connection (IPv4 peers as a.b.c.d).
    virtual std::string RemoteHostIP() const = 0;
    // Dotted address of this machine.
    virtual std::string LocalIP() const = 0;
    // sckClosed, sckConnected, or another value while in between.
    virtual int16_t State() const = 0;

    // Ends any connection or listening and returns to state 0. Data already
    // handed to SendData is still written out before the connection ends.
    virtual void Close() = 0;
    // Ends the connection at once, discarding unsent data.
    virtual void Abort() { Close(); }
    // Starts accepting on LocalPort. False when that fails; LastError() says why.
    virtual bool Listen() = 0;
    // Starts an outgoing connection to RemoteHost:RemotePort; returns at once.
    virtual void Connect() = 0;
    // Takes over the pending connection named by a ConnectionRequest event.
    virtual void Accept(RequestId request) = 0;
    // Queues bytes for sending, in order.
    virtual void SendData(const std::string& data) = 0;
    // Moves everything received and not yet fetched into data.
    virtual void GetData(std::string& data) = 0;
    // Bytes handed to SendData and not yet written to the network.
    virtual std::size_t PendingBytes() const = 0;
    // Text of the last error (listening, connecting).
    virtual std::string LastError() const { return {}; }

    // Events.
    std::function<void(int16_t index, RequestId request)> OnConnectionRequest;
    std::function<void(int16_t index, long bytes)> OnDataArrival;
    std::function<void(int16_t index)> OnClose;

private:
    int16_t mIndex;
    int mProtocol = sckTCPProtocol;
    int32_t mLocalPort = 0;
    std::string mRemoteHost;
    int32_t mRemotePort = 0;
};

// Makes the members of a socket array.
class clsSocketFactory {
public:
    virtual ~clsSocketFactory() = default;
    virtual std::unique_ptr<clsSocket> NewSocket(int16_t index) = 0;
};

} // namespace kestrova
