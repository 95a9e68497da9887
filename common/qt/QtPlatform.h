#pragma once

#include "common/clsPlatform.h"

namespace kestrova {

// The platform door over Qt: a monotonic millisecond clock, the local time
// and the pumping of the Qt event queue.
class QtPlatform : public clsPlatform {
public:
    uint32_t GetTickCount() override;
    std::tm Now() override;
    void DoEvents() override;
};

} // namespace kestrova
