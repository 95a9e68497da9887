/*
 * Records shell calls for a test to count and inspect, and plays mouse codes into the handler the
 * code under test registered. With no handler, Send does nothing.
 */
#include "fakes/FakeTrayShell.h"

#include <algorithm>

namespace kestrova {

void FakeTrayShell::NotifyIcon(int operation, const NotifyIconData& record) {
    Calls.push_back({operation, record});
}

void FakeTrayShell::Send(std::initializer_list<int> codes) {
    for (int code : codes)
        if (Handler) Handler(code);
}

int FakeTrayShell::Count(int operation) const {
    return static_cast<int>(
        std::count_if(Calls.begin(), Calls.end(), [&](const Call& c) { return c.Operation == operation; }));
}

std::string FakeTrayShell::TipText(const NotifyIconData& record) {
    const auto& tip = record.Tip;
    auto end = std::find(tip.begin(), tip.end(), '\0');
    return std::string(tip.begin(), end);
}

} // namespace kestrova
