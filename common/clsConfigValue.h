#pragma once

#include "common/Dictionary.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova {

class clsConfigSection;

// One value of the configuration tree: empty, text, a number of one of four
// kinds, or a shared section. Copying a value copies texts and numbers and
// shares a section; deep copies of sections are made by clsConfiguration.
class clsConfigValue {
public:
    // Error source and messages of the value conversions and the number rule.
    static constexpr const char* kSource = "clsConfiguration";
    static constexpr const char* kInvalidArgument = "Invalid procedure call or argument";
    static constexpr const char* kOverflow = "Overflow";
    static constexpr const char* kTypeMismatch = "Type mismatch";

    enum class Kind { Empty, Text, Float64, Float32, Int16, Int32, Section };

    clsConfigValue() = default;
    clsConfigValue(std::string text) : mValue(std::move(text)) {}
    clsConfigValue(const char* text) : mValue(std::string(text)) {}
    clsConfigValue(double number) : mValue(number) {}
    clsConfigValue(float number) : mValue(number) {}
    clsConfigValue(int16_t number) : mValue(number) {}
    clsConfigValue(int32_t number) : mValue(number) {}
    // A null section pointer makes the empty value.
    clsConfigValue(std::shared_ptr<clsConfigSection> section);

    Kind Type() const { return static_cast<Kind>(mValue.index()); }
    bool IsEmpty() const { return Type() == Kind::Empty; }
    bool IsText() const { return Type() == Kind::Text; }
    bool IsNumber() const;
    bool IsSection() const { return Type() == Kind::Section; }

    // Empty reads as "", a number as the text the configuration file holds for
    // it. A section raises a type mismatch.
    std::string AsText() const;
    // Empty reads as 0, a text as what the number rule makes of it. A section
    // raises a type mismatch.
    double AsNumber() const;
    // AsNumber rounded half to even; outside the 32-bit range (or not a
    // number) it raises an overflow error.
    int32_t AsInt32() const;
    // The shared section itself; any other kind raises a type mismatch.
    std::shared_ptr<clsConfigSection> Section() const;

    // The number rule of the configuration file: blanks and LF are ignored;
    // &H hex and &O octal are 32-bit signed integers; otherwise sign, digits,
    // optional "." and digits, optional exponent (E or D); reading stops at the
    // first unfitting character, and no readable number gives 0. A text with a
    // "." anywhere gives a 32-bit float, any other a 64-bit float. A value too
    // large for its kind raises an overflow error; one too small reads as 0.
    static clsConfigValue ParseNumber(std::string_view text);

private:
    std::variant<std::monostate, std::string, double, float, int16_t, int32_t,
                 std::shared_ptr<clsConfigSection>>
        mValue;
};

// A section of the configuration tree: keys in insertion order, each with a value.
class clsConfigSection : public Dictionary<clsConfigValue> {};

} // namespace kestrova
