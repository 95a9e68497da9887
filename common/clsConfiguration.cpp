/*
 * Loads, parses, formats and saves the settings tree held by clsConfiguration. Text comes from
 * ReadWholeFile or InputConfiguration and goes through Parse, which strips CR and TAB, into
 * ParseSection. ParseSection is a character state machine that recurses on "{" and shares one
 * position counter. The result is assigned to mRoot only after parsing returns, so a thrown error
 * keeps the old tree. Output runs the other way: FormatSection walks each section in insertion
 * order, EscapeString quotes texts, and WriteWholeFile saves through a temporary file that it
 * renames over the target, while CopySection makes the deep copies used when Reference is false.
 */
#include "common/clsConfiguration.h"

#include "common/clsError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kestrova {

namespace {

// Saving writes this file beside the target first and then renames it over the
// target, so that a failed write never leaves a truncated configuration behind.
constexpr const char* kTemporarySuffix = ".tmp";
// Characters that, right after "=", begin a number.
constexpr const char* kNumberStart = "0123456789&-.eE";

// Every file failure becomes a clsError under the configuration source, carrying the C library's
// message for the errno value.
[[noreturn]] void RaiseFileError(int error) {
    throw clsError(clsConfigValue::kSource, std::strerror(error));
}

// The whole content of the file; a missing file is created empty.
std::string ReadWholeFile(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    // Only a missing file (ENOENT) is created; any other open failure, such as a denied
    // permission, is raised.
    if (!file) {
        if (errno != ENOENT) RaiseFileError(errno);
        // Append mode creates the file and never truncates one that appeared meanwhile.
        file = std::fopen(fileName.c_str(), "ab");
        if (!file) RaiseFileError(errno);
        std::fclose(file);
        return {};
    }
    std::string content;
    char buffer[65536];
    std::size_t count;
    // fread returns 0 both at end of file and on error, so ferror is checked afterwards to tell
    // the two apart.
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    if (std::ferror(file)) {
        // errno is saved before fclose, which could overwrite it.
        const int error = errno;
        std::fclose(file);
        RaiseFileError(error);
    }
    std::fclose(file);
    return content;
}

void WriteWholeFile(const std::string& fileName, const std::string& content) {
    const std::string temporary = fileName + kTemporarySuffix;
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) RaiseFileError(errno);
    // Keeps the first failure in the order write, flush, close; the rename is attempted only when
    // all three succeeded.
    int error = 0;
    if (std::fwrite(content.data(), 1, content.size(), file) != content.size()) error = errno;
    if (std::fflush(file) != 0 && error == 0) error = errno;
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), fileName.c_str()) != 0) error = errno;
    if (error != 0) {
        // The target changes only through the rename, so on any failure just the temporary is
        // deleted.
        std::remove(temporary.c_str());
        RaiseFileError(error);
    }
}

// The character of a numeric escape: its text read by the number rule and rounded
// half to even must give a code from 0 to 255.
char CharacterFromCode(const std::string& code) {
    const double value = clsConfigValue::ParseNumber(code).AsNumber();
    // The range check comes before rounding, so AsInt32 is not reached with a far-off value. For
    // example, "065" gives 65 ('A'), "-0.5" rounds half to even to 0 and passes, and "255.5"
    // rounds to 256 and is rejected below.
    if (!(value >= -1 && value <= 256))
        throw clsError(clsConfigValue::kSource, clsConfigValue::kInvalidArgument);
    const int32_t rounded = clsConfigValue(value).AsInt32();
    if (rounded < 0 || rounded > 255)
        throw clsError(clsConfigValue::kSource, clsConfigValue::kInvalidArgument);
    // Going through unsigned char maps codes 128 to 255 to the same byte whether char is signed or
    // not.
    return static_cast<char>(static_cast<unsigned char>(rounded));
}

} // namespace

clsConfiguration::clsConfiguration() : mRoot(std::make_shared<clsConfigSection>()) {}

void clsConfiguration::LoadConfiguration(const std::string& FileName) {
    mRoot = Parse(ReadWholeFile(FileName));
}

void clsConfiguration::InputConfiguration(const std::string& Configuration) {
    mRoot = Parse(Configuration);
}

void clsConfiguration::NewConfiguration() {
    mRoot = std::make_shared<clsConfigSection>();
}

void clsConfiguration::SaveConfiguration(const std::string& FileName, const std::string& NewLine,
                                         bool Whitespace) const {
    WriteWholeFile(FileName, OutputConfiguration(NewLine, Whitespace));
}

std::string clsConfiguration::OutputConfiguration(const std::string& NewLine, bool Whitespace) const {
    return FormatSection(*mRoot, 0, NewLine, Whitespace);
}

clsConfigValue clsConfiguration::ReadSetting(const std::string& Setting, const clsConfigValue& Default,
                                             bool Reference) const {
    const clsConfigValue* found = mRoot->Find(Setting);
    if (!found) return Default;
    // Without Reference the caller gets a fresh tree, so edits to it never reach mRoot.
    if (found->IsSection() && !Reference) return clsConfigValue(CopySection(*found->Section()));
    return *found;
}

void clsConfiguration::WriteSetting(const std::string& Setting, const clsConfigValue& Value, bool Reference) {
    // Without Reference a deep copy is stored, so later edits to the caller's section do not show
    // up here.
    if (Value.IsSection() && !Reference)
        mRoot->SetItem(Setting, clsConfigValue(CopySection(*Value.Section())));
    else
        mRoot->SetItem(Setting, Value);
}

void clsConfiguration::RemoveSetting(const std::string& Setting) {
    if (mRoot->Exists(Setting)) mRoot->Remove(Setting);
}

std::shared_ptr<clsConfigSection> clsConfiguration::Root(bool Reference) const {
    return Reference ? mRoot : CopySection(*mRoot);
}

std::shared_ptr<clsConfigSection> clsConfiguration::Parse(std::string text) {
    // CR and TAB carry no meaning anywhere, not even inside quoted texts.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\t'; });
    std::size_t position = 0;
    // A stray "}" at top level makes ParseSection return, so everything after it is ignored.
    return ParseSection(text, position);
}

// Reads one section from position on; nested sections continue at the shared
// position, so the caller goes on behind the nested section's "}". At the end of
// the text every level returns what it has read; an unfinished entry is dropped.
std::shared_ptr<clsConfigSection> clsConfiguration::ParseSection(const std::string& text,
                                                                 std::size_t& position) {
    // BetweenEntries collects key characters, AfterEquals waits for a quote or a number start,
    // InNumber collects up to ";", InText collects up to an unescaped quote, and AfterText skips
    // to ";".
    enum class State { BetweenEntries, AfterEquals, InNumber, InText, AfterText };
    auto section = std::make_shared<clsConfigSection>();
    std::string key;
    std::string value;
    State state = State::BetweenEntries;

    while (position < text.size()) {
        const char c = text[position++];
        switch (state) {
        case State::BetweenEntries:
            // Blanks and LF are skipped rather than ended on, so "my key=1;" stores under "mykey".
            if (c == ' ' || c == '\n') {
            } else if (c == '{') {
                // The key collected before "{" names the nested section: "Window{W=1;}" adds a
                // section "Window" holding W. A brace with no key before it uses the empty key.
                auto nested = ParseSection(text, position);
                section->Add(key, clsConfigValue(std::move(nested)));
                key.clear();
            } else if (c == '}') {
                return section;
            } else if (c == '=') {
                state = State::AfterEquals;
            } else if (c == ';') {
                // A bare "name;" stores the 64-bit float 0.
                section->Add(key, clsConfigValue(0.0));
                key.clear();
            } else if (c == '/') {
                // A lone "/" that is followed by neither "/" nor "*" is dropped and does not join
                // the key.
                const char next = position < text.size() ? text[position] : '\0';
                if (next == '/') {
                    const std::size_t lf = text.find('\n', position + 1);
                    // A line comment ends after its LF, or runs to the end of the text when there
                    // is none.
                    position = lf == std::string::npos ? text.size() : lf + 1;
                } else if (next == '*') {
                    // The closing "*/" is searched from this "/" on.
                    const std::size_t close = text.find("*/", position - 1);
                    position = close == std::string::npos ? text.size() : close + 2;
                }
            } else {
                key += c;
            }
            break;

        case State::AfterEquals:
            // Any other character, ";" included, is skipped, so the value is whatever quote or
            // number start comes next.
            if (c == '"') {
                state = State::InText;
            } else if (c != '\0' && std::strchr(kNumberStart, c)) {
                // Since "." and "e" start numbers, "=.5;" reads 0.5 as a 32-bit float and "=e;"
                // reads 0 under the number rule.
                value.assign(1, c);
                state = State::InNumber;
            }
            break;

        case State::InNumber:
            if (c == ';') {
                // Everything up to ";" goes to ParseNumber, which drops blanks and LF, so "12 34;"
                // gives 1234.
                section->Add(key, clsConfigValue::ParseNumber(value));
                key.clear();
                value.clear();
                state = State::BetweenEntries;
            } else {
                value += c;
            }
            break;

        case State::InText:
            if (c == '\\') {
                // A backslash at the very end of the text is dropped.
                if (position >= text.size()) break;
                const char escaped = text[position];
                if (escaped >= '0' && escaped <= '9') {
                    // A numeric escape consumes three characters, whatever they are.
                    const std::string code = text.substr(position, 3);
                    position += code.size();
                    // CharacterFromCode may throw, which aborts the whole parse and keeps the old
                    // root.
                    value += CharacterFromCode(code);
                } else {
                    ++position;
                    switch (escaped) {
                    case 'n':
                        value += '\n';
                        break;
                    case 'r':
                        value += '\r';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    default:
                        value += escaped;
                        break; // backslash, double quote and any other character
                    }
                }
            } else if (c == '"') {
                // The text is stored as soon as the closing quote is read, even if no ";" follows.
                section->Add(key, clsConfigValue(value));
                key.clear();
                value.clear();
                state = State::AfterText;
            } else {
                value += c;
            }
            break;

        case State::AfterText:
            if (c == ';') state = State::BetweenEntries;
            break;
        }
    }
    // The end of the text drops any pending key or value and also closes every unclosed nested
    // section.
    return section;
}

std::string clsConfiguration::FormatSection(const clsConfigSection& section, std::size_t depth,
                                            const std::string& NewLine, bool Whitespace) {
    // With Whitespace, each depth adds one TAB of indent and "=" gets a blank on either side.
    const std::string indent = Whitespace ? std::string(depth, '\t') : std::string();
    const std::string pad = Whitespace ? " " : "";
    std::string out;
    for (const auto& [key, value] : section) {
        if (value.IsSection()) {
            if (Whitespace) out += indent + NewLine;
            // The key and "{" sit on separate lines; the parser skips the line break between them,
            // so the key survives reading back.
            out += indent + key + NewLine + indent + "{" + NewLine;
            out += FormatSection(*value.Section(), depth + 1, NewLine, Whitespace);
            out += indent + "}" + NewLine;
            if (Whitespace) out += indent + NewLine;
        } else if (value.IsNumber()) {
            // AsText writes floats that fit 32 bits with a "." and other doubles without one, so
            // the number rule reads each back as the same kind.
            out += indent + key + pad + "=" + pad + value.AsText() + ";" + NewLine;
        } else {
            // Texts, and the empty value as the empty text, which reads the same ("" and 0).
            out += indent + key + pad + "=" + pad + "\"" + EscapeString(value.AsText()) + "\";" + NewLine;
        }
    }
    return out;
}

// One pass with the same result as replacing backslashes first, then LF, CR, TAB
// and double quotes.
std::string clsConfiguration::EscapeString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        // CR and TAB have to be escaped because Parse strips raw ones, even inside quotes.
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            // A raw quote would end InText early when the file is read back.
            out += "\\\"";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

std::shared_ptr<clsConfigSection> clsConfiguration::CopySection(const clsConfigSection& section) {
    auto copy = std::make_shared<clsConfigSection>();
    for (const auto& [key, value] : section) {
        // Nested sections are copied recursively, so the copy shares no section with the original,
        // while texts and numbers are copied as values.
        if (value.IsSection())
            copy->Add(key, clsConfigValue(CopySection(*value.Section())));
        else
            copy->Add(key, value);
    }
    return copy;
}

} // namespace kestrova
