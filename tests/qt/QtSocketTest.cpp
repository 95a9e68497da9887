#include "common/qt/EpollSocketFactory.h"
#include "common/qt/QtSocketFactory.h"

#include "qt/QtWait.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using kestrova::clsSocket;
using kestrova::clsSocketFactory;
using kestrova::test::WaitUntil;

namespace {

// Every byte value, over a megabyte.
std::string LargeBlock(std::size_t size = 1 << 20) {
    std::string block(size, '\0');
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

// More than the kernel can hold for a peer that does not read: the largest
// send buffer it grants a connection, and as much again for the receiving end.
std::size_t StallingSize() {
    std::size_t low = 0, initial = 0, max = 4 << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> max;
    return std::max<std::size_t>(16 << 20, 2 * max + (1 << 20));
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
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

// A bare non-blocking client that reads only when told to, so that it can
// play a peer that stops reading.
struct RawClient {
    int fd = -1;
    std::string received;
    bool ended = false;

    // receiveBuffer > 0 keeps the peer's receive window small.
    explicit RawClient(quint16 port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool Send(const std::string& data) {
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Takes what has arrived; true once the peer has ended the stream.
    bool Read() {
        char buffer[65536];
        while (!ended) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            else
                ended = true;
        }
        return ended;
    }
};

// One socket layer under test.
struct Layer {
    const char* name;
    std::function<std::unique_ptr<clsSocketFactory>()> make;
};

const Layer kQtLayer{"Qt", [] { return std::make_unique<kestrova::QtSocketFactory>(); }};
const Layer kEpollLayer{"Epoll", [] { return std::make_unique<kestrova::EpollSocketFactory>(); }};

void PrintTo(const Layer& layer, std::ostream* out) {
    *out << layer.name;
}

std::string LayerName(const ::testing::TestParamInfo<Layer>& info) {
    return info.param.name;
}

// A listener at index 0 and a pool from index 1 up that accepts as the relay
// does: into the first member not connected, else into a new one. Every test
// runs on each socket layer, so that the layers are shown to behave alike.
class SocketTest : public ::testing::TestWithParam<Layer> {
protected:
    struct Member {
        std::unique_ptr<clsSocket> socket;
        std::string received;
        int closes = 0;
        std::string receivedAtClose;
    };

    void SetUp() override {
        mFactory = GetParam().make();
        mListener = New(0);
        mListener->OnConnectionRequest = [this](int16_t index, clsSocket::RequestId request) {
            ++mRequests;
            if (index == 0 && mAccept) AcceptIntoPool(request);
        };
        ASSERT_TRUE(mListener->Listen()) << mListener->LastError();
        mPort = static_cast<quint16>(mListener->LocalPort());
        ASSERT_NE(mPort, 0);
    }

    std::unique_ptr<clsSocket> New(int16_t index) { return mFactory->NewSocket(index); }

    void AcceptIntoPool(clsSocket::RequestId request) {
        std::size_t i = 0;
        while (i < mPool.size() && mPool[i].socket && mPool[i].socket->State() == clsSocket::sckConnected)
            ++i;
        if (i == mPool.size()) mPool.push_back(Member{});
        Member& m = mPool[i];
        if (!m.socket) {
            m.socket = New(static_cast<int16_t>(i + 1));
            m.socket->OnDataArrival = [this](int16_t index, long) {
                Member& m = Pool(index);
                std::string chunk;
                m.socket->GetData(chunk);
                m.received += chunk;
            };
            m.socket->OnClose = [this](int16_t index) {
                Member& m = Pool(index);
                ++m.closes;
                ++mCloses;
                m.receivedAtClose = m.received;
            };
        }
        m.socket->Close();
        m.received.clear();
        m.closes = 0;
        m.socket->Accept(request);
    }

    Member& Pool(int16_t index) { return mPool.at(static_cast<std::size_t>(index - 1)); }

    bool PoolConnected(int16_t index) {
        return mPool.size() >= static_cast<std::size_t>(index) && Pool(index).socket &&
               Pool(index).socket->State() == clsSocket::sckConnected;
    }

    // A client connected to the listener and accepted by pool member `index`.
    std::unique_ptr<Client> ConnectClient(int16_t index) {
        auto client = std::make_unique<Client>(mPort);
        const bool up = WaitUntil([&] {
            return client->socket.state() == QAbstractSocket::ConnectedState && PoolConnected(index);
        });
        EXPECT_TRUE(up);
        return client;
    }

    std::unique_ptr<RawClient> ConnectRaw(int16_t index, int receiveBuffer = 0) {
        auto client = std::make_unique<RawClient>(mPort, receiveBuffer);
        EXPECT_TRUE(WaitUntil([&] { return PoolConnected(index); }));
        return client;
    }

    std::unique_ptr<clsSocketFactory> mFactory;
    std::unique_ptr<clsSocket> mListener;
    quint16 mPort = 0;
    bool mAccept = true;
    int mRequests = 0;
    int mCloses = 0;
    std::vector<Member> mPool;
};

INSTANTIATE_TEST_SUITE_P(Layers, SocketTest, ::testing::Values(kQtLayer, kEpollLayer), LayerName);

TEST_P(SocketTest, AcceptedConnectionCarriesEveryByteBothWays) {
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
    // Only what the network has not taken counts as pending.
    EXPECT_LT(m.socket->PendingBytes(), block.size());
    ASSERT_TRUE(WaitUntil([&] { return client->received.size() >= qsizetype(block.size()); }));
    EXPECT_TRUE(client->received == Bytes(block));
    EXPECT_EQ(m.socket->PendingBytes(), 0u);

    m.received.clear();
    client->socket.write(Bytes(block));
    ASSERT_TRUE(WaitUntil([&] { return m.received.size() >= block.size(); }));
    EXPECT_TRUE(m.received == block);
    EXPECT_EQ(m.closes, 0);
}

TEST_P(SocketTest, ManySmallSendsInOneTurnArriveIntactAndInOrder) {
    auto client = ConnectClient(1);
    Member& m = Pool(1);
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        m.socket->SendData(line);
        expected += line;
    }
    m.socket->SendData("");
    ASSERT_TRUE(WaitUntil([&] { return client->received.size() >= qsizetype(expected.size()); }));
    EXPECT_TRUE(client->received == Bytes(expected));
    EXPECT_EQ(m.socket->PendingBytes(), 0u);
}

TEST_P(SocketTest, PeerThatStopsReadingMakesPendingGrowUntilItResumes) {
    auto client = ConnectRaw(1, 64 * 1024);
    Member& m = Pool(1);
    const std::string block = LargeBlock(StallingSize());
    m.socket->SendData(block);
    ASSERT_NO_FATAL_FAILURE(Barrier());
    const std::size_t stalled = m.socket->PendingBytes();
    EXPECT_GT(stalled, 0u);
    EXPECT_LT(stalled, block.size()) << "nothing was written at all";

    // The kernel is full: more data stays with us.
    const std::string more = LargeBlock(1 << 20);
    m.socket->SendData(more);
    EXPECT_GT(m.socket->PendingBytes(), stalled);

    ASSERT_TRUE(WaitUntil([&] {
        client->Read();
        return client->received.size() >= block.size() + more.size();
    }));
    EXPECT_TRUE(client->received == block + more);
    EXPECT_EQ(m.socket->PendingBytes(), 0u);
    EXPECT_EQ(m.socket->State(), clsSocket::sckConnected);
}

TEST_P(SocketTest, ClosingFromOurSideFlushesRaisesNoCloseAndFreesTheSocket) {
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

// The kernel holds only part of the data when the socket is closed: the rest
// must still reach a peer that reads slowly, followed by the end of stream.
TEST_P(SocketTest, ClosingWithDataTheKernelCannotHoldDeliversItAll) {
    auto client = ConnectRaw(1, 64 * 1024);
    Member& m = Pool(1);
    const std::string block = LargeBlock(StallingSize());
    m.socket->SendData(block);
    ASSERT_NO_FATAL_FAILURE(Barrier());
    ASSERT_GT(m.socket->PendingBytes(), 0u);
    m.socket->Close();
    EXPECT_EQ(m.socket->State(), clsSocket::sckClosed);
    EXPECT_EQ(m.socket->PendingBytes(), 0u);

    ASSERT_TRUE(WaitUntil([&] { return client->Read(); }));
    EXPECT_EQ(client->received.size(), block.size());
    EXPECT_TRUE(client->received == block);
    EXPECT_EQ(m.closes, 0);
}

TEST_P(SocketTest, AbortEndsAtOnceDiscardingUnsentDataWithoutCloseEvent) {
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

TEST_P(SocketTest, PeerEndingTheConnectionRaisesCloseOnce) {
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

// A handler may end its own socket, by closing or destroying it, from either
// event; nothing may be raised afterwards and no freed memory be touched.
TEST_P(SocketTest, HandlerMayCloseOrDestroyItsOwnSocket) {
    enum class Action { Close, Destroy };
    struct Case {
        const char* name;
        bool inClose; // in the close event, else in the data arrival
        Action action;
    };
    const Case cases[] = {
        {"close in data arrival", false, Action::Close},
        {"destroy in data arrival", false, Action::Destroy},
        {"close in close event", true, Action::Close},
        {"destroy in close event", true, Action::Destroy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<clsSocket> own;
        int arrivals = 0;
        int closes = 0;
        auto end = [&] {
            if (c.action == Action::Close)
                own->Close();
            else
                own.reset();
        };
        mListener->OnConnectionRequest = [&](int16_t, clsSocket::RequestId request) {
            own = New(7);
            own->OnDataArrival = [&](int16_t, long) {
                ++arrivals;
                std::string data;
                own->GetData(data);
                if (c.inClose) return;
                own->SendData("bye");
                end();
            };
            own->OnClose = [&](int16_t) {
                ++closes;
                if (c.inClose) end();
            };
            own->Accept(request);
        };
        RawClient client(mPort);
        ASSERT_TRUE(WaitUntil([&] { return own && own->State() == clsSocket::sckConnected; }));
        ASSERT_TRUE(client.Send("hi"));
        if (c.inClose) {
            client.Close();
            ASSERT_TRUE(WaitUntil([&] { return closes == 1; }));
        } else {
            // What the handler sent before ending its socket still arrives.
            ASSERT_TRUE(WaitUntil([&] { return client.Read(); }));
            EXPECT_EQ(client.received, "bye");
            // Our end is gone: whatever the peer still sends raises nothing.
            client.Send("late");
        }
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(arrivals, 1);
        EXPECT_EQ(closes, c.inClose ? 1 : 0);
        if (own) {
            EXPECT_EQ(own->State(), clsSocket::sckClosed);
        }
    }
}

TEST_P(SocketTest, ManyConnectionsAtOnceAreAcceptedAndClosedWithoutDescriptorLeaks) {
    constexpr int kConnections = 500;
    // Both ends live in this process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4 * kConnections && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kConnections);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const std::size_t before = OpenDescriptors();

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i)
        clients.push_back(std::make_unique<RawClient>(mPort));
    ASSERT_TRUE(WaitUntil([&] {
        int connected = 0;
        for (int16_t i = 1; i <= kConnections; ++i)
            connected += PoolConnected(i) ? 1 : 0;
        return connected == kConnections;
    }));
    EXPECT_EQ(mRequests, kConnections);

    // Which member took which client is not known: the first half of the
    // clients end their side, then the members still connected are closed
    // from ours, and their clients see the end.
    for (int i = 0; i < kConnections / 2; ++i)
        clients[i]->Close();
    ASSERT_TRUE(WaitUntil([&] { return mCloses == kConnections / 2; }));
    for (Member& m : mPool) {
        if (m.socket->State() == clsSocket::sckConnected) m.socket->Close();
    }
    ASSERT_TRUE(WaitUntil([&] {
        bool all = true;
        for (int i = kConnections / 2; i < kConnections; ++i)
            all = clients[i]->Read() && all;
        return all;
    }));
    clients.clear();

    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() << " descriptors open, " << before << " before";
    EXPECT_EQ(mCloses, kConnections / 2);
}

TEST_P(SocketTest, ListenOnAPortInUseFailsWithAReason) {
    auto second = New(0);
    second->SetLocalPort(mPort);
    EXPECT_FALSE(second->Listen());
    EXPECT_FALSE(second->LastError().empty());
    EXPECT_EQ(second->State(), clsSocket::sckClosed);

    // An out-of-range port is refused rather than cut to 16 bits.
    second->SetLocalPort(65536 + mPort);
    EXPECT_FALSE(second->Listen());
    EXPECT_FALSE(second->LastError().empty());
}

TEST_P(SocketTest, RequestNobodyAcceptsIsClosed) {
    mAccept = false;
    Client client(mPort);
    ASSERT_TRUE(WaitUntil([&] { return mRequests == 1 && client.Closed(); }));
    EXPECT_TRUE(mPool.empty());
}

TEST_P(SocketTest, ListenerDestroyedInsideItsOwnRequestClosesTheRequest) {
    mListener->OnConnectionRequest = [this](int16_t, clsSocket::RequestId) { mListener.reset(); };
    Client client(mPort);
    ASSERT_TRUE(WaitUntil([&] { return !mListener && client.Closed(); }));
}

TEST_P(SocketTest, AcceptTakesOnlyAnOfferedRequest) {
    auto client = ConnectClient(1);
    // A live descriptor that was never offered must not be taken over.
    auto stray = New(5);
    stray->Accept(client->socket.socketDescriptor());
    EXPECT_EQ(stray->State(), clsSocket::sckClosed);
    EXPECT_FALSE(stray->LastError().empty());

    client->socket.write("still mine");
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).received == "still mine"; }));
}

TEST_P(SocketTest, DestroyedSocketRaisesNothingAndClosesItsConnection) {
    auto client = ConnectClient(1);
    Pool(1).socket->SendData("last");
    // The pool's handlers dereference the member: any late event would crash.
    Pool(1).socket.reset();
    client->socket.write("late data");
    ASSERT_TRUE(WaitUntil([&] { return client->Closed(); }));
    EXPECT_EQ(client->received, "last");
    ASSERT_NO_FATAL_FAILURE(Barrier());
}

TEST_P(SocketTest, ConnectReachesConnectedAndExchangesData) {
    auto out = New(3);
    std::string received;
    int closes = 0;
    out->OnDataArrival = [&](int16_t index, long) {
        EXPECT_EQ(index, 3);
        std::string chunk;
        out->GetData(chunk);
        received += chunk;
    };
    out->OnClose = [&](int16_t) { ++closes; };
    out->SetRemoteHost("127.0.0.1");
    out->SetRemotePort(mPort);
    out->Connect();
    // Data given while connecting leaves once connected.
    out->SendData("early ");
    ASSERT_TRUE(WaitUntil([&] { return out->State() == clsSocket::sckConnected && !mPool.empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).socket->State() == clsSocket::sckConnected; }));
    EXPECT_EQ(out->RemoteHostIP(), "127.0.0.1");
    EXPECT_NE(out->LocalPort(), 0);
    EXPECT_EQ(QHostAddress(QString::fromStdString(out->LocalIP())).protocol(), QAbstractSocket::IPv4Protocol);

    out->SendData("ping");
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).received == "early ping"; }));
    Pool(1).socket->SendData("pong");
    ASSERT_TRUE(WaitUntil([&] { return received == "pong"; }));

    Pool(1).socket->Close();
    ASSERT_TRUE(WaitUntil([&] { return closes == 1; }));
    EXPECT_EQ(out->State(), clsSocket::sckClosed);
}

TEST_P(SocketTest, ConnectByNameReachesConnected) {
    auto out = New(3);
    out->SetRemoteHost("localhost");
    out->SetRemotePort(mPort);
    out->Connect();
    ASSERT_TRUE(WaitUntil([&] { return out->State() == clsSocket::sckConnected && PoolConnected(1); }))
        << out->LastError();
    out->SendData("by name");
    ASSERT_TRUE(WaitUntil([&] { return Pool(1).received == "by name"; }));
}

TEST_P(SocketTest, ConnectToAClosedPortReturnsToClosedWithoutCloseEvent) {
    quint16 deadPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        deadPort = probe.serverPort();
    }
    auto out = New(3);
    int closes = 0;
    out->OnClose = [&](int16_t) { ++closes; };
    out->SetRemoteHost("127.0.0.1");
    out->SetRemotePort(deadPort);
    out->Connect();
    ASSERT_TRUE(WaitUntil([&] { return out->State() == clsSocket::sckClosed && !out->LastError().empty(); }));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(closes, 0);
}

// The way a transfer socket takes its one connection: on the request it stops
// listening and accepts the request on itself.
TEST_P(SocketTest, ListenerAcceptsOnItselfAndStopsListening) {
    auto transfer = New(0);
    transfer->OnConnectionRequest = [&](int16_t, clsSocket::RequestId request) {
        transfer->Close();
        transfer->Accept(request);
    };
    ASSERT_TRUE(transfer->Listen()) << transfer->LastError();
    const auto port = static_cast<quint16>(transfer->LocalPort());

    Client client(port);
    ASSERT_TRUE(WaitUntil([&] {
        return transfer->State() == clsSocket::sckConnected &&
               client.socket.state() == QAbstractSocket::ConnectedState;
    }));
    transfer->SendData("file");
    ASSERT_TRUE(WaitUntil([&] { return client.received == "file"; }));

    Client late(port);
    ASSERT_TRUE(WaitUntil([&] { return late.Closed(); }));
    EXPECT_EQ(late.socket.error(), QAbstractSocket::ConnectionRefusedError);
}

// What the epoll layer does beyond the Qt one.
class EpollSocketTest : public SocketTest {};

INSTANTIATE_TEST_SUITE_P(Layers, EpollSocketTest, ::testing::Values(kEpollLayer), LayerName);

// A handler that pumps events lets every other connection's events run, while
// its own connection's events wait and are raised once it returns: the data
// that arrived meanwhile, or the peer's end after that data.
TEST_P(EpollSocketTest, EventsOfAConnectionWaitForItsOwnHandler) {
    struct Case {
        const char* name;
        bool peerEnds;
    };
    for (const Case& c : {Case{"more data", false}, Case{"more data, then the peer ends", true}}) {
        SCOPED_TRACE(c.name);
        mPool.clear();
        mCloses = 0;
        auto a = ConnectRaw(1);
        auto b = ConnectRaw(2);
        Member& first = Pool(1);
        int depth = 0;
        int maxDepth = 0;
        int arrivals = 0;
        first.socket->OnDataArrival = [&](int16_t, long) {
            ++arrivals;
            maxDepth = std::max(maxDepth, ++depth);
            std::string chunk;
            first.socket->GetData(chunk);
            first.received += chunk;
            if (arrivals == 1) {
                EXPECT_TRUE(a->Send("a2"));
                if (c.peerEnds) a->Close();
                EXPECT_TRUE(b->Send("b"));
                EXPECT_TRUE(WaitUntil([&] { return Pool(2).received == "b"; }));
                ASSERT_NO_FATAL_FAILURE(Barrier());
                EXPECT_EQ(first.received, "a1");
                EXPECT_EQ(first.closes, 0);
            }
            --depth;
        };
        ASSERT_TRUE(a->Send("a1"));
        ASSERT_TRUE(
            WaitUntil([&] { return first.received == "a1a2" && (!c.peerEnds || first.closes == 1); }));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(maxDepth, 1);
        EXPECT_EQ(arrivals, 2);
        EXPECT_EQ(first.closes, c.peerEnds ? 1 : 0);
        EXPECT_EQ(first.receivedAtClose, c.peerEnds ? "a1a2" : "");
    }
}

} // namespace
