#pragma once

#include "common/clsSocket.h"

#include <QAbstractSocket>
#include <QObject>

class QTcpSocket;

namespace kestrova {

class QtListener;

// The socket over QTcpServer and QTcpSocket. One wrapper is either a listener
// (after Listen) or a connection (after Accept or Connect).
//
// Closing from this side detaches the QTcpSocket from the wrapper at once: the
// wrapper is closed and reusable immediately and raises no close event, while
// the detached socket still writes out what it was given and then deletes
// itself. Events never reach a wrapper that was destroyed.
class QtSocket : public clsSocket {
public:
    explicit QtSocket(int16_t index = 0);
    ~QtSocket() override;

    int32_t LocalPort() const override;
    std::string RemoteHostIP() const override;
    std::string LocalIP() const override;
    int16_t State() const override;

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
    void Attach(QTcpSocket* socket);
    QTcpSocket* Detach();
    void Connected();
    void StateChanged(QAbstractSocket::SocketState state);
    void ReadyRead();
    void ErrorOccurred();
    void RaiseConnectionRequest(RequestId request);

    // Receiver of the Qt signals; its destruction cuts every connection left.
    QObject mContext;
    QtListener* mListener = nullptr;
    QTcpSocket* mSocket = nullptr;
    std::string mLastError;
    std::string mRemoteIP;
    // True from the moment the connection is up until its end is reported.
    bool mCloseDue = false;
};

} // namespace kestrova
