#pragma once

#include "common/clsPacket.h"
#include "qt/QtWait.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "fakes/PacketText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {

// A port that was free a moment ago: bound on every address, then released.
inline quint16 FreePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0)) return 0;
    return probe.serverPort();
}

// A chat client written from the protocol alone: a plain socket that keeps
// every byte it receives.
class LoopbackPeer {
public:
    explicit LoopbackPeer(quint16 port) {
        QObject::connect(&socket, &QIODevice::readyRead, [this] { received += socket.readAll(); });
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool Connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    // Sends once the connection is up (or has failed).
    void Send(const std::string& bytes) {
        WaitUntil([&] { return Connected() || Closed(); });
        socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket.flush();
    }

    // Waits for the next bytes to be exactly these and consumes them.
    ::testing::AssertionResult Receives(const std::string& bytes, int timeoutMs = 10000) {
        const auto wanted = static_cast<qsizetype>(bytes.size());
        WaitUntil([&] { return received.size() >= wanted; }, timeoutMs);
        const QByteArray got = received.left(wanted);
        if (got != QByteArray(bytes.data(), wanted))
            return ::testing::AssertionFailure()
                   << "expected \"" << bytes << "\", received \"" << received.toStdString() << "\"";
        received.remove(0, wanted);
        return ::testing::AssertionSuccess();
    }

    QTcpSocket socket;
    QByteArray received;
};

} // namespace kestrova::test
