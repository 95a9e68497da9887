#pragma once

#include "common/clsPlatform.h"

#include <cstdint>
#include <ctime>
#include <functional>

namespace kestrova {

// A platform door driven by the test: the tick counter moves only when told,
// Now returns what was set, and DoEvents counts its calls and runs an optional
// callback, through which a test delivers events during a wait.
class FakePlatform : public clsPlatform {
public:
    FakePlatform();

    uint32_t GetTickCount() override { return Tick; }
    std::tm Now() override { return NowValue; }
    void DoEvents() override;

    // Moves the tick counter on (wrapping at 2^32 like the real one).
    void Advance(uint32_t ms) { Tick += ms; }
    void SetNow(const std::tm& now) { NowValue = now; }

    uint32_t Tick = 0;
    // 2024-03-14 11:03:07 until set.
    std::tm NowValue{};
    int DoEventsCount = 0;
    std::function<void()> OnDoEvents;
};

} // namespace kestrova
