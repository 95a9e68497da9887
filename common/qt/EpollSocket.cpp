#include "common/qt/EpollSocket.h"

#include "common/qt/ConnectionTuning.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

// A burst of connection requests must not be stretched by the kernel's SYN
// retries (the kernel caps this at its own maximum).
constexpr int kListenBacklog = 4096;
// Connections taken from a listener per event, so one listener cannot hold the
// loop while a flood of requests lasts.
constexpr int kAcceptsPerEvent = 64;
// Bytes read from one connection per event, for fairness between connections.
constexpr std::size_t kReadBytesPerEvent = 256 * 1024;
// Above this much data held back for the end of the round, PendingBytes
// writes it out first.
constexpr std::size_t kFlushThreshold = 64 * 1024;
// Written bytes are cut from the front of the output only past this size, so a
// long backlog is not moved for every partial write.
constexpr std::size_t kCompactBytes = 64 * 1024;

constexpr char kNoSuchRequest[] = "No such connection request";
constexpr char kInvalidPort[] = "Invalid port";
constexpr char kHostNotFound[] = "Host not found";
constexpr char kLoopbackIP[] = "127.0.0.1";

// States reported while in between closed and connected.
constexpr int16_t sckListening = 2;
constexpr int16_t sckConnecting = 6;

bool ValidPort(int32_t port) {
    return port >= 0 && port <= 65535;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

socklen_t AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Dotted text of an address; IPv4 peers of a dual-stack listener arrive as
// IPv4-mapped IPv6 addresses and are shown as plain IPv4.
std::string DottedAddress(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

int SetOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

// A listening descriptor on the any-address of `family`, or -1 with errno set.
int OpenListener(int family, uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    if (family == AF_INET6) {
        // Dual stack: IPv4 peers arrive as IPv4-mapped addresses.
        SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
    }
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Unread bytes in the kernel's receive queue: closing over them would reset
// the connection and could destroy data the peer has not read yet.
int UnreadBytes(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

} // namespace

// The addresses of an outgoing connection, tried in turn.
struct EpollSocket::ConnectAttempt {
    std::vector<sockaddr_storage> addresses;
    std::size_t next = 0;
};

EpollSocket::EpollSocket(int16_t index) : EpollSocket(index, EpollLoop::Instance()) {}

EpollSocket::EpollSocket(int16_t index, std::shared_ptr<EpollLoop> loop)
    : clsSocket(index), mLoop(std::move(loop)) {}

EpollSocket::~EpollSocket() {
    Close();
    for (Frame* frame = mFrames; frame; frame = frame->previous)
        frame->destroyed = true;
}

int32_t EpollSocket::LocalPort() const {
    if (mFd >= 0) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            const uint16_t port = address.ss_family == AF_INET6
                                      ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
            if (port != 0) return port;
        }
    }
    return clsSocket::LocalPort();
}

std::string EpollSocket::LocalIP() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return kLoopbackIP;
    std::string found = kLoopbackIP;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in));
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if ((ntohl(v4.sin_addr.s_addr) >> 24) == 127) continue;
        found = DottedAddress(address);
        break;
    }
    ::freeifaddrs(list);
    return found;
}

void EpollSocket::Close() {
    // A connection with data still to write, or with unread data that closing
    // would answer with a reset, is handed to the loop to end gracefully.
    if (mFd >= 0 && mState == sckConnected && !mWriteFailed &&
        (mSent < mOut.size() || UnreadBytes(mFd) > 0)) {
        std::string out;
        out.swap(mOut);
        mLoop->Linger(mFd, mRef, std::move(out), mSent);
        mFd = -1;
        mRef = {};
    }
    Reset();
}

void EpollSocket::Abort() {
    if (mFd >= 0 && mState == sckConnected) {
        const linger hard{1, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Reset();
}

bool EpollSocket::Listen() {
    Close();
    mLastError.clear();
    const int32_t port = clsSocket::LocalPort();
    if (!ValidPort(port)) {
        mLastError = kInvalidPort;
        return false;
    }
    if (!mLoop->Failure().empty()) {
        mLastError = mLoop->Failure();
        return false;
    }
    int fd = OpenListener(AF_INET6, static_cast<uint16_t>(port));
    // No IPv6 on this machine: IPv4 only.
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL))
        fd = OpenListener(AF_INET, static_cast<uint16_t>(port));
    if (fd < 0) {
        mLastError = ErrorText(errno);
        return false;
    }
    if (!Adopt(fd, EPOLLIN)) return false;
    mState = sckListening;
    return true;
}

void EpollSocket::Connect() {
    Close();
    mLastError.clear();
    mRemoteIP.clear();
    if (!ValidPort(RemotePort())) {
        mLastError = kInvalidPort;
        return;
    }
    if (!mLoop->Failure().empty()) {
        mLastError = mLoop->Failure();
        return;
    }
    if (RemoteHost().empty()) {
        mLastError = kHostNotFound;
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string port = std::to_string(RemotePort());
    addrinfo* found = nullptr;
    // A numeric address never waits for a name server; a name does (briefly).
    int rc = ::getaddrinfo(RemoteHost().c_str(), port.c_str(), &hints, &found);
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(RemoteHost().c_str(), port.c_str(), &hints, &found);
    }
    if (rc != 0) {
        mLastError = rc == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(rc);
        return;
    }
    mConnect = std::make_unique<ConnectAttempt>();
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        mConnect->addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (mConnect->addresses.empty()) {
        mConnect.reset();
        mLastError = kHostNotFound;
        return;
    }
    TryNextAddress();
}

void EpollSocket::Accept(RequestId request) {
    Close();
    mLastError.clear();
    sockaddr_storage peer{};
    // Only a request being offered right now may be taken, never any other descriptor.
    if (request < 0 || request > INT_MAX || !mLoop->TakeOffer(static_cast<int>(request), &peer)) {
        mLastError = kNoSuchRequest;
        return;
    }
    const int fd = static_cast<int>(request);
    TuneChatConnection(fd);
    if (!Adopt(fd, EPOLLIN)) return;
    mRemoteIP = DottedAddress(peer);
    mState = sckConnected;
}

void EpollSocket::SendData(const std::string& data) {
    if (data.empty() || mFd < 0 || mWriteFailed) return;
    if (mState != sckConnected && mState != sckConnecting) return;
    mOut.append(data);
    // While the kernel is full the output event resumes writing; while
    // connecting, the connection's completion does.
    if (mState == sckConnected && !mWantOutput && !mDirty) {
        mDirty = true;
        mLoop->MarkDirty(mRef);
    }
}

void EpollSocket::GetData(std::string& data) {
    data.clear();
    data.swap(mIn);
    // Idle connections hold no buffer.
    std::string().swap(mIn);
}

std::size_t EpollSocket::PendingBytes() const {
    // Output waits for the end of the round. Past a threshold, hand the network
    // what it takes now, so that only data the peer has not taken counts; not
    // while the kernel is known to be full (the output event resumes then).
    if (mOut.size() - mSent > kFlushThreshold && mState == sckConnected && !mWantOutput)
        const_cast<EpollSocket*>(this)->WriteOutput();
    return mOut.size() - mSent;
}

template <typename Handler, typename... Args> bool EpollSocket::Raise(const Handler& handler, Args... args) {
    if (!handler) return true;
    // The handler may replace its own function object or destroy the socket.
    const Handler call = handler;
    Frame frame{mFrames, false};
    mFrames = &frame;
    call(args...);
    if (frame.destroyed) return false;
    mFrames = frame.previous;
    return true;
}

void EpollSocket::Events(uint32_t events) {
    switch (mState) {
    case sckListening:
        ListenerReady();
        break;
    case sckConnecting:
        ConnectFinished(events);
        break;
    default:
        ConnectionReady(events);
        break;
    }
}

void EpollSocket::ListenerReady() {
    EpollLoop& loop = *mLoop; // kept alive by the dispatch even if this socket goes
    const int listenFd = mFd;
    const uint32_t connection = mConnection;
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) loop.ShedConnection(listenFd);
            return;
        }
        loop.AddOffer(fd, peer);
        const bool alive = Raise(OnConnectionRequest, Index(), static_cast<RequestId>(fd));
        // A request nobody accepted during its event is refused.
        if (loop.TakeOffer(fd, nullptr)) ::close(fd);
        if (!alive || mConnection != connection) return;
    }
}

void EpollSocket::TryNextAddress() {
    while (mConnect && mConnect->next < mConnect->addresses.size()) {
        const sockaddr_storage& address = mConnect->addresses[mConnect->next++];
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            mLastError = ErrorText(errno);
            continue;
        }
        TuneChatConnection(fd);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), AddressLength(address));
        // Even an immediate success is completed by the output event, on one path.
        if (rc == 0 || errno == EINPROGRESS || errno == EINTR) {
            mWantOutput = true;
            if (!Adopt(fd, EPOLLIN | EPOLLOUT)) {
                mWantOutput = false;
                continue;
            }
            mState = sckConnecting;
            return;
        }
        mLastError = ErrorText(errno);
        ::close(fd);
    }
    mConnect.reset();
    mState = sckClosed;
}

void EpollSocket::ConnectFinished(uint32_t events) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0 && !(events & EPOLLOUT)) {
        if (!(events & (EPOLLERR | EPOLLHUP))) return;
        error = ECONNREFUSED;
    }
    if (error != 0) {
        // No event: the caller sees the state fall back to closed.
        mLastError = ErrorText(error);
        CloseDescriptor();
        TryNextAddress();
        return;
    }
    mRemoteIP = DottedAddress(mConnect->addresses[mConnect->next - 1]);
    mConnect.reset();
    mState = sckConnected;
    // Data given while connecting leaves now.
    WriteOutput();
}

bool EpollSocket::Adopt(int fd, uint32_t events) {
    mRef = mLoop->Acquire(this, EpollLoop::Kind::Socket);
    if (!mLoop->Register(fd, mRef, events)) {
        mLastError = ErrorText(errno);
        mLoop->Release(mRef);
        mRef = {};
        ::close(fd);
        return false;
    }
    mFd = fd;
    return true;
}

void EpollSocket::ConnectionReady(uint32_t events) {
    if ((events & EPOLLOUT) && mWantOutput) WriteOutput();
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadInput();
    RaiseDue();
}

void EpollSocket::ReadInput() {
    if (!mCloseDue) {
        char* scratch = mLoop->Scratch();
        std::size_t total = 0;
        while (total < kReadBytesPerEvent) {
            const ssize_t n = ::recv(mFd, scratch, EpollLoop::kScratchBytes, 0);
            if (n > 0) {
                mIn.append(scratch, static_cast<std::size_t>(n));
                total += static_cast<std::size_t>(n);
                // A short read emptied the queue: spare the call that would say so.
                if (static_cast<std::size_t>(n) < EpollLoop::kScratchBytes) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // End of stream, reset or failure: the peer is gone.
            mCloseDue = true;
            break;
        }
        if (total > 0) mDataDue = true;
    }
    // Inside this connection's own handler the end is raised when the handler
    // returns; the descriptor goes now so the loop stops reporting it.
    if (mCloseDue && mRaising) DropDescriptor();
}

void EpollSocket::WriteOutput() {
    mDirty = false;
    if (mFd < 0 || mState != sckConnected || mWriteFailed) return;
    while (mSent < mOut.size()) {
        const ssize_t n = ::send(mFd, mOut.data() + mSent, mOut.size() - mSent, MSG_NOSIGNAL);
        if (n > 0) {
            mSent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (mSent >= kCompactBytes && mSent * 2 >= mOut.size()) {
                mOut.erase(0, mSent);
                mSent = 0;
            }
            WantOutput(true);
            return;
        }
        // The connection is broken; the reading side reports its end.
        mWriteFailed = true;
        break;
    }
    mOut.clear();
    mSent = 0;
    mWriteEpoch = mLoop->mEpoch;
    if (!mRetained && mOut.capacity() > 0) {
        mRetained = true;
        mLoop->Retain(mRef);
    }
    WantOutput(false);
}

void EpollSocket::WantOutput(bool want) {
    if (want == mWantOutput || mFd < 0) return;
    mWantOutput = want;
    mLoop->Modify(mFd, mRef, EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u));
}

void EpollSocket::RaiseDue() {
    // An event of this connection inside its own handler waits for the handler.
    if (mRaising) return;
    mRaising = true;
    const uint32_t connection = mConnection;
    while (mConnection == connection) {
        if (mDataDue) {
            mDataDue = false;
            if (!Raise(OnDataArrival, Index(), static_cast<long>(mIn.size()))) return;
            continue;
        }
        if (mCloseDue) {
            mCloseDue = false;
            mRaising = false;
            DropDescriptor();
            Raise(OnClose, Index());
            return;
        }
        break;
    }
    // A handler that closed or reused the socket has reset this already.
    if (mConnection == connection) mRaising = false;
}

void EpollSocket::CloseDescriptor() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (mRef.stamp != 0) {
        mLoop->Release(mRef);
        mRef = {};
    }
    mWantOutput = false;
}

void EpollSocket::DropDescriptor() {
    CloseDescriptor();
    if (mRetained) mLoop->mReleasedBytes += mOut.capacity();
    std::string().swap(mOut);
    mSent = 0;
    mDirty = false;
    mRetained = false;
    mWriteFailed = false;
    mState = sckClosed;
}

void EpollSocket::Reset() {
    DropDescriptor();
    ++mConnection;
    mRaising = false;
    mDataDue = false;
    mCloseDue = false;
    std::string().swap(mIn);
    mConnect.reset();
}

} // namespace kestrova
