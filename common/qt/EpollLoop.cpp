#include "common/qt/EpollLoop.h"

#include "common/qt/EpollSocket.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrova {

namespace {

// Ready descriptors taken from the kernel at a time, and at most per activation,
// so that timers and window events get their turn under load.
constexpr int kBatchEvents = 256;
constexpr int kMaxEventsPerActivation = 4 * kBatchEvents;
// How long a connection closed from our side may take to write out its data
// and to see the peer end too.
constexpr auto kLingerTime = std::chrono::seconds(10);
constexpr int kLingerCheckMs = 1000;
// A busy connection keeps its emptied output buffer; one that wrote nothing
// for a whole period of this length gives it back.
constexpr int kRetainMs = 50;
constexpr std::size_t kTrimBytes = 4 * 1024 * 1024;
// Bytes read and discarded per event from a lingering connection.
constexpr std::size_t kDiscardBytesPerEvent = 4 * EpollLoop::kScratchBytes;

constexpr char kNullDevice[] = "/dev/null";

} // namespace

std::shared_ptr<EpollLoop> EpollLoop::Instance() {
    thread_local std::weak_ptr<EpollLoop> current;
    std::shared_ptr<EpollLoop> loop = current.lock();
    if (!loop) {
        loop = std::make_shared<EpollLoop>();
        current = loop;
    }
    return loop;
}

EpollLoop::EpollLoop() {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0) {
        mFailure = std::strerror(errno);
        return;
    }
    mSpareFd = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
    mScratch.reset(new char[kScratchBytes]);

    mNotifier = new QSocketNotifier(mEpoll, QSocketNotifier::Read);
    QObject::connect(mNotifier, &QSocketNotifier::activated, mNotifier, [this] { Activated(); });

    mFlushTimer = new QTimer;
    mFlushTimer->setSingleShot(true);
    mFlushTimer->setInterval(0);
    QObject::connect(mFlushTimer, &QTimer::timeout, mFlushTimer, [this] {
        const auto keep = shared_from_this();
        FlushDirty();
    });

    mSweepTimer = new QTimer;
    mSweepTimer->setSingleShot(true);
    mSweepTimer->setInterval(kRetainMs);
    QObject::connect(mSweepTimer, &QTimer::timeout, mSweepTimer, [this] {
        const auto keep = shared_from_this();
        SweepRetained();
    });

    mLingerTimer = new QTimer;
    mLingerTimer->setInterval(kLingerCheckMs);
    QObject::connect(mLingerTimer, &QTimer::timeout, mLingerTimer, [this] {
        const auto keep = shared_from_this();
        ExpireLingering();
    });
}

EpollLoop::~EpollLoop() {
    for (Lingering* l : mLingering) {
        ::close(l->fd);
        delete l;
    }
    for (const Offer& offer : mOffers)
        ::close(offer.fd);
    // The loop may end inside a call from one of these objects: let Qt delete
    // them once that call has returned.
    if (mNotifier) {
        mNotifier->setEnabled(false);
        mNotifier->deleteLater();
    }
    for (QTimer* timer : {mFlushTimer, mSweepTimer, mLingerTimer}) {
        if (!timer) continue;
        timer->stop();
        timer->deleteLater();
    }
    if (mSpareFd >= 0) ::close(mSpareFd);
    if (mEpoll >= 0) ::close(mEpoll);
}

EpollLoop::Ref EpollLoop::Acquire(void* target, Kind kind) {
    uint32_t slot = 0;
    if (!mFreeSlots.empty()) {
        slot = mFreeSlots.back();
        mFreeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(mSlots.size());
        mSlots.emplace_back();
    }
    Slot& s = mSlots[slot];
    s.target = target;
    s.kind = kind;
    return Ref{slot, s.stamp};
}

void EpollLoop::Release(Ref ref) {
    if (ref.slot >= mSlots.size() || mSlots[ref.slot].stamp != ref.stamp) return;
    Slot& s = mSlots[ref.slot];
    s.target = nullptr;
    s.kind = Kind::Free;
    // Stamp 0 never names a registration.
    if (++s.stamp == 0) s.stamp = 1;
    mFreeSlots.push_back(ref.slot);
}

void* EpollLoop::Lookup(Ref ref, Kind kind) const {
    if (ref.slot >= mSlots.size()) return nullptr;
    const Slot& s = mSlots[ref.slot];
    return s.stamp == ref.stamp && s.kind == kind ? s.target : nullptr;
}

bool EpollLoop::Register(int fd, Ref ref, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = Pack(ref);
    return ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EpollLoop::Modify(int fd, Ref ref, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = Pack(ref);
    return ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EpollLoop::MarkDirty(Ref ref) {
    mDirty.push_back(ref);
    // Data given outside a dispatch round, or inside a handler that pumps the
    // event loop, still leaves on the next turn.
    if (!mFlushTimer->isActive()) mFlushTimer->start();
}

void EpollLoop::FlushDirty() {
    // Writing raises no event, so the list does not change while it is walked.
    for (const Ref ref : mDirty) {
        if (auto* socket = static_cast<EpollSocket*>(Lookup(ref, Kind::Socket))) socket->WriteOutput();
    }
    mDirty.clear();
    if (mFlushTimer->isActive()) mFlushTimer->stop();
}

void EpollLoop::Retain(Ref ref) {
    mRetained.push_back(ref);
    if (!mSweepTimer->isActive()) mSweepTimer->start();
}

void EpollLoop::SweepRetained() {
    // Buffers of connections that wrote nothing since the last sweep go back,
    // so idle connections hold none; busy ones keep theirs, which spares an
    // allocation per write.
    std::size_t kept = 0;
    for (const Ref ref : mRetained) {
        auto* socket = static_cast<EpollSocket*>(Lookup(ref, Kind::Socket));
        if (!socket || !socket->mRetained || socket->mRef.stamp != ref.stamp) continue;
        if (socket->mWriteEpoch != mEpoch && socket->mOut.empty()) {
            mReleasedBytes += socket->mOut.capacity();
            std::string().swap(socket->mOut);
            socket->mRetained = false;
            continue;
        }
        mRetained[kept++] = ref;
    }
    mRetained.resize(kept);
    ++mEpoch;
    if (!mRetained.empty()) mSweepTimer->start();
#ifdef __GLIBC__
    // Buffers released over time leave free pages scattered through the heap;
    // hand them back to the system once enough have gone.
    if (mReleasedBytes >= kTrimBytes || (mRetained.empty() && mReleasedBytes > 0)) {
        ::malloc_trim(0);
        mReleasedBytes = 0;
    }
#endif
}

void EpollLoop::AddOffer(int fd, const sockaddr_storage& peer) {
    mOffers.push_back(Offer{fd, peer});
}

bool EpollLoop::TakeOffer(int fd, sockaddr_storage* peer) {
    for (std::size_t i = 0; i < mOffers.size(); ++i) {
        if (mOffers[i].fd != fd) continue;
        if (peer) *peer = mOffers[i].peer;
        mOffers[i] = mOffers.back();
        mOffers.pop_back();
        return true;
    }
    return false;
}

void EpollLoop::ShedConnection(int listenFd) {
    if (mSpareFd < 0) return;
    ::close(mSpareFd);
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    mSpareFd = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
}

void EpollLoop::Linger(int fd, Ref ref, std::string out, std::size_t sent) {
    auto* l = new Lingering;
    l->fd = fd;
    l->out = std::move(out);
    l->sent = sent;
    l->deadline = std::chrono::steady_clock::now() + kLingerTime;
    l->ref = Acquire(l, Kind::Lingering);
    l->position = mLingering.size();
    mLingering.push_back(l);
    if (mLingering.size() == 1) {
        mSelf = shared_from_this();
        mLingerTimer->start();
    }
    // The descriptor's registration now names the lingering entry; the
    // socket's own slot is released by the socket.
    Release(ref);
    if (!Modify(fd, l->ref, EPOLLIN | EPOLLOUT)) {
        EndLingering(*l);
        return;
    }
    l->interest = EPOLLIN | EPOLLOUT;
    LingerWrite(*l);
}

void EpollLoop::LingerWrite(Lingering& l) {
    while (l.sent < l.out.size()) {
        const ssize_t n = ::send(l.fd, l.out.data() + l.sent, l.out.size() - l.sent, MSG_NOSIGNAL);
        if (n > 0) {
            l.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            EndLingering(l);
            return;
        }
    }
    const bool drained = l.sent >= l.out.size();
    if (drained) {
        std::string().swap(l.out);
        l.sent = 0;
        if (!l.shutDown) {
            ::shutdown(l.fd, SHUT_WR);
            l.shutDown = true;
        }
        if (l.peerEnded) {
            EndLingering(l);
            return;
        }
    }
    // After the peer's end the descriptor stays readable: stop asking.
    const uint32_t interest = (l.peerEnded ? 0u : uint32_t(EPOLLIN)) | (drained ? 0u : uint32_t(EPOLLOUT));
    if (interest != l.interest) {
        l.interest = interest;
        Modify(l.fd, l.ref, interest);
    }
}

void EpollLoop::LingerEvents(Lingering& l, uint32_t events) {
    if (!l.peerEnded && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        std::size_t total = 0;
        while (total < kDiscardBytesPerEvent) {
            const ssize_t n = ::recv(l.fd, mScratch.get(), kScratchBytes, 0);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) {
                // Reset or failed: nothing more can be delivered.
                EndLingering(l);
                return;
            }
            l.peerEnded = true;
            break;
        }
    }
    // Writing also ends the entry when the connection has failed.
    LingerWrite(l);
}

void EpollLoop::EndLingering(Lingering& l) {
    ::close(l.fd);
    Release(l.ref);
    Lingering* last = mLingering.back();
    mLingering[l.position] = last;
    last->position = l.position;
    mLingering.pop_back();
    delete &l;
    if (mLingering.empty()) {
        mLingerTimer->stop();
        // Every caller holds the loop by other means, so this never ends it
        // under the caller's feet.
        mSelf.reset();
    }
}

void EpollLoop::ExpireLingering() {
    const auto now = std::chrono::steady_clock::now();
    // Backwards, as ending an entry moves the last one into its place.
    for (std::size_t i = mLingering.size(); i-- > 0;) {
        if (i < mLingering.size() && mLingering[i]->deadline <= now) EndLingering(*mLingering[i]);
    }
}

void EpollLoop::Activated() {
    // A handler may drop the last socket holding the loop.
    const auto keep = shared_from_this();
    epoll_event events[kBatchEvents];
    int handled = 0;
    while (handled < kMaxEventsPerActivation) {
        const int n = ::epoll_wait(mEpoll, events, kBatchEvents, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (int i = 0; i < n; ++i)
            Dispatch(events[i]);
        FlushDirty();
        handled += n;
        if (n < kBatchEvents) break;
    }
}

void EpollLoop::Dispatch(const epoll_event& event) {
    const Ref ref{static_cast<uint32_t>(event.data.u64), static_cast<uint32_t>(event.data.u64 >> 32)};
    if (ref.slot >= mSlots.size()) return;
    const Slot& s = mSlots[ref.slot];
    // A stale stamp: the connection ended earlier in this batch.
    if (s.stamp != ref.stamp) return;
    switch (s.kind) {
    case Kind::Socket:
        static_cast<EpollSocket*>(s.target)->Events(event.events);
        break;
    case Kind::Lingering:
        LingerEvents(*static_cast<Lingering*>(s.target), event.events);
        break;
    case Kind::Free:
        break;
    }
}

} // namespace kestrova
