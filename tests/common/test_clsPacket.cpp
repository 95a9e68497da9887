/*
 * Checks the packet text format in both directions. Encode writes the body length, a colon, then
 * the source, a blank, the command and each non-empty argument as length, colon and bytes. Decode
 * reads a body back into the five argument slots. Malformed bodies must leave the command at
 * pcMalformed with the fields empty, and 500 random packets must survive Encode followed by
 * Decode.
 */
#include "common/clsPacket.h"
#include "common/modEnums.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using kestrova::clsPacket;

namespace {

// Builds a packet from a source, a command and arguments set in slot order. Empty strings are set
// too, so their slots stay empty.
clsPacket Make(const std::string& source, int32_t cmd, std::vector<std::string> args) {
    clsPacket p;
    p.SetSourceDest(source);
    p.SetCmd(cmd);
    for (int i = 0; i < static_cast<int>(args.size()); ++i)
        p.SetArg(i, args[i]);
    return p;
}

struct EncodeCase {
    std::string source;
    int32_t cmd;
    std::vector<std::string> args;
    std::string text;
};

struct DecodeCase {
    std::string body;
    std::string source;
    int32_t cmd;
    std::vector<std::string> args; // the five slots, missing ones empty
};

} // namespace

// The prefix counts only the body after the colon: in "10:bob 2 2:hi" the body "bob 2 2:hi" is ten
// bytes. An empty source still writes its blank. The empty middle argument in the "x", "", "y"
// case is left out, giving a 13-byte body.
TEST(Packet, EncodesTheProtocolExamples) {
    const std::vector<EncodeCase> cases = {
        {"bob", 2, {"hi"}, "10:bob 2 2:hi"},
        {"Server", 7, {}, "8:Server 7"},
        {"", 6, {"bob"}, "8: 6 3:bob"},
        {"Server", 5, {"ann, bob"}, "19:Server 5 8:ann, bob"},
        {"Server", 9, {"Invalid nickname"}, "28:Server 9 16:Invalid nickname"},
        {"", 7, {}, "2: 7"},
        {"bob", 2, {"a: b c"}, "14:bob 2 6:a: b c"},
        {"bob", 4, {"x", "", "y"}, "13:bob 4 1:x 1:y"},
        {"Client0", 6, {"bob"}, "15:Client0 6 3:bob"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Make(c.source, c.cmd, c.args).Encode(), c.text) << c.text;

    // 13 bytes on the wire, one per character.
    EXPECT_EQ(Make("bob", 2, {"hi"}).Encode(),
              std::string("\x31\x30\x3A\x62\x6F\x62\x20\x32\x20\x32\x3A\x68\x69", 13));
}

// Decode takes only the body, without the length prefix, and an owner set beforehand must survive
// it. Expected slots beyond the listed ones are empty. Unlike Encode, a zero-length argument
// written on the wire keeps its slot.
TEST(Packet, DecodesBodiesIncludingShortAndTrailingText) {
    const std::vector<DecodeCase> cases = {
        {"bob 2 2:hi", "bob", 2, {"hi"}},
        {"Server 7", "Server", 7, {}},
        {" 6 3:bob", "", 6, {"bob"}},
        {"bob 2 6:a: b c", "bob", 2, {"a: b c"}},
        {"bob 4 1:x 1:y", "bob", 4, {"x", "y"}},
        {"bob 2 5:hi", "bob", 2, {"hi"}},        // shorter than announced
        {"bob 2 2:hi xyz", "bob", 2, {"hi"}},    // trailing text without colon
        {"Server 7 ", "Server", 7, {}},          // blank after the command
        {"bob 2 0: 2:hi", "bob", 2, {"", "hi"}}, // a zero-length argument keeps its slot
        {"bob 2  2 :hi", "bob", 2, {"hi"}},      // blanks around the length
        {std::string("bob 101 3:a\0b", 14), "bob", 101, {std::string("a\0b", 3)}},
        {"x 2 1:\xff", "x", 2, {"\xff"}}, // bytes above 127 pass through
    };
    for (const auto& c : cases) {
        clsPacket p;
        p.SetOwnerClient("owner");
        p.Decode(c.body);
        EXPECT_EQ(p.SourceDest(), c.source) << c.body;
        EXPECT_EQ(p.Cmd(), c.cmd) << c.body;
        for (int i = 0; i < clsPacket::kArgCount; ++i)
            EXPECT_EQ(p.Arg(i), i < static_cast<int>(c.args.size()) ? c.args[i] : "")
                << c.body << " slot " << i;
        EXPECT_EQ(p.OwnerClient(), "owner");
    }
}

// Each body here must set the command to pcMalformed and clear both the source and the arg 0 value
// set before Decode, so a caller never sees half-parsed or stale fields.
TEST(Packet, MalformedBodiesAreMarkedAndNeverActedOn) {
    const std::vector<std::string> bodies = {
        "",                              // nothing
        "bob",                           // no blank at all
        "bob x 2:hi",                    // command is not a number
        "bob 2x",                        // command with letters
        "bob ",                          // empty command
        "bob 2 x:hi",                    // argument length not a number
        "bob 2 -1:hi",                   // negative argument length
        "bob 2 :hi",                     // empty argument length
        "bob 2 99999999999:hi",          // length beyond 32 bits
        "bob 99999999999",               // command beyond 32 bits
        "bob 2 1:a 1:b 1:c 1:d 1:e 1:f", // six arguments
    };
    for (const auto& body : bodies) {
        clsPacket p;
        p.SetArg(0, "stale");
        p.Decode(body);
        EXPECT_EQ(p.Cmd(), kestrova::pcMalformed) << body;
        EXPECT_EQ(p.Arg(0), "") << body;
        EXPECT_EQ(p.SourceDest(), "") << body;
    }
}

// Indexes 5 and -1 lie outside the five slots, so SetArg drops them and Arg returns empty. The
// packet keeps its defaults and encodes as an empty source with command 0.
TEST(Packet, ArgIndexOutsideSlotsIsIgnored) {
    clsPacket p;
    p.SetArg(5, "x");
    p.SetArg(-1, "y");
    EXPECT_EQ(p.Arg(5), "");
    EXPECT_EQ(p.Arg(-1), "");
    EXPECT_EQ(p.Encode(), "2: 0");
}

TEST(Packet, RandomPacketsRoundTrip) {
    // A fixed seed keeps the 500 cases the same on every run.
    std::mt19937 rng(7);
    // Makes random bytes from 0 to 255, NUL included, with a random length from 0 to maxLen.
    auto text = [&](int maxLen) {
        std::string s(rng() % (maxLen + 1), '\0');
        for (auto& c : s)
            c = static_cast<char>(rng() % 256);
        return s;
    };
    for (int n = 0; n < 500; ++n) {
        clsPacket p;
        std::string source = text(8);
        // A blank would end the source early on Decode, so each one is replaced.
        for (auto& c : source)
            if (c == ' ') c = '_';
        p.SetSourceDest(source);
        p.SetCmd(static_cast<int32_t>(rng() % 200));
        std::vector<std::string> filled;
        for (int i = 0; i < clsPacket::kArgCount; ++i) {
            p.SetArg(i, text(20));
            // Encode drops empty arguments, so Decode packs the rest into the lowest slots; filled
            // holds that compacted order.
            if (!p.Arg(i).empty()) filled.push_back(p.Arg(i));
        }
        const std::string wire = p.Encode();
        // The first colon belongs to the length prefix, since the prefix holds only digits. The
        // check ties that prefix to the number of bytes after it.
        const auto colon = wire.find(':');
        ASSERT_EQ(std::stoul(wire.substr(0, colon)), wire.size() - colon - 1);
        clsPacket q;
        q.Decode(std::string_view(wire).substr(colon + 1));
        EXPECT_EQ(q.SourceDest(), p.SourceDest());
        EXPECT_EQ(q.Cmd(), p.Cmd());
        for (int i = 0; i < clsPacket::kArgCount; ++i)
            EXPECT_EQ(q.Arg(i), i < static_cast<int>(filled.size()) ? filled[i] : "");
    }
}
