/*
 * Fills the fixed time Now returns until SetNow is called, and counts each DoEvents before running
 * the test's optional callback.
 */
#include "fakes/FakePlatform.h"

namespace kestrova {

FakePlatform::FakePlatform() {
    NowValue.tm_year = 124;
    NowValue.tm_mon = 2;
    NowValue.tm_mday = 14;
    NowValue.tm_wday = 4;
    NowValue.tm_yday = 73;
    NowValue.tm_hour = 11;
    NowValue.tm_min = 3;
    NowValue.tm_sec = 7;
    NowValue.tm_isdst = 0;
}

void FakePlatform::DoEvents() {
    ++DoEventsCount;
    if (OnDoEvents) OnDoEvents();
}

} // namespace kestrova
