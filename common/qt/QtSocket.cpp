#include "common/qt/QtSocket.h"

#include "common/qt/ConnectionTuning.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova {

namespace {

// A burst of connection requests must not be stretched by the kernel's SYN retries.
constexpr int kListenBacklog = 1024;
// How long a socket closed from this side may take to write out what it holds.
constexpr int kLingerMs = 10000;
// Above this much data held back by Qt, PendingBytes writes it out first.
constexpr qint64 kFlushThreshold = 64 * 1024;

constexpr char kNoSuchRequest[] = "No such connection request";
constexpr char kInvalidPort[] = "Invalid port";
constexpr char kLoopbackIP[] = "127.0.0.1";

// States reported while in between closed and connected.
constexpr int16_t sckListening = 2;
constexpr int16_t sckResolvingHost = 4;
constexpr int16_t sckConnecting = 6;
constexpr int16_t sckClosing = 8;

// Descriptors of connection requests being offered and not yet taken. Accept
// takes only a descriptor from here, so it never adopts one that is not a
// fresh pending connection.
std::set<qintptr>& PendingRequests() {
    static std::set<qintptr> requests;
    return requests;
}

bool ValidPort(int32_t port) {
    return port >= 0 && port <= 65535;
}

std::string ToStd(const QString& text) {
    return text.toStdString();
}

// Dotted text of an address; IPv4 peers of a dual-stack listener arrive as
// IPv4-mapped IPv6 addresses and are shown as plain IPv4.
std::string DottedAddress(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) return ToStd(QHostAddress(ipv4).toString());
    return ToStd(address.toString());
}

// Lets a socket detached from its wrapper write out its data, then deletes it.
void Linger(QTcpSocket* socket) {
    const auto state = socket->state();
    if (state != QAbstractSocket::ConnectedState && state != QAbstractSocket::ClosingState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QAbstractSocket::stateChanged, socket,
                     [socket](QAbstractSocket::SocketState now) {
                         if (now == QAbstractSocket::UnconnectedState) socket->deleteLater();
                     });
    // Whatever the peer still sends is of no use any more.
    QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    QTimer::singleShot(kLingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    if (state == QAbstractSocket::ConnectedState) socket->disconnectFromHost();
}

} // namespace

// Hands every incoming connection to its wrapper at once; a request that no
// socket accepted during that event is closed, so no descriptor is left behind.
class QtListener : public QTcpServer {
public:
    explicit QtListener(std::function<void(qintptr)> onRequest) : mOnRequest(std::move(onRequest)) {}

    // The wrapper is gone: offer nothing any more.
    void Orphan() { mOnRequest = nullptr; }
    bool Dispatching() const { return mDispatching > 0; }

protected:
    void incomingConnection(qintptr descriptor) override {
        PendingRequests().insert(descriptor);
        ++mDispatching;
        if (mOnRequest) mOnRequest(descriptor);
        --mDispatching;
        if (PendingRequests().erase(descriptor) > 0) ::close(static_cast<int>(descriptor));
    }

private:
    std::function<void(qintptr)> mOnRequest;
    int mDispatching = 0;
};

QtSocket::QtSocket(int16_t index) : clsSocket(index) {}

QtSocket::~QtSocket() {
    if (mListener) {
        mListener->Orphan();
        mListener->close();
        // Destroyed from inside its own connection request: the server is still on the stack.
        if (mListener->Dispatching())
            mListener->deleteLater();
        else
            delete mListener;
    }
    if (QTcpSocket* socket = Detach()) Linger(socket);
}

int32_t QtSocket::LocalPort() const {
    if (mListener && mListener->isListening()) return mListener->serverPort();
    if (mSocket && mSocket->localPort() != 0) return mSocket->localPort();
    return clsSocket::LocalPort();
}

std::string QtSocket::RemoteHostIP() const {
    return mRemoteIP;
}

std::string QtSocket::LocalIP() const {
    const auto flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if ((iface.flags() & flags) != flags || (iface.flags() & QNetworkInterface::IsLoopBack)) continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                return ToStd(ip.toString());
        }
    }
    return kLoopbackIP;
}

int16_t QtSocket::State() const {
    if (mSocket) {
        switch (mSocket->state()) {
        case QAbstractSocket::HostLookupState:
            return sckResolvingHost;
        case QAbstractSocket::ConnectingState:
            return sckConnecting;
        case QAbstractSocket::ConnectedState:
            return sckConnected;
        case QAbstractSocket::ClosingState:
            return sckClosing;
        default:
            return sckClosed;
        }
    }
    if (mListener && mListener->isListening()) return sckListening;
    return sckClosed;
}

void QtSocket::Close() {
    if (mListener) mListener->close();
    if (QTcpSocket* socket = Detach()) Linger(socket);
}

void QtSocket::Abort() {
    if (mListener) mListener->close();
    if (QTcpSocket* socket = Detach()) {
        socket->abort();
        socket->deleteLater();
    }
}

bool QtSocket::Listen() {
    Close();
    mLastError.clear();
    const int32_t port = clsSocket::LocalPort();
    if (!ValidPort(port)) {
        mLastError = kInvalidPort;
        return false;
    }
    if (!mListener)
        mListener = new QtListener([this](qintptr descriptor) { RaiseConnectionRequest(descriptor); });
    mListener->setListenBacklogSize(kListenBacklog);
    if (!mListener->listen(QHostAddress::Any, static_cast<quint16>(port))) {
        mLastError = ToStd(mListener->errorString());
        return false;
    }
    return true;
}

void QtSocket::Connect() {
    Close();
    mLastError.clear();
    if (!ValidPort(RemotePort())) {
        mLastError = kInvalidPort;
        return;
    }
    Attach(new QTcpSocket);
    mSocket->connectToHost(QString::fromStdString(RemoteHost()), static_cast<quint16>(RemotePort()));
}

void QtSocket::Accept(RequestId request) {
    Close();
    mLastError.clear();
    if (PendingRequests().erase(request) == 0) {
        mLastError = kNoSuchRequest;
        return;
    }
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(request)) {
        mLastError = ToStd(socket->errorString());
        delete socket;
        ::close(static_cast<int>(request));
        return;
    }
    Attach(socket);
    Connected();
}

void QtSocket::SendData(const std::string& data) {
    if (mSocket && mSocket->isOpen()) mSocket->write(data.data(), static_cast<qint64>(data.size()));
}

void QtSocket::GetData(std::string& data) {
    data.clear();
    if (!mSocket) return;
    const QByteArray bytes = mSocket->readAll();
    data.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::size_t QtSocket::PendingBytes() const {
    if (!mSocket) return 0;
    // Qt keeps written data until the event loop runs again. Hand the network
    // what it takes now, so that only data the peer has not taken counts.
    if (mSocket->bytesToWrite() > kFlushThreshold) mSocket->flush();
    return static_cast<std::size_t>(mSocket->bytesToWrite());
}

void QtSocket::Attach(QTcpSocket* socket) {
    mSocket = socket;
    mCloseDue = false;
    mRemoteIP.clear();
    QObject::connect(socket, &QAbstractSocket::stateChanged, &mContext,
                     [this](QAbstractSocket::SocketState state) { StateChanged(state); });
    QObject::connect(socket, &QIODevice::readyRead, &mContext, [this] { ReadyRead(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &mContext, [this] { ErrorOccurred(); });
}

QTcpSocket* QtSocket::Detach() {
    QTcpSocket* socket = mSocket;
    if (socket) QObject::disconnect(socket, nullptr, &mContext, nullptr);
    mSocket = nullptr;
    mCloseDue = false;
    return socket;
}

void QtSocket::Connected() {
    mCloseDue = true;
    mRemoteIP = DottedAddress(mSocket->peerAddress());
    TuneChatConnection(static_cast<int>(mSocket->socketDescriptor()));
}

void QtSocket::StateChanged(QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::ConnectedState) {
        Connected();
        return;
    }
    // Our own closes detach first, so leaving the connected state here means
    // the peer closed or the connection failed. The handler may reuse or
    // destroy this wrapper: nothing may follow the call.
    if (!mCloseDue) return;
    mCloseDue = false;
    if (OnClose) OnClose(Index());
}

void QtSocket::ReadyRead() {
    if (OnDataArrival) OnDataArrival(Index(), static_cast<long>(mSocket->bytesAvailable()));
}

void QtSocket::ErrorOccurred() {
    mLastError = ToStd(mSocket->errorString());
}

void QtSocket::RaiseConnectionRequest(RequestId request) {
    if (OnConnectionRequest) OnConnectionRequest(Index(), request);
}

} // namespace kestrova
