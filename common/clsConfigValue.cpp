#include "common/clsConfigValue.h"

#include "common/clsError.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kestrova {

namespace {

// Hexadecimal and octal numbers are 32-bit: a larger value is an overflow.
constexpr uint64_t kMaxRadixValue = 0xFFFFFFFFull;
// Exponent digits are read up to this bound; beyond it the value is out of any range anyway.
constexpr long long kExponentCap = 1000000000000LL;
// A decimal exponent beyond this is out of the range of every kind (or reads as 0 when negative).
constexpr long long kExponentLimit = 400;
// Layout of written numbers: integral values below 1E+15 in plain decimal; other values in plain
// decimal from 1E-5 up to below 1E+15, in exponent notation outside.
constexpr double kPlainIntegerLimit = 1e15;
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 14;

[[noreturn]] void Raise(const char* message) {
    throw clsError(clsConfigValue::kSource, message);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of c as a digit of radix, or -1.
int DigitValue(char c, int radix) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < radix ? d : -1;
}

clsConfigValue SignedZero(bool negative, bool single) {
    if (single) return clsConfigValue(negative ? -0.0f : 0.0f);
    return clsConfigValue(negative ? -0.0 : 0.0);
}

// &H and &O numbers: digits up to the first unfitting character, taken as a 32-bit
// two's-complement value (&HFFFFFFFF is -1).
clsConfigValue ParseRadix(std::string_view s, int radix, bool single) {
    uint64_t value = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        int d = DigitValue(s[i], radix);
        if (d < 0) break;
        value = value * radix + d;
        if (value > kMaxRadixValue) Raise(clsConfigValue::kOverflow);
    }
    auto number = static_cast<int32_t>(static_cast<uint32_t>(value));
    if (single) return clsConfigValue(static_cast<float>(number));
    return clsConfigValue(static_cast<double>(number));
}

// Reads the decimal digits and exponent, then lets from_chars round them once,
// straight to the kind in which the number is stored.
template <typename T> clsConfigValue ParseDecimal(std::string_view s, bool single) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::string digits;
    while (i < s.size() && IsDigit(s[i]))
        digits += s[i++];
    const auto intDigits = static_cast<long long>(digits.size());
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i]))
            digits += s[i++];
    }
    if (digits.empty()) return SignedZero(false, single);

    long long exponent = 0;
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
        std::size_t j = i + 1;
        bool expNegative = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) expNegative = s[j++] == '-';
        while (j < s.size() && IsDigit(s[j]))
            exponent = std::min(exponent * 10 + (s[j++] - '0'), kExponentCap);
        if (expNegative) exponent = -exponent;
    }

    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return SignedZero(negative, single);
    const std::size_t last = digits.find_last_not_of('0');
    const std::string significant = digits.substr(first, last - first + 1);
    // The power of ten of the first significant digit.
    const long long magnitude = exponent + intDigits - static_cast<long long>(first) - 1;
    if (magnitude > kExponentLimit) Raise(clsConfigValue::kOverflow);
    if (magnitude < -kExponentLimit) return SignedZero(negative, single);

    const long long scale = magnitude - static_cast<long long>(significant.size() - 1);
    const std::string text = (negative ? "-" : "") + significant + "e" + std::to_string(scale);
    T value{};
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) Raise(clsConfigValue::kOverflow);
        return SignedZero(negative, single);
    }
    return clsConfigValue(value);
}

// The shortest digits that read back to the value, and the power of ten of the first one.
struct Digits {
    std::string digits;
    int exponent = 0;
};

template <typename T> Digits ShortestDigits(T magnitude) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr - buffer);
    const std::size_t e = text.find('e');
    Digits d;
    for (char c : text.substr(0, e))
        if (c != '.') d.digits += c;
    std::size_t pos = e + 1;
    const bool negative = text[pos] == '-';
    if (text[pos] == '-' || text[pos] == '+') ++pos;
    std::from_chars(text.data() + pos, text.data() + text.size(), d.exponent);
    if (negative) d.exponent = -d.exponent;
    return d;
}

std::string IntegerText(long long value) {
    return std::to_string(value);
}

std::string ExponentText(int exponent) {
    return std::string("E") + (exponent < 0 ? "-" : "+") +
           std::to_string(exponent < 0 ? -exponent : exponent);
}

// A 32-bit float: integral values plainly, others always with a "." so that they
// read back as a 32-bit float, in the shortest digits that do.
std::string FloatText(float f) {
    if (!std::isfinite(f) || f == 0) return "0";
    if (f == std::trunc(f) && std::fabs(f) < kPlainIntegerLimit)
        return IntegerText(static_cast<long long>(f));
    const Digits g = ShortestDigits(std::fabs(f));
    std::string text = f < 0 ? "-" : "";
    if (g.exponent >= kPlainMinExponent && g.exponent <= kPlainMaxExponent) {
        if (g.exponent >= 0) {
            std::string digits = g.digits;
            const auto whole = static_cast<std::size_t>(g.exponent) + 1;
            if (digits.size() <= whole) digits.append(whole - digits.size() + 1, '0');
            text += digits.substr(0, whole) + "." + digits.substr(whole);
        } else {
            text += "0." + std::string(static_cast<std::size_t>(-g.exponent - 1), '0') + g.digits;
        }
    } else {
        text += g.digits.substr(0, 1) + "." + (g.digits.size() > 1 ? g.digits.substr(1) : "0") +
                ExponentText(g.exponent);
    }
    return text;
}

// A 64-bit float. A text with a "." reads back as a 32-bit float, so it serves only
// values that a 32-bit float holds exactly; the others are written as integer
// digits with an exponent and no point, which read back as a 64-bit float.
std::string DoubleText(double d) {
    if (!std::isfinite(d) || d == 0) return "0";
    if (d == std::trunc(d) && std::fabs(d) < kPlainIntegerLimit)
        return IntegerText(static_cast<long long>(d));
    if (std::fabs(d) <= std::numeric_limits<float>::max() && static_cast<double>(static_cast<float>(d)) == d)
        return FloatText(static_cast<float>(d));
    const Digits g = ShortestDigits(std::fabs(d));
    const int scale = g.exponent - static_cast<int>(g.digits.size() - 1);
    return (d < 0 ? "-" : "") + g.digits + (scale != 0 ? ExponentText(scale) : "");
}

// Half to even, like the platform's conversion to an integer.
double RoundHalfEven(double v) {
    if (std::fabs(v - std::trunc(v)) == 0.5) return 2.0 * std::round(v / 2.0);
    return std::round(v);
}

} // namespace

clsConfigValue::clsConfigValue(std::shared_ptr<clsConfigSection> section) {
    if (section) mValue = std::move(section);
}

bool clsConfigValue::IsNumber() const {
    const Kind kind = Type();
    return kind == Kind::Float64 || kind == Kind::Float32 || kind == Kind::Int16 || kind == Kind::Int32;
}

std::string clsConfigValue::AsText() const {
    switch (Type()) {
    case Kind::Empty:
        return {};
    case Kind::Text:
        return std::get<std::string>(mValue);
    case Kind::Float64:
        return DoubleText(std::get<double>(mValue));
    case Kind::Float32:
        return FloatText(std::get<float>(mValue));
    case Kind::Int16:
        return IntegerText(std::get<int16_t>(mValue));
    case Kind::Int32:
        return IntegerText(std::get<int32_t>(mValue));
    case Kind::Section:
        break;
    }
    Raise(kTypeMismatch);
}

double clsConfigValue::AsNumber() const {
    switch (Type()) {
    case Kind::Empty:
        return 0;
    case Kind::Text:
        return ParseNumber(std::get<std::string>(mValue)).AsNumber();
    case Kind::Float64:
        return std::get<double>(mValue);
    case Kind::Float32:
        return std::get<float>(mValue);
    case Kind::Int16:
        return std::get<int16_t>(mValue);
    case Kind::Int32:
        return std::get<int32_t>(mValue);
    case Kind::Section:
        break;
    }
    Raise(kTypeMismatch);
}

int32_t clsConfigValue::AsInt32() const {
    const double rounded = RoundHalfEven(AsNumber());
    if (!(rounded >= std::numeric_limits<int32_t>::min() && rounded <= std::numeric_limits<int32_t>::max()))
        Raise(kOverflow);
    return static_cast<int32_t>(rounded);
}

std::shared_ptr<clsConfigSection> clsConfigValue::Section() const {
    if (!IsSection()) Raise(kTypeMismatch);
    return std::get<std::shared_ptr<clsConfigSection>>(mValue);
}

clsConfigValue clsConfigValue::ParseNumber(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\n') s += c;
    const bool single = s.find('.') != std::string::npos;
    if (s.size() >= 2 && s[0] == '&') {
        if (s[1] == 'H' || s[1] == 'h') return ParseRadix(s, 16, single);
        if (s[1] == 'O' || s[1] == 'o') return ParseRadix(s, 8, single);
    }
    if (single) return ParseDecimal<float>(s, true);
    return ParseDecimal<double>(s, false);
}

} // namespace kestrova
