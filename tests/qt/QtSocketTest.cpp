#include "common/qt/QtSocket.h"

#include "qt/QtWait.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

using kestrova::clsSocket;
using kestrova::QtSocket;
using kestrova::test::WaitUntil;

namespace {

// Every byte value, over a megabyte.
std::string LargeBlock() {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i % 251);
    return block;
}

QByteArray Bytes(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Lets the event loop run through a full network round trip of its own, so
// that any event still due from earlier activity has been delivered.
void Barrier() {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTcpSocket* peer = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return peer || (peer = server.nextPendingConnection()) != nullptr; }));
    client.write("x");
    ASSERT_TRUE(WaitUntil([&] { return peer->bytesAvailable() > 0; }));
}

// A plain Qt client that keeps everything it receives.
struct Client {
    QTcpSocket socket;
    QByteArray received;

    explicit Client(quint16 port) {
        QObject::connect(&socket, &QIODevice::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
};

// A listener at index 0 and a pool from index 1 up that accepts as the relay
// does: into the first member not connected, else into a new one.
class QtSocketTest : public ::testing::Test {
protected:
    struct Member {
        std::unique_ptr<QtSocket> socket;
        std::string received;
        int closes = 0;
        std::string receivedAtClose;
    };

    void SetUp() override {
        mListener = std::make_unique<QtSocket>(0);
        mListener->OnConnectionRequest = [this](int16_t index, clsSocket::RequestId request) {
            ++mRequests;
            if (index == 0 && mAccept) AcceptIntoPool(request);
        };
        ASSERT_TRUE(mListener->Listen()) << mListener->LastError();
        mPort = static_cast<quint16>(mListener->LocalPort());
        ASSERT_NE(mPort, 0);
    }

    void AcceptIntoPool(clsSocket::RequestId request) {
        std::size_t i = 0;
        while (i < mPool.size() && mPool[i].socket->State() == clsSocket::sckConnected)
            ++i;
        if (i == mPool.size()) {
            auto socket = std::make_unique<QtSocket>(static_cast<int16_t>(i + 1));
            socket->OnDataArrival = [this](int16_t index, long) {
                Member& m = Pool(index);
                std::string chunk;
                m.socket->GetData(chunk);
                m.received += chunk;
            };
            socket->OnClose = [this](int16_t index) {
                Member& m = Pool(index);
                ++m.closes;
                m.receivedAtClose = m.received;
            };
            mPool.push_back(Member{std::move(socket), {}, 0, {}});
        }
        Member& m = mPool[i];
        m.socket->Close();
        m.received.clear();
        m.closes = 0;
        m.socket->Accept(request);
    }

    Member& Pool(int16_t index) { return mPool.at(static_cast<std::size_t>(index - 1)); }

    // A client connected to the listener and accepted by pool member `index`.
    std::unique_ptr<Client> ConnectClient(int16_t index) {
        auto client = std::make_unique<Client>(mPort);
        const bool up = WaitUntil([&] {
            return client->socket.state() == QAbstractSocket::ConnectedState &&
                   mPool.size() >= static_cast<std::size_t>(index) &&
                   Pool(index).socket->State() == clsSocket::sckConnected;
        });
        EXPECT_TRUE(up);
        return client;
    }

    std::unique_ptr<QtSocket> mListener;
    quint16 mPort = 0;
    bool mAccept = true;
    int mRequests = 0;
    std::vector<Member> mPool;
};

TEST_F(QtSocketTest, AcceptedConnectionCarriesEveryByteBothWays) {
    EXPECT_EQ(mListener->State(), 2);
    auto client = ConnectClient(1);
    Member& m = Pool(1);
    // The listener is dual stack: an IPv4 peer must still read as plain IPv4.
    EXPECT_EQ(m.socket->RemoteHostIP(), "127.0.0.1");

    const std::string small("\0\x01\xff line\r\n", 10);
    client->socket.write(Bytes(small));
    ASSERT_TRUE(WaitUntil([&] { return m.received.size() >= small.size(); }));
    EXPECT_EQ(m.received, small);

    // Large blocks arrive split over many events and must come out intact.
    const std::string block = LargeBlock();
    m.socket->SendData(block);
    EXPECT_GT(m.socket->PendingBytes(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return client->received.size() >= qsizetype(block.size()); }));
    EXPECT_TRUE(client->received == Bytes(block));
    EXPECT_EQ(m.socket->PendingBytes(), 0u);

    m.received.clear();
    client->socket.write(Bytes(block));
    ASSERT_TRUE(WaitUntil([&] { return m.received.size() >= block.size(); }));
    EXPECT_TRUE(m.received == block);
    EXPECT_EQ(m.closes, 0);
}

TEST_F(QtSocketTest, ClosingFromOurSideFlushesRaisesNoCloseAndFreesTheSocket) {
    auto first = ConnectClient(1);
    Member& m = Pool(1);
    const std::string block = LargeBlock();
    m.socket->SendData(block);
    m.socket->Close();
    EXPECT_EQ(m.socket->State(), clsSocket::sckClosed);
    EXPECT_EQ(m.socket->PendingBytes(), 0u);

    // The member is free at once and takes the next connection while the
    // first one is still being written out.
    auto second = ConnectClient(1);
    ASSERT_EQ(mPool.size(), 1u);

    ASSERT_TRUE(WaitUntil([&] { return first->Closed(); }));
    EXPECT_TRUE(first->received == Bytes(block)) << "received " << first->received.size() << " bytes";

    second->socket.write("ping");
    ASSERT_TRUE(WaitUntil([&] { return m.received == "ping"; }));
    m.socket->SendData("pong");
    ASSERT_TRUE(WaitUntil([&] { return second->received == "pong"; }));

    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(m.closes, 0);
    EXPECT_EQ(m.socket->State(), clsSocket::sckConnected);
}

TEST_F(QtSocketTest, AbortEndsAtOnceDiscardingUnsentDataWithoutCloseEvent) {
    auto client = ConnectClient(1);
    Member& m = Pool(1);
    const std::string block = LargeBlock();
    m.socket->SendData(block);
    m.socket->Abort();
    EXPECT_EQ(m.socket->State(), clsSocket::sckClosed);
    ASSERT_TRUE(WaitUntil([&] { return client->Closed(); }));
    EXPECT_LT(client->received.size(), qsizetype(block.size()));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(m.closes, 0);
}

TEST_F(QtSocketTest, PeerEndingTheConnectionRaisesCloseOnce) {
    struct Case {
        const char* name;
        bool reset;
    };
    for (const Case& c : {Case{"peer closes", false}, Case{"peer resets", true}}) {
        SCOPED_TRACE(c.name);
        auto client = ConnectClient(1);
        Member& m = Pool(1);
        if (c.reset) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(static_cast<int>(client->socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                                   &hard, sizeof hard),
                      0);
            client->socket.abort();
        } else {
            client->socket.write("bye");
            client->socket.disconnectFromHost();
        }
        ASSERT_TRUE(WaitUntil([&] { return m.closes > 0; }));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(m.closes, 1);
        EXPECT_EQ(m.socket->State(), clsSocket::sckClosed);
        // Data sent just before the close is delivered before the close event.
        if (!c.reset) {
            EXPECT_EQ(m.receivedAtClose, "bye");
        }
    }
}

TEST_F(QtSocketTest, ListenOnAPortInUseFailsWithAReason) {
    QtSocket second(0);
    second.SetLocalPort(mPort);
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.LastError().empty());
    EXPECT_EQ(second.State(), clsSocket::sckClosed);

    // An out-of-range port is refused rather than cut to 16 bits.
    second.SetLocalPort(65536 + mPort);
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.LastError().empty());
}

TEST_F(QtSocketTest, RequestNobodyAcceptsIsClosed) {
    mAccept = false;
    Client client(mPort);
    ASSERT_TRUE(WaitUntil([&] { return mRequests == 1 && client.Closed(); }));
    EXPECT_TRUE(mPool.empty());
}

TEST_F(QtSocketTest, ListenerDestroyedInsideItsOwnRequestClosesTheRequest) {
    mListener->OnConnectionRequest = [this](int16_t, clsSocket::RequestId) { mListener.reset(); };
    Client client(mPort);
    ASSERT_TRUE(WaitUntil([&] { return !mListener && client.Closed(); }));
}

TEST_F(QtSocketTest, AcceptTakesOnlyAnOfferedRequest) {
    auto client = ConnectClient(1);
    // A live descriptor that was never offered must not be taken over.
    QtSocket stray(5);
    stray.Accept(client->socket.socketDescriptor());
    EXPECT_EQ(stray.State(), clsSocket::sckClosed);
    EXPECT_FALSE(stray.LastError().empty());

    client->socket.write("still mine");
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).received == "still mine"; }));
}

TEST_F(QtSocketTest, DestroyedSocketRaisesNothingAndClosesItsConnection) {
    auto client = ConnectClient(1);
    Pool(1).socket->SendData("last");
    // The pool's handlers dereference the member: any late event would crash.
    Pool(1).socket.reset();
    client->socket.write("late data");
    ASSERT_TRUE(WaitUntil([&] { return client->Closed(); }));
    EXPECT_EQ(client->received, "last");
    ASSERT_NO_FATAL_FAILURE(Barrier());
}

TEST_F(QtSocketTest, ConnectReachesConnectedAndExchangesData) {
    QtSocket out(3);
    std::string received;
    int closes = 0;
    out.OnDataArrival = [&](int16_t index, long) {
        EXPECT_EQ(index, 3);
        std::string chunk;
        out.GetData(chunk);
        received += chunk;
    };
    out.OnClose = [&](int16_t) { ++closes; };
    out.SetRemoteHost("127.0.0.1");
    out.SetRemotePort(mPort);
    out.Connect();
    ASSERT_TRUE(WaitUntil([&] { return out.State() == clsSocket::sckConnected && !mPool.empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).socket->State() == clsSocket::sckConnected; }));
    EXPECT_EQ(out.RemoteHostIP(), "127.0.0.1");
    EXPECT_NE(out.LocalPort(), 0);
    EXPECT_EQ(QHostAddress(QString::fromStdString(out.LocalIP())).protocol(), QAbstractSocket::IPv4Protocol);

    out.SendData("ping");
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).received == "ping"; }));
    Pool(1).socket->SendData("pong");
    ASSERT_TRUE(WaitUntil([&] { return received == "pong"; }));

    Pool(1).socket->Close();
    ASSERT_TRUE(WaitUntil([&] { return closes == 1; }));
    EXPECT_EQ(out.State(), clsSocket::sckClosed);
}

TEST_F(QtSocketTest, ConnectToAClosedPortReturnsToClosedWithoutCloseEvent) {
    quint16 deadPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        deadPort = probe.serverPort();
    }
    QtSocket out(3);
    int closes = 0;
    out.OnClose = [&](int16_t) { ++closes; };
    out.SetRemoteHost("127.0.0.1");
    out.SetRemotePort(deadPort);
    out.Connect();
    ASSERT_TRUE(WaitUntil([&] { return out.State() == clsSocket::sckClosed && !out.LastError().empty(); }));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(closes, 0);
}

// The way a transfer socket takes its one connection: on the request it stops
// listening and accepts the request on itself.
TEST_F(QtSocketTest, ListenerAcceptsOnItselfAndStopsListening) {
    QtSocket transfer(0);
    transfer.OnConnectionRequest = [&](int16_t, clsSocket::RequestId request) {
        transfer.Close();
        transfer.Accept(request);
    };
    ASSERT_TRUE(transfer.Listen()) << transfer.LastError();
    const auto port = static_cast<quint16>(transfer.LocalPort());

    Client client(port);
    ASSERT_TRUE(WaitUntil([&] {
        return transfer.State() == clsSocket::sckConnected &&
               client.socket.state() == QAbstractSocket::ConnectedState;
    }));
    transfer.SendData("file");
    ASSERT_TRUE(WaitUntil([&] { return client.received == "file"; }));

    Client late(port);
    ASSERT_TRUE(WaitUntil([&] { return late.Closed(); }));
    EXPECT_EQ(late.socket.error(), QAbstractSocket::ConnectionRefusedError);
}

} // namespace
