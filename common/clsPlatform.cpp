/*
 * Gives the local time through localtime_r, the reentrant C library call.
 */
#include "common/clsPlatform.h"

#include <time.h>

namespace kestrova {

std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

} // namespace kestrova
