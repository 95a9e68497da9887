// Configuration text: parsing never crashes; a tree that parses formats,
// parses again to an equal tree, and formats to the same text.
#include "common/clsConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using kestrova::clsConfigSection;
using kestrova::clsConfiguration;
using kestrova::clsConfigValue;

namespace {

bool Equal(const clsConfigSection& a, const clsConfigSection& b);

bool Equal(const clsConfigValue& a, const clsConfigValue& b) {
    if (a.IsSection() || b.IsSection())
        return a.IsSection() && b.IsSection() && Equal(*a.Section(), *b.Section());
    if (a.IsText() || b.IsText()) return a.IsText() && b.IsText() && a.AsText() == b.AsText();
    return a.AsNumber() == b.AsNumber();
}

bool Equal(const clsConfigSection& a, const clsConfigSection& b) {
    if (a.Count() != b.Count()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !Equal(ia->second, ib->second)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    clsConfiguration first;
    try {
        first.InputConfiguration(text);
    } catch (const kestrova::clsError&) {
        return 0; // a duplicate key, a bad escape or an overflow: rejected as a whole
    }
    for (const bool whitespace : {true, false}) {
        const std::string formatted = first.OutputConfiguration("\r\n", whitespace);
        clsConfiguration second;
        try {
            second.InputConfiguration(formatted);
        } catch (const kestrova::clsError&) {
            std::abort(); // what the formatter writes must read back
        }
        if (!Equal(*first.Root(false), *second.Root(false))) std::abort();
        if (second.OutputConfiguration("\r\n", whitespace) != formatted) std::abort();
    }
    return 0;
}
