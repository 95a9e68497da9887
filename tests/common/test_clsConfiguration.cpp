/*
 * Tests for clsConfiguration, which turns a tree of named settings into text and reads such text
 * back into a tree. The tests cover writing in an indented layout and a compact layout, reading
 * comments, numbers, escapes and malformed input, and errors that must leave the stored tree as it
 * was. They also cover how Root and ReadSetting hand out live or copied sections, and loading and
 * saving files. MakeSection builds expected trees, Parse reads text into a fresh configuration,
 * and SameTree compares two trees recursively and reports the path of the first difference. The
 * random tests use fixed seeds so that a failure repeats.
 */
#include "common/clsConfiguration.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using kestrova::clsConfigSection;
using kestrova::clsConfiguration;
using kestrova::clsConfigValue;
using kestrova::clsError;
using Kind = clsConfigValue::Kind;
using SectionPtr = std::shared_ptr<clsConfigSection>;

namespace {

// Entries are added in list order, and that order matters because SameTree compares Keys() as
// ordered vectors.
SectionPtr MakeSection(std::initializer_list<std::pair<std::string, clsConfigValue>> entries) {
    auto section = std::make_shared<clsConfigSection>();
    for (const auto& [key, value] : entries)
        section->Add(key, value);
    return section;
}

// Same keys in the same order, same texts, numbers equal in value and sections alike.
// With exactKinds the numeric kinds must match too.
::testing::AssertionResult SameTree(const clsConfigSection& expected, const clsConfigSection& actual,
                                    bool exactKinds, const std::string& path = "") {
    // Comparing the whole key vectors first checks order and count, and it means every expected
    // key exists in actual, so the Find below always returns an entry.
    if (expected.Keys() != actual.Keys()) {
        std::ostringstream keys;
        for (const auto& k : actual.Keys())
            keys << "[" << k << "]";
        return ::testing::AssertionFailure() << "keys differ at '" << path << "': got " << keys.str();
    }
    for (const auto& [key, want] : expected) {
        const clsConfigValue& got = *actual.Find(key);
        const std::string where = path + "/" + key;
        // Nested sections recurse with the path extended, so a failure names the spot, for example
        // "/window/left".
        if (want.IsSection() || got.IsSection()) {
            if (!want.IsSection() || !got.IsSection())
                return ::testing::AssertionFailure() << "section expected on one side only at " << where;
            auto inner = SameTree(*want.Section(), *got.Section(), exactKinds, where);
            if (!inner) return inner;
        } else if (want.IsNumber() || got.IsNumber()) {
            if (!want.IsNumber() || !got.IsNumber() || want.AsNumber() != got.AsNumber() ||
                (exactKinds && want.Type() != got.Type()))
                return ::testing::AssertionFailure()
                       << "number differs at " << where << ": want " << want.AsText() << " kind "
                       << static_cast<int>(want.Type()) << ", got "
                       << (got.IsNumber() ? got.AsText() : "text") << " kind "
                       << static_cast<int>(got.Type());
        } else if (want.Type() != got.Type() || want.AsText() != got.AsText()) {
            return ::testing::AssertionFailure()
                   << "text differs at " << where << ": got [" << got.AsText() << "]";
        }
    }
    return ::testing::AssertionSuccess();
}

// The configuration goes away at return, but the returned shared pointer to its live root keeps
// the parsed section alive.
SectionPtr Parse(const std::string& text) {
    clsConfiguration config;
    config.InputConfiguration(text);
    return config.Root(true);
}

// The worked example: a text with quotes and a backslash, an integer, a section and a text.
SectionPtr WorkedExampleTree() {
    // Keys are listed in the same order as the writes in WorkedExampleInBothLayoutsAndBack, since
    // SameTree requires matching key order.
    return MakeSection({{"nickname", "Guest \"7\" \\o/"},
                        {"remoteport", int32_t{900}},
                        {"window", MakeSection({{"left", int32_t{10}}, {"title", "Chat"}})},
                        {"remotehost", "chathost"}});
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

TEST(ConfigFormatTest, WorkedExampleInBothLayoutsAndBack) {
    clsConfiguration config;
    config.WriteSetting("nickname", "Guest \"7\" \\o/");
    config.WriteSetting("remoteport", int32_t{900});
    config.WriteSetting("window", MakeSection({{"left", int32_t{10}}, {"title", "Chat"}}));
    config.WriteSetting("remotehost", "chathost");

    // The second argument picks the layout. True gives " = " around the equals sign, TAB
    // indentation inside sections, and a blank line before and after each section, all ending in
    // the given line break.
    const std::string indented = config.OutputConfiguration("\r\n", true);
    EXPECT_EQ(indented, "nickname = \"Guest \\\"7\\\" \\\\o/\";\r\n"
                        "remoteport = 900;\r\n"
                        "\r\n"
                        "window\r\n"
                        "{\r\n"
                        "\tleft = 10;\r\n"
                        "\ttitle = \"Chat\";\r\n"
                        "}\r\n"
                        "\r\n"
                        "remotehost = \"chathost\";\r\n");
    // The compact layout drops the spaces, the indentation and the blank lines, but each statement
    // and brace still ends in the line break.
    const std::string compact = config.OutputConfiguration("\r\n", false);
    EXPECT_EQ(compact, "nickname=\"Guest \\\"7\\\" \\\\o/\";\r\n"
                       "remoteport=900;\r\n"
                       "window\r\n"
                       "{\r\n"
                       "left=10;\r\n"
                       "title=\"Chat\";\r\n"
                       "}\r\n"
                       "remotehost=\"chathost\";\r\n");

    // Both layouts must read back to the same tree. Values are compared by number rather than by
    // kind, because the written integers do not come back as integers.
    for (const std::string& text : {indented, compact}) {
        SectionPtr back = Parse(text);
        EXPECT_TRUE(SameTree(*WorkedExampleTree(), *back, false));
        EXPECT_EQ(back->Find("remoteport")->Type(), Kind::Float64); // integers come back as 64-bit floats
    }
}

// An empty tree writes no text at all, not even a line break.
TEST(ConfigFormatTest, SectionLayoutEmptySectionsAndEmptyTree) {
    clsConfiguration config;
    EXPECT_EQ(config.OutputConfiguration("\r\n", true), "");
    config.WriteSetting("a", MakeSection({}));
    config.WriteSetting("b", MakeSection({{"inner", MakeSection({{"x", int32_t{1}}})}}));
    // Two sections in a row are parted by two indent-only lines; nesting indents by TABs.
    EXPECT_EQ(config.OutputConfiguration("\n", true), "\n"
                                                      "a\n"
                                                      "{\n"
                                                      "}\n"
                                                      "\n"
                                                      "\n"
                                                      "b\n"
                                                      "{\n"
                                                      "\t\n"
                                                      "\tinner\n"
                                                      "\t{\n"
                                                      "\t\tx = 1;\n"
                                                      "\t}\n"
                                                      "\t\n"
                                                      "}\n"
                                                      "\n");
    // Nested empty sections must survive reading, and "a" must still be a section with zero
    // entries rather than an empty value.
    SectionPtr back = Parse(config.OutputConfiguration("\n", true));
    EXPECT_TRUE(SameTree(*config.Root(true), *back, false));
    EXPECT_EQ(back->Find("a")->Section()->Count(), 0u);
}

TEST(ConfigFormatTest, TextsAreEscapedAndTheEmptyValueIsWrittenAsEmptyText) {
    clsConfiguration config;
    // The expected output below shows that only the backslash, the double quote, TAB, CR and LF
    // are escaped. Comment markers and the remaining bytes are written as they are inside the
    // quotes.
    const std::string awkward = "back\\slash \"quoted\"\ttab\rcr\nlf // /* not a comment */ \xff\x01";
    config.WriteSetting("t", awkward);
    // The default value has no text or number of its own; it is written as "" and reads back as
    // empty text whose number is 0.
    config.WriteSetting("e", clsConfigValue());
    EXPECT_EQ(config.OutputConfiguration("\n", false),
              "t=\"back\\\\slash \\\"quoted\\\"\\ttab\\rcr\\nlf // /* not a comment */ \xff\x01\";\n"
              "e=\"\";\n");
    SectionPtr back = Parse(config.OutputConfiguration("\r\n", true));
    EXPECT_EQ(back->Find("t")->AsText(), awkward);
    EXPECT_EQ(back->Find("e")->AsText(), "");
    EXPECT_EQ(back->Find("e")->AsNumber(), 0);
}

// One number value paired with the exact text it must be written as.
struct NumberTextCase {
    clsConfigValue value;
    std::string text;
};

// The text of each number kind, and that it reads back to the same value.
TEST(ConfigFormatTest, NumberTextsReadBackToTheirValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // The cases show how the kind decides the text. A point appears only for 32-bit floats, and a
    // number written without a point reads back as a 64-bit float. Some values are written as
    // digits and an exponent; for example 1234.56 becomes the digits 123456 with exponent -2.
    const std::vector<NumberTextCase> cases = {
        {int32_t{900}, "900"},
        {int32_t{-2147483647 - 1}, "-2147483648"},
        {int16_t{-5}, "-5"},
        {900.0, "900"},
        {-0.0, "0"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E+15"},
        {1e20, "1E+20"},
        {1000000000000001.0, "1000000000000001"},
        {0.5, "0.5"}, // a 32-bit float holds it exactly: written with a point
        {-2.5, "-2.5"},
        {0.1, "1E-1"}, // no point, so that it reads back as a 64-bit float
        {1234.56, "123456E-2"},
        {0.1 + 0.2, "30000000000000004E-17"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216"},
        {0.00001f, "0.00001"},
        {1.5e-7f, "1.5E-7"},
        {1e20f, "1.0E+20"}, // the point keeps it a 32-bit float
        {3.4028235e38f, "3.4028235E+38"},
        {static_cast<double>(0.1f), "0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.AsText(), c.text);
        // The read-back must be exactly equal, not merely close, so the text has to carry enough
        // digits for the value's own precision.
        EXPECT_EQ(clsConfigValue::ParseNumber(c.value.AsText()).AsNumber(), c.value.AsNumber());
    }
    // Values that no number text can hold are written as 0.
    EXPECT_EQ(clsConfigValue(inf).AsText(), "0");
    EXPECT_EQ(clsConfigValue(-inf).AsText(), "0");
    EXPECT_EQ(clsConfigValue(std::numeric_limits<float>::quiet_NaN()).AsText(), "0");
}

TEST(ConfigFormatTest, RandomNumbersReadBackExactly) {
    // The fixed seed makes every run test the same values.
    std::mt19937_64 rng(20240601);
    int checked = 0;
    auto check = [&](const clsConfigValue& value) {
        const std::string text = value.AsText();
        const clsConfigValue back = clsConfigValue::ParseNumber(text);
        EXPECT_EQ(back.AsNumber(), value.AsNumber()) << text;
        // The kind after reading depends only on the text: a point gives Float32 and anything else
        // gives Float64, so Int32 and Int16 values come back as Float64.
        EXPECT_EQ(back.Type(), text.find('.') != std::string::npos ? Kind::Float32 : Kind::Float64) << text;
        ++checked;
    };
    for (int i = 0; i < 500; ++i) {
        // Every finite bit pattern: normals, subnormals, huge and tiny magnitudes.
        const double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) check(clsConfigValue(d));
        const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        if (std::isfinite(f)) check(clsConfigValue(f));
        // Values of everyday size.
        check(clsConfigValue(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 70))));
        check(clsConfigValue(static_cast<float>(static_cast<int32_t>(rng())) / 1000.0f));
        check(clsConfigValue(static_cast<int32_t>(rng())));
        check(clsConfigValue(static_cast<int16_t>(rng())));
    }
    // The four unconditional checks give 2000 per run, so passing also needs most random bit
    // patterns to have been finite.
    EXPECT_GT(checked, 2500);
}

// ---------------------------------------------------------------------------
// Reading

struct ParseCase {
    // Shown by SCOPED_TRACE so a failing row can be identified.
    const char* name;
    std::string text;
    // Compared with exactKinds set, so a double here expects a Float64 and a float expects a
    // Float32.
    SectionPtr expected;
};

TEST(ConfigParseTest, AcceptedInputTable) {
    // The rows pin down how input is read. &H is hexadecimal and &O is octal; they are read as 32
    // bits, so &HFFFFFFFF gives -1. Reading a number stops at the first unfitting character, and
    // blanks and line breaks inside keys and numbers are dropped. A value left without its closing
    // ";" or quote is dropped together with its key. A stray "}" at the top level, or an unclosed
    // comment, ends reading.
    const std::vector<ParseCase> cases = {
        {"line comment", "// note = 5;\na=1;", MakeSection({{"a", 1.0}})},
        {"line comment without LF ends reading", "a=1;// b=2;", MakeSection({{"a", 1.0}})},
        {"block comment across lines", "/* b=2;\n c=3; */a=1;", MakeSection({{"a", 1.0}})},
        {"block comment closes from its own slash on", "/*/a=1;", MakeSection({{"a", 1.0}})},
        {"unclosed block comment ends reading", "a=1;/* b=2;", MakeSection({{"a", 1.0}})},
        {"comments inside a text are text", "a=\"// x /* y */\";", MakeSection({{"a", "// x /* y */"}})},
        {"after = a comment's e starts a number", "a = // the port\n 900;", MakeSection({{"a", 0.0}})},
        {"after = a comment's digit starts a number", "a = /* 7 */ 9;", MakeSection({{"a", 7.0}})},
        {"key followed by ;", "a;", MakeSection({{"a", 0.0}})},
        {"; after } stores 0 under the empty key", "s\n{\n}\n;",
         MakeSection({{"s", MakeSection({})}, {"", 0.0}})},
        {"after = everything that cannot begin a value is skipped", "a =;\nb = 5;",
         MakeSection({{"a", 5.0}})},
        {"keys lose line breaks and blanks", "my\nkey = 1;\nm y=2;",
         MakeSection({{"mykey", 1.0}, {"my", 2.0}})},
        {"a lone slash in a key is dropped", "a/b=1;", MakeSection({{"ab", 1.0}})},
        {"point makes a 32-bit float", "a=0.5;b=.5;c=5.;",
         MakeSection({{"a", 0.5f}, {"b", 0.5f}, {"c", 5.0f}})},
        {"hexadecimal and octal", "a=&HFF;b=&hff;c=&O17;d=&HFFFFFFFF;e=&H7FFFFFFF;f=&H0000000001;g=&HFFx;",
         MakeSection({{"a", 255.0},
                      {"b", 255.0},
                      {"c", 15.0},
                      {"d", -1.0},
                      {"e", 2147483647.0},
                      {"f", 1.0},
                      {"g", 255.0}})},
        {"number reading stops at the first unfitting character", "a=12abc;b=1.5.3;c=1e;d=-;e=e5;f=&X1;",
         MakeSection({{"a", 12.0}, {"b", 1.5f}, {"c", 1.0}, {"d", 0.0}, {"e", 0.0}, {"f", 0.0}})},
        {"exponents with E or D, blanks ignored", "a=-1.5e3;b=2D3;c=1 000;d=1\n5;e=2.5E-1;",
         MakeSection({{"a", -1500.0f}, {"b", 2000.0}, {"c", 1000.0}, {"d", 15.0}, {"e", 0.25f}})},
        {"too small reads as 0", "a=1e-400;b=1.0e-50;", MakeSection({{"a", 0.0}, {"b", 0.0f}})},
        {"escapes", "a=\"x\\q\\\"\\\\\\n\\r\\t\";", MakeSection({{"a", "xq\"\\\n\r\t"}})},
        {"raw TAB and CR in a text are lost", "a=\"x\ty\r\";", MakeSection({{"a", "xy"}})},
        {"numeric escapes", "a=\"\\065x\";b=\"\\2.5z\";", MakeSection({{"a", "Ax"}, {"b", "\x02z"}})},
        {"numeric escape consumes the closing quote", "a=\"\\65\"bc\";", MakeSection({{"a", "Abc"}})},
        {"characters between closing quote and ; are ignored", "a=\"x\" junk \"more\";b=\"w\";",
         MakeSection({{"a", "x"}, {"b", "w"}})},
        {"same key in two sections", "a=1;s{a=2;}",
         MakeSection({{"a", 1.0}, {"s", MakeSection({{"a", 2.0}})}})},
        {"nesting continues behind the inner }", "o{a=1;i{b=\"x\";}c=2;}d=3;",
         MakeSection(
             {{"o", MakeSection({{"a", 1.0}, {"i", MakeSection({{"b", "x"}})}, {"c", 2.0}})}, {"d", 3.0}})},
        {"missing } ends with the text", "s{a=1;", MakeSection({{"s", MakeSection({{"a", 1.0}})}})},
        {"} at the top level ends reading", "a=1;}b=2;", MakeSection({{"a", 1.0}})},
        {"unterminated text is dropped with its key", "a=1;b=\"xyz", MakeSection({{"a", 1.0}})},
        {"unterminated number is dropped with its key", "a=1;b=5", MakeSection({{"a", 1.0}})},
        {"backslash at the very end", "a=1;b=\"x\\", MakeSection({{"a", 1.0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is parsed into a fresh configuration, so the rows cannot affect one another.
        EXPECT_TRUE(SameTree(*c.expected, *Parse(c.text), true));
    }
}

struct FailCase {
    const char* name;
    std::string text;
    // The clsError source and description each row must raise.
    std::string source;
    std::string message;
};

TEST(ConfigParseTest, ErrorsLeaveTheTreeAsItWas) {
    // Duplicate keys are reported by the dictionary that holds the entries, with its own source
    // and message. Number and escape errors are reported by clsConfigValue.
    const std::string dict = kestrova::Dictionary<int>::kSource;
    const std::string dup = kestrova::Dictionary<int>::kDuplicateKey;
    const std::string cfg = clsConfigValue::kSource;
    // The rows cover duplicates at any depth, including ";" after a section storing under the
    // empty key twice. They also cover numeric escapes above 255, floats beyond their kind's
    // range, and hexadecimal or octal beyond 32 bits.
    const std::vector<FailCase> cases = {
        {"same key twice", "a=1;a=\"x\";", dict, dup},
        {"same key twice in a nested section", "s{a=1;b;a;}", dict, dup},
        {"two ; after sections", "s{}\n;\nt{}\n;", dict, dup},
        {"section under a taken key", "a=1;a{}", dict, dup},
        {"numeric escape above 255", "a=\"\\256\";", cfg, clsConfigValue::kInvalidArgument},
        {"numeric escape rounding to 256", "a=\"\\9E9\";", cfg, clsConfigValue::kInvalidArgument},
        {"64-bit float overflow", "a=1e309;", cfg, clsConfigValue::kOverflow},
        {"32-bit float overflow", "a=3.5e38;", cfg, clsConfigValue::kOverflow},
        {"hexadecimal beyond 32 bits", "a=&H100000000;", cfg, clsConfigValue::kOverflow},
        {"octal beyond 32 bits", "a=&O40000000000;", cfg, clsConfigValue::kOverflow},
    };
    clsConfiguration config;
    // The tree every failed read must leave untouched.
    config.InputConfiguration("keep = 1;\ns { inner = \"x\"; }");
    const std::string before = config.OutputConfiguration("\n", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The leading "first=1;" is accepted before the error is reached, so an unchanged tree
            // shows the whole partial read was discarded.
            config.InputConfiguration("first=1;" + c.text);
            ADD_FAILURE() << "no error";
        } catch (const clsError& e) {
            EXPECT_EQ(e.Source(), c.source);
            EXPECT_EQ(e.Description(), c.message);
        }
        // The same configuration is reused for every row, so one failure that changed the tree
        // would also make every later row fail.
        EXPECT_EQ(config.OutputConfiguration("\n", false), before);
    }
}

// Random trees survive writing and reading in both layouts, and reading what was
// written and writing it again gives the same text.
TEST(ConfigParseTest, RandomTreesRoundTrip) {
    // A fixed seed keeps the generated trees the same on every run.
    std::mt19937 rng(1234567);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Letters, digits and several punctuation characters, including the quote and the backslash,
    // so keys exercise more than plain words.
    const std::string keyChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&\"\\*";

    // Builds a random section recursively. Only case 6 adds a nested section, and it can be picked
    // only while depth is below 3, so trees are at most four levels deep counting the root.
    std::function<SectionPtr(int)> makeTree = [&](int depth) {
        auto section = std::make_shared<clsConfigSection>();
        const int count = pick(depth == 0 ? 8 : 5);
        for (int i = 0; i < count; ++i) {
            std::string key;
            // Lengths 0 to 5, so empty keys are generated as well.
            const int length = pick(6); // the empty key too
            for (int j = 0; j < length; ++j)
                key += keyChars[pick(static_cast<int>(keyChars.size()))];
            // A repeated key is skipped rather than added a second time, so a section can hold
            // fewer than count entries.
            if (section->Exists(key)) continue;
            switch (pick(depth < 3 ? 7 : 6)) {
            case 0: {
                std::string text;
                // Up to 11 arbitrary bytes, including control characters, which must survive
                // through escaping.
                const int textLength = pick(12);
                for (int j = 0; j < textLength; ++j)
                    text += static_cast<char>(pick(256));
                section->Add(key, text);
                break;
            }
            case 1:
                section->Add(key, static_cast<int32_t>(rng()));
                break;
            case 2:
                section->Add(key, static_cast<int16_t>(rng()));
                break;
            case 3: {
                const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
                // Non-finite floats would be written as "0" and could not round-trip, so a fixed
                // finite value replaces them.
                section->Add(key, std::isfinite(f) ? f : 1.25f);
                break;
            }
            case 4: {
                const double d = std::bit_cast<double>((static_cast<uint64_t>(rng()) << 32) | rng());
                // Two 32-bit draws give the full 64 bits of a double, so every exponent range is
                // reached.
                section->Add(key, std::isfinite(d) ? d : -3.5);
                break;
            }
            case 5:
                // Dividing a 32-bit integer by 64 gives an exact double with up to six binary
                // fraction digits.
                section->Add(key, static_cast<double>(static_cast<int32_t>(rng())) / 64.0);
                break;
            default:
                section->Add(key, makeTree(depth + 1));
                break;
            }
        }
        return section;
    };

    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        clsConfiguration config;
        SectionPtr tree = makeTree(0);
        for (const auto& key : tree->Keys())
            config.WriteSetting(key, *tree->Find(key), true);
        // Each tree is checked in all four combinations of layout and line break.
        for (const bool whitespace : {true, false}) {
            for (const std::string newLine : {"\r\n", "\n"}) {
                const std::string text = config.OutputConfiguration(newLine, whitespace);
                clsConfiguration back;
                back.InputConfiguration(text);
                // Comparison is by value, not kind, because integers and doubles do not keep their
                // kind through text.
                ASSERT_TRUE(SameTree(*tree, *back.Root(true), false)) << text;
                // Writing the read-back tree must reproduce the text byte for byte, which shows
                // the written form is stable.
                ASSERT_EQ(back.OutputConfiguration(newLine, whitespace), text);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The tree and its sharing

TEST(ConfigTreeTest, RootCopyIsIsolatedAndLiveRootIsNot) {
    clsConfiguration config;
    config.InputConfiguration("port = 900; s { x = 1; }");
    const std::string before = config.OutputConfiguration("\n", false);

    // Root(false) hands out a deep copy. Changes to it, including nested sections, must not reach
    // the configuration.
    SectionPtr copy = config.Root(false);
    // Item on a missing key returns the empty value, whose text is "" and whose number is 0, and
    // it adds nothing to the tree.
    EXPECT_EQ(copy->Item("missing").AsText(), ""); // the empty value: empty text and 0
    EXPECT_EQ(copy->Item("absent").AsNumber(), 0);
    EXPECT_EQ(copy->Item("absent").AsInt32(), 0);
    copy->SetItem("port", int32_t{1});
    copy->Find("s")->Section()->SetItem("x", "changed");
    EXPECT_EQ(config.OutputConfiguration("\n", false), before);
    EXPECT_FALSE(config.Root(true)->Exists("missing"));

    // Root(true) hands out the stored tree itself. Changing an existing key keeps its position, a
    // new key goes at the end, and nested sections are shared too.
    SectionPtr live = config.Root(true);
    live->SetItem("port", int32_t{1000});                 // in place
    live->SetItem("nickname", "me");                      // appended
    live->Find("s")->Section()->SetItem("x", int32_t{2}); // nested
    EXPECT_EQ(config.OutputConfiguration("\n", false), "port=1000;\ns\n{\nx=2;\n}\nnickname=\"me\";\n");

    // A new root leaves what a caller holds valid but apart from the configuration.
    config.NewConfiguration();
    live->SetItem("late", int32_t{1});
    EXPECT_EQ(config.OutputConfiguration("\n", false), "");
}

TEST(ConfigTreeTest, ReadWriteAndRemoveSettings) {
    clsConfiguration config;
    config.InputConfiguration("a = 1; s { x = \"v\"; } b = \"t\";");

    // Reading: a section live or copied, a missing key gives Default itself and stores nothing.
    SectionPtr liveS = config.ReadSetting("s", {}, true).Section();
    SectionPtr copyS = config.ReadSetting("s", {}, false).Section();
    EXPECT_EQ(liveS, config.Root(true)->Find("s")->Section());
    EXPECT_NE(copyS, liveS);
    copyS->SetItem("x", "copy");
    EXPECT_EQ(config.Root(true)->Find("s")->Section()->Find("x")->AsText(), "v");
    liveS->SetItem("x", "live");
    EXPECT_EQ(config.Root(true)->Find("s")->Section()->Find("x")->AsText(), "live");
    SectionPtr fallback = MakeSection({});
    // A missing key returns the Default argument itself, the same pointer and not a copy.
    EXPECT_EQ(config.ReadSetting("none", fallback, false).Section(), fallback);
    EXPECT_EQ(config.ReadSetting("none").AsText(), "");
    // Default is used only when the key is absent; here the stored "t" wins over "default".
    EXPECT_EQ(config.ReadSetting("b", "default").AsText(), "t");
    EXPECT_FALSE(config.Root(true)->Exists("none"));

    // Writing: existing keys keep their place; a section is stored itself or as a copy.
    SectionPtr stored = MakeSection({{"k", int32_t{1}}});
    SectionPtr shared = MakeSection({{"k", int32_t{1}}});
    config.WriteSetting("a", "first");
    config.WriteSetting("copied", stored, false);
    config.WriteSetting("shared", shared, true);
    stored->SetItem("k", int32_t{2});
    shared->SetItem("k", int32_t{3});
    // Overwriting "a" keeps its first position; new keys are appended in the order they were
    // written.
    EXPECT_EQ(config.Root(true)->Keys(), (std::vector<std::string>{"a", "s", "b", "copied", "shared"}));
    EXPECT_EQ(config.ReadSetting("copied").Section()->Find("k")->AsNumber(), 1);
    EXPECT_EQ(config.ReadSetting("shared").Section()->Find("k")->AsNumber(), 3);

    config.RemoveSetting("b");
    // Removing a key that does not exist is expected to pass without an exception.
    config.RemoveSetting("not there");
    EXPECT_EQ(config.Root(true)->Keys(), (std::vector<std::string>{"a", "s", "copied", "shared"}));
}

// Ports and colours are read as 32-bit integers: rounded half to even, out of range an overflow.
TEST(ConfigTreeTest, ValuesReadAsIntegers) {
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2. Likewise
    // -2147483648.5 rounds to the even -2147483648, which is still in range. Text values are read
    // as numbers first, including the &H form.
    const std::vector<std::pair<clsConfigValue, int32_t>> cases = {
        {clsConfigValue(), 0},
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {0.5f, 0},
        {1.5f, 2},
        {2147483647.0, 2147483647},
        {-2147483648.5, -2147483647 - 1},
        {"900", 900},
        {"&HFF00FF", 0xFF00FF},
        {"", 0},
        {int16_t{-7}, -7},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(value.AsInt32(), expected) << value.AsText();

    // 2147483647.5 rounds to the even 2147483648, one past the Int32 maximum. These values, along
    // with "1e12" and NaN, must raise an overflow instead of being clamped.
    for (const clsConfigValue& value :
         {clsConfigValue(2147483647.5), clsConfigValue(-2147483649.0), clsConfigValue("1e12"),
          clsConfigValue(std::numeric_limits<double>::quiet_NaN())}) {
        try {
            (void)value.AsInt32();
            ADD_FAILURE() << "no overflow for " << value.AsNumber();
        } catch (const clsError& e) {
            EXPECT_EQ(e.Description(), clsConfigValue::kOverflow);
        }
    }
    // A section has no text or number, and a text has no section; asking for the other form raises
    // clsError.
    const clsConfigValue section(MakeSection({}));
    EXPECT_THROW((void)section.AsText(), clsError);
    EXPECT_THROW((void)section.AsNumber(), clsError);
    EXPECT_THROW((void)clsConfigValue("x").Section(), clsError);
}

// ---------------------------------------------------------------------------
// Files

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // A randomly named directory under the system temp path keeps runs apart; TearDown removes
        // it with all its content.
        mDir = std::filesystem::temp_directory_path() / ("kestrova_cfg_test_" + std::to_string(seed()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string PathOf(const std::string& name) const { return (mDir / name).string(); }
    // Binary mode keeps CR LF bytes exactly as written.
    static std::string Content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::filesystem::path mDir;
};

TEST_F(ConfigFileTest, MissingFileIsCreatedEmptyAndGivesAnEmptyRoot) {
    clsConfiguration config;
    // The old content must be gone after the load, which shows that a missing file replaces the
    // root with an empty one.
    config.InputConfiguration("old = 1;");
    const std::string path = PathOf("kestrovaserver.cfg");
    config.LoadConfiguration(path);
    EXPECT_EQ(config.Root(true)->Count(), 0u);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(ConfigFileTest, SaveReplacesTheWholeFileAndLoadsBack) {
    const std::string path = PathOf("kestrovaclient.cfg");
    // The old file is longer than the new content, so any leftover 'x' bytes would show if the
    // file were overwritten in place instead of replaced.
    Write(path, std::string(500, 'x'));
    clsConfiguration config;
    config.WriteSetting("nickname", "Guest");
    config.WriteSetting("localport", int32_t{900});
    config.SaveConfiguration(path, "\r\n", true);
    EXPECT_EQ(Content(path), "nickname = \"Guest\";\r\nlocalport = 900;\r\n");

    clsConfiguration loaded;
    loaded.LoadConfiguration(path);
    EXPECT_TRUE(SameTree(*config.Root(true), *loaded.Root(true), false));

    config.NewConfiguration();
    config.SaveConfiguration(path, "\r\n", true);
    EXPECT_EQ(Content(path), ""); // an empty tree gives an empty file
    // Only the target file may remain in the directory; no temporary file is left behind.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(mDir), {}).size(), 1u);
}

TEST_F(ConfigFileTest, LoadErrorsRaiseThePlatformMessageAndKeepTheRoot) {
    clsConfiguration config;
    config.InputConfiguration("keep = 1;");
    std::filesystem::create_directories(mDir / "adir");
    Write(PathOf("dup.cfg"), "a=1;a=2;");
    // The paths are a directory, a file in a missing directory, and a file with a duplicate key.
    // Each must throw and leave the earlier tree in place.
    for (const std::string& path : {PathOf("adir"), PathOf("nodir/x.cfg"), PathOf("dup.cfg")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(config.LoadConfiguration(path), clsError);
        EXPECT_EQ(config.OutputConfiguration("\n", false), "keep=1;\n");
    }
    try {
        config.LoadConfiguration(PathOf("adir"));
    } catch (const clsError& e) {
        EXPECT_EQ(e.Source(), "clsConfiguration");
        // The description is the platform's text for the errno value, here "is a directory".
        EXPECT_EQ(e.Description(), std::strerror(EISDIR));
    }
    // Loading must not create the missing parent directory.
    EXPECT_FALSE(std::filesystem::exists(mDir / "nodir"));
}

// A save that cannot be completed raises the platform's error and leaves the old
// file whole.
TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileWhole) {
    const std::string path = PathOf("kestrovaclient.cfg");
    Write(path, "old = 1;\n");
    clsConfiguration config;
    config.WriteSetting("new", int32_t{2});

    // The file is written beside the target first: block that name.
    std::filesystem::create_directories(path + ".tmp");
    // The blocked ".tmp" name stops the save before the target is touched, so the old content
    // stays.
    EXPECT_THROW(config.SaveConfiguration(path, "\n", true), clsError);
    EXPECT_EQ(Content(path), "old = 1;\n");
    std::filesystem::remove(path + ".tmp");

    // A target that cannot be replaced; nothing is left behind.
    std::filesystem::create_directories(mDir / "adir");
    // A directory cannot be replaced by the saved file; the temporary file made for the attempt
    // must be gone afterwards.
    EXPECT_THROW(config.SaveConfiguration(PathOf("adir"), "\n", true), clsError);
    EXPECT_FALSE(std::filesystem::exists(PathOf("adir.tmp")));
    // A missing parent directory also fails without creating anything or touching the earlier
    // file.
    EXPECT_THROW(config.SaveConfiguration(PathOf("nodir/x.cfg"), "\n", true), clsError);
    EXPECT_EQ(Content(path), "old = 1;\n");
}
