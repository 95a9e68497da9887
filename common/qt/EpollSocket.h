#pragma once

#include "common/clsSocket.h"
#include "common/qt/EpollLoop.h"

#include <memory>
#include <string>

namespace kestrova {

// The socket over non-blocking POSIX sockets and the thread's EpollLoop; for
// programs that hold many connections. It behaves as QtSocket does, at a few
// hundred bytes per idle connection: no Qt object, notifier or timer per
// socket, and no buffer held while nothing waits to be read or written.
//
// Events never reach a socket that was destroyed or whose connection has ended,
// and an event handler may close, reuse or destroy any socket, its own
// included. While a socket's handler runs, further events of the same
// connection wait until it returns (data read meanwhile is announced then).
// Data given to SendData is written once per dispatch round or event-loop
// turn, so many small sends leave in one write.
class EpollSocket : public clsSocket {
public:
    explicit EpollSocket(int16_t index = 0);
    EpollSocket(int16_t index, std::shared_ptr<EpollLoop> loop);
    ~EpollSocket() override;

    int32_t LocalPort() const override;
    std::string RemoteHostIP() const override { return mRemoteIP; }
    std::string LocalIP() const override;
    int16_t State() const override { return mState; }

    void Close() override;
    void Abort() override;
    bool Listen() override;
    void Connect() override;
    void Accept(RequestId request) override;
    void SendData(const std::string& data) override;
    void GetData(std::string& data) override;
    std::size_t PendingBytes() const override;
    std::string LastError() const override { return mLastError; }

private:
    friend class EpollLoop;

    struct ConnectAttempt;
    // One call of an event handler on the stack; marked when the socket is
    // destroyed under it.
    struct Frame {
        Frame* previous;
        bool destroyed;
    };

    template <typename Handler, typename... Args> bool Raise(const Handler& handler, Args... args);

    void Events(uint32_t events);
    void ListenerReady();
    void ConnectionReady(uint32_t events);
    void ConnectFinished(uint32_t events);
    void TryNextAddress();
    bool Adopt(int fd, uint32_t events);
    void ReadInput();
    void WriteOutput();
    void WantOutput(bool want);
    void RaiseDue();
    void CloseDescriptor();
    void DropDescriptor();
    void Reset();

    std::shared_ptr<EpollLoop> mLoop;
    EpollLoop::Ref mRef;
    Frame* mFrames = nullptr;
    int mFd = -1;
    // Counts the connections this socket has had; a handler that returns to
    // a different count knows its connection is gone.
    uint32_t mConnection = 0;
    int16_t mState = sckClosed;
    bool mDirty = false;
    // The output buffer keeps its capacity while listed in the loop's
    // retained list; mWriteEpoch is the sweep period of the last write.
    bool mRetained = false;
    uint64_t mWriteEpoch = 0;
    bool mWantOutput = false;
    bool mWriteFailed = false;
    bool mRaising = false;
    bool mDataDue = false;
    bool mCloseDue = false;
    std::string mIn;
    std::string mOut;
    std::size_t mSent = 0;
    std::string mRemoteIP;
    std::string mLastError;
    std::unique_ptr<ConnectAttempt> mConnect;
};

} // namespace kestrova
