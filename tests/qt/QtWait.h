#pragma once

#include <QDeadlineTimer>
#include <QTest>

namespace kestrova::test {

// Lets events run until pred() holds or the deadline passes; true when it holds.
template <typename Pred> bool WaitUntil(Pred pred, int timeoutMs = 10000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace kestrova::test
