#pragma once

#include <cstdint>
#include <ctime>

namespace kestrova {

// The one door to the platform: the millisecond tick counter, the local
// clock and the pumping of pending events.
class clsPlatform {
public:
    virtual ~clsPlatform() = default;
    // Milliseconds from a fixed point; wraps around at 2^32.
    virtual uint32_t GetTickCount() = 0;
    // The local date and time now.
    virtual std::tm Now() = 0;
    // Lets every pending event run once.
    virtual void DoEvents() = 0;

    // True when more than limit milliseconds have passed since start (wrap-safe).
    static bool TimedOut(uint32_t start, uint32_t now, uint32_t limit) {
        return static_cast<uint32_t>(now - start) > limit;
    }
};

// The local time from the C library.
std::tm LocalNow();

} // namespace kestrova
