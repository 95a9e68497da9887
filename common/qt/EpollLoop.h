#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace kestrova {

class EpollSocket;

// One epoll descriptor shared by every EpollSocket of a thread, driven by the
// Qt event loop through a single socket notifier: Qt watches one descriptor
// however many connections there are, and each activation dispatches a batch
// of ready descriptors.
//
// Each registered descriptor owns a slot; the epoll data of its registration
// carries the slot and the slot's stamp, which changes whenever the slot is
// released. An event whose stamp no longer matches belongs to a connection
// that has ended meanwhile and is dropped, so no event reaches freed memory.
//
// Output is batched: a socket given data is marked dirty and every dirty
// socket is written once at the end of a dispatch round, or on the next
// event-loop turn when the data was given outside a dispatch.
//
// The loop also owns what connections share: the receive scratch buffer, the
// connection requests being offered, and the connections closed from our side
// that are still writing out their data ("lingering").
class EpollLoop : public std::enable_shared_from_this<EpollLoop> {
public:
    // Size of the receive scratch shared by all connections of the loop.
    static constexpr std::size_t kScratchBytes = 64 * 1024;

    // The loop of the calling thread, made on first use; it lives as long as
    // a socket, a factory or a lingering connection holds it. A loop is always
    // held by a shared_ptr (Instance, or make_shared).
    static std::shared_ptr<EpollLoop> Instance();

    EpollLoop();
    ~EpollLoop();
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    // Empty when the loop works; else why it could not be made.
    const std::string& Failure() const { return mFailure; }

private:
    friend class EpollSocket;

    enum class Kind : uint8_t { Free, Socket, Lingering };

    struct Slot {
        void* target = nullptr;
        uint32_t stamp = 1;
        Kind kind = Kind::Free;
    };

    // A slot and its stamp: names one registration, never a later one.
    struct Ref {
        uint32_t slot = 0;
        uint32_t stamp = 0;
    };

    // A connection request taken from a listener and being offered.
    struct Offer {
        int fd;
        sockaddr_storage peer;
    };

    // A connection closed from our side: writes out what is left, then ends
    // its side and reads and discards until the peer ends too, or until the
    // linger time is over.
    struct Lingering {
        int fd = -1;
        std::string out;
        std::size_t sent = 0;
        bool shutDown = false;
        bool peerEnded = false;
        uint32_t interest = 0;
        std::size_t position = 0;
        Ref ref;
        std::chrono::steady_clock::time_point deadline;
    };

    Ref Acquire(void* target, Kind kind);
    void Release(Ref ref);
    void* Lookup(Ref ref, Kind kind) const;
    static uint64_t Pack(Ref ref) { return (uint64_t(ref.stamp) << 32) | ref.slot; }

    bool Register(int fd, Ref ref, uint32_t events);
    bool Modify(int fd, Ref ref, uint32_t events);

    void MarkDirty(Ref ref);
    void FlushDirty();
    void Retain(Ref ref);
    void SweepRetained();

    void AddOffer(int fd, const sockaddr_storage& peer);
    // Removes a request from the offers; false when it is not being offered.
    bool TakeOffer(int fd, sockaddr_storage* peer);

    // Accepts once with the spare descriptor freed and drops that connection,
    // so a listener out of descriptors does not stay ready forever.
    void ShedConnection(int listenFd);

    void Linger(int fd, Ref ref, std::string out, std::size_t sent);
    void LingerEvents(Lingering& l, uint32_t events);
    void LingerWrite(Lingering& l);
    void EndLingering(Lingering& l);
    void ExpireLingering();

    void Activated();
    void Dispatch(const epoll_event& event);

    char* Scratch() { return mScratch.get(); }

    int mEpoll = -1;
    int mSpareFd = -1;
    std::string mFailure;
    std::vector<Slot> mSlots;
    std::vector<uint32_t> mFreeSlots;
    std::vector<Ref> mDirty;
    // Sockets whose emptied output buffer keeps its capacity while they stay
    // busy; a sweep period without output gives it back.
    std::vector<Ref> mRetained;
    uint64_t mEpoch = 0;
    std::size_t mReleasedBytes = 0;
    std::vector<Offer> mOffers;
    std::vector<Lingering*> mLingering;
    std::unique_ptr<char[]> mScratch;
    // Keeps the loop alive while connections still linger in it.
    std::shared_ptr<EpollLoop> mSelf;
    QSocketNotifier* mNotifier = nullptr;
    QTimer* mFlushTimer = nullptr;
    QTimer* mSweepTimer = nullptr;
    QTimer* mLingerTimer = nullptr;
};

} // namespace kestrova
