/*
 * Installs handlers for the given signals that write each signal's number as one byte into a
 * nonblocking socket pair. A QSocketNotifier reads those bytes back on the event loop and passes
 * each one to OnSignal. The write descriptor reaches the static handler through an atomic, which
 * also marks the single owning instance. The destructor restores the saved handlers before it
 * clears that atomic and closes both ends.
 */
#include "common/qt/QtSignalPipe.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova {

namespace {

// The write end the handler uses; -1 while no pipe exists.
std::atomic<int> gWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

} // namespace

QtSignalPipe::QtSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent) : QObject(parent) {
    // While another instance is live, this one installs nothing and stays invalid, because mValid
    // keeps its false default.
    if (gWriteFd.load() != -1) return; // another instance owns the signals
    // Nonblocking matters on both ends: a full pair loses the handler's byte instead of blocking
    // inside the handler, and the drain in ReadSignals stops instead of waiting.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, mFds) != 0) {
        mFds[0] = mFds[1] = -1;
        return;
    }
    // It is published before any handler is installed, so a signal that arrives during setup
    // already finds the pair.
    gWriteFd.store(mFds[1]);

    mNotifier = new QSocketNotifier(mFds[0], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &QtSignalPipe::ReadSignals);

    // It is set before the loop so that one failed sigaction clears it for good; handlers that did
    // install are still recorded and later restored.
    mValid = true;
    for (int number : signalNumbers) {
        struct sigaction action {};
        action.sa_handler = &QtSignalPipe::Handler;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls that the signal interrupts resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        if (::sigaction(number, &action, &previous) == 0)
            mPrevious.emplace_back(number, previous);
        else
            mValid = false;
    }
}

QtSignalPipe::~QtSignalPipe() {
    for (const auto& [number, previous] : mPrevious)
        ::sigaction(number, &previous, nullptr);
    // mFds[1] stays -1 both when socketpair failed and when another instance owned the signals, so
    // only the owner clears the shared descriptor.
    if (mFds[1] != -1) {
        gWriteFd.store(-1);
        ::close(mFds[0]);
        ::close(mFds[1]);
    }
}

void QtSignalPipe::Handler(int signalNumber) {
    // Only async-signal-safe work here: one byte into the pair.
    const int saved = errno;
    const int fd = gWriteFd.load();
    if (fd != -1) {
        // Only the low byte of the number is kept; signal numbers below 256 pass unchanged.
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    // errno is restored because write may change it under code that the signal interrupted.
    errno = saved;
}

void QtSignalPipe::ReadSignals() {
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(mFds[0], buffer, sizeof buffer);
        // read returns -1 once the nonblocking pair is empty and 0 when the other end is closed;
        // either ends the drain.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (OnSignal) OnSignal(buffer[i]);
        }
    }
}

} // namespace kestrova
