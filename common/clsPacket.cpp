/*
 * Converts packets between fields and text. Decode resets the packet, then parses source, command
 * and arguments into locals and copies them in only once the whole body has parsed, so every
 * failure leaves the reset state. Encode writes the body and puts its byte count in front.
 * ParseDecimal reads both the command and each argument length.
 */
#include "common/clsPacket.h"

#include <charconv>
#include <limits>

namespace kestrova {

namespace {

// Out-of-range reads return a reference to this, so it must outlive every caller.
const std::string kEmpty;

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

} // namespace

// The 64-bit sum is checked after each digit, so it never wraps. For example, "2147483648" fails,
// and so "-2147483648" cannot be decoded either.
bool ParseDecimal(std::string_view text, int32_t& value) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

const std::string& clsPacket::Arg(int index) const {
    if (index < 0 || index >= kArgCount) return kEmpty;
    return mArgs[index];
}

void clsPacket::SetArg(int index, std::string text) {
    if (index < 0 || index >= kArgCount) return;
    mArgs[index] = std::move(text);
}

void clsPacket::Reset() {
    mCmd = 0;
    mSourceDest.clear();
    for (auto& a : mArgs)
        a.clear();
}

// Example: "bob 2 2:hi 3:a b" gives source "bob", command 2 and arguments "hi" and "a b".
void clsPacket::Decode(std::string_view body) {
    Reset();
    const auto blank = body.find(' ');
    if (blank == std::string_view::npos) return;
    std::string_view source = body.substr(0, blank);
    std::string_view rest = body.substr(blank + 1);

    std::string_view command = rest;
    std::string_view list;
    const auto cmdEnd = rest.find(' ');
    if (cmdEnd != std::string_view::npos) {
        command = rest.substr(0, cmdEnd);
        list = rest.substr(cmdEnd + 1);
    }

    // The command: digits, with a leading minus for a negative code.
    bool negative = false;
    if (!command.empty() && command.front() == '-') {
        negative = true;
        command.remove_prefix(1);
    }
    int32_t cmd = 0;
    // A missing, empty or non-digit command, such as "x2", stops here.
    if (!ParseDecimal(command, cmd)) return;

    std::array<std::string_view, kArgCount> args;
    int count = 0;
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (colon == std::string_view::npos) break; // trailing text without a colon is ignored
        int32_t length = 0;
        // TrimBlanks absorbs the blank that separates one argument from the next length.
        if (!ParseDecimal(TrimBlanks(list.substr(0, colon)), length)) return;
        // A sixth argument rejects the whole body.
        if (count == kArgCount) return;
        list.remove_prefix(colon + 1);
        // A length longer than the remaining text takes only the rest.
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), list.size());
        args[count++] = list.substr(0, take);
        list.remove_prefix(take);
    }

    mSourceDest.assign(source);
    mCmd = negative ? -cmd : cmd;
    for (int i = 0; i < count; ++i)
        mArgs[i].assign(args[i]);
}

// Example: "bob", 2 and "hi" give "10:bob 2 2:hi". Empty slots are skipped, so later arguments
// decode into lower slots.
std::string clsPacket::Encode() const {
    std::size_t size = mSourceDest.size() + 13;
    for (const auto& a : mArgs)
        size += a.size() + 12;
    std::string body;
    body.reserve(size);
    body += mSourceDest;
    body += ' ';
    body += std::to_string(mCmd);
    for (const auto& a : mArgs) {
        if (a.empty()) continue;
        body += ' ';
        body += std::to_string(a.size());
        body += ':';
        body += a;
    }
    std::string text = std::to_string(body.size());
    text.reserve(text.size() + 1 + body.size());
    text += ':';
    text += body;
    return text;
}

} // namespace kestrova
