#pragma once

#include "common/clsConfigValue.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kestrova {

// A program's settings: a tree of named values, read from and written to a small
// text format of named entries ended by ";", quoted texts with backslash escapes,
// bare numbers, nested blocks in braces and comments. Sections are shared: an
// argument `Reference` true hands out or stores the live section, false a deep copy.
class clsConfiguration {
public:
    clsConfiguration();

    // Reads and parses the whole file; on success the result replaces the root. A
    // missing file is created empty. File errors raise the platform's message and
    // leave the root as it was, as does a parse error.
    void LoadConfiguration(const std::string& FileName);
    // Parses the text like a file's content; on success the result replaces the root.
    void InputConfiguration(const std::string& Configuration);
    // Replaces the root by a new empty section.
    void NewConfiguration();
    // Formats the root and replaces the file's content with it.
    void SaveConfiguration(const std::string& FileName, const std::string& NewLine, bool Whitespace) const;
    // The formatted root, as SaveConfiguration writes it.
    std::string OutputConfiguration(const std::string& NewLine, bool Whitespace) const;

    // The top-level setting: a section live or copied, any other value copied; a
    // missing key gives Default itself and stores nothing.
    clsConfigValue ReadSetting(const std::string& Setting, const clsConfigValue& Default = {},
                               bool Reference = false) const;
    // Stores the value under a top-level key: a new key at the end, an existing one in
    // place. A section is stored itself when Reference is true, else as a deep copy.
    void WriteSetting(const std::string& Setting, const clsConfigValue& Value, bool Reference = false);
    // Removes a top-level key; a missing key is no error.
    void RemoveSetting(const std::string& Setting);
    // The live root, or a deep copy of the whole tree.
    std::shared_ptr<clsConfigSection> Root(bool Reference) const;

private:
    static std::shared_ptr<clsConfigSection> Parse(std::string text);
    static std::shared_ptr<clsConfigSection> ParseSection(const std::string& text, std::size_t& position);
    static std::string FormatSection(const clsConfigSection& section, std::size_t depth,
                                     const std::string& NewLine, bool Whitespace);
    static std::string EscapeString(const std::string& text);
    static std::shared_ptr<clsConfigSection> CopySection(const clsConfigSection& section);

    std::shared_ptr<clsConfigSection> mRoot;
};

} // namespace kestrova
