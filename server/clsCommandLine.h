#pragma once

#include <string>
#include <vector>

namespace kestrova::server {

// The server's command line. Options: --dir DIR (or --dir=DIR), --headless,
// --help, --version; "-minimized" anywhere in the lower-cased command line
// starts the server hidden. Other words that do not begin with "--" are left
// alone (the window toolkit takes its own options such as -platform).
class clsCommandLine {
public:
    // args: the words after the program's name.
    explicit clsCommandLine(const std::vector<std::string>& args);

    const std::string& Directory() const { return mDirectory; }
    bool Headless() const { return mHeadless; }
    bool Minimized() const { return mMinimized; }
    bool Help() const { return mHelp; }
    bool Version() const { return mVersion; }
    // Why the command line cannot be used; empty when it can.
    const std::string& Error() const { return mError; }

    // The text --help prints.
    static std::string Usage(const std::string& programName);

private:
    std::string mDirectory;
    bool mHeadless = false;
    bool mMinimized = false;
    bool mHelp = false;
    bool mVersion = false;
    std::string mError;
};

} // namespace kestrova::server
