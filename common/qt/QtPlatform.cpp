#include "common/qt/QtPlatform.h"

#include <QCoreApplication>

#include <chrono>

namespace kestrova {

uint32_t QtPlatform::GetTickCount() {
    // The steady clock counts from a fixed point (boot on Linux) and never
    // jumps with the wall clock; like a tick counter it wraps at 2^32 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
}

std::tm QtPlatform::Now() {
    return LocalNow();
}

void QtPlatform::DoEvents() {
    QCoreApplication::processEvents();
}

} // namespace kestrova
