#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace kestrova {

// Turns POSIX signals into calls on the Qt event loop. The signal handler only
// writes the signal's number into a socket pair; a socket notifier reads it
// back on the program's thread and calls OnSignal there, where any work is
// safe. One instance per process; its destruction restores the previous
// handlers.
class QtSignalPipe : public QObject {
public:
    explicit QtSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~QtSignalPipe() override;
    QtSignalPipe(const QtSignalPipe&) = delete;
    QtSignalPipe& operator=(const QtSignalPipe&) = delete;

    // False when the socket pair or a handler could not be set up.
    bool IsValid() const { return mValid; }

    // Called on the event loop's thread, once per signal delivered.
    std::function<void(int signalNumber)> OnSignal;

private:
    static void Handler(int signalNumber);
    void ReadSignals();

    int mFds[2] = {-1, -1};
    QSocketNotifier* mNotifier = nullptr;
    std::vector<std::pair<int, struct sigaction>> mPrevious;
    bool mValid = false;
};

} // namespace kestrova
