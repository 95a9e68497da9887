/*
 * Parses the server's argument words into flags, a directory and the first error found. The
 * minimized test is a substring search over the whole joined, lower-cased line, so it matches
 * "-MINIMIZED" or a word merely containing it. All other options are matched exactly and
 * case-sensitively, one word at a time. Later errors never replace the first one.
 */
#include "server/clsCommandLine.h"

#include <algorithm>
#include <cctype>

namespace kestrova::server {

namespace {

const char* const kMinimized = "-minimized";
const char* const kDirOption = "--dir";
const char* const kDirPrefix = "--dir=";
const char* const kHeadlessOption = "--headless";
const char* const kHelpOption = "--help";
const char* const kVersionOption = "--version";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

clsCommandLine::clsCommandLine(const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    mMinimized = Lower(joined).find(kMinimized) != std::string::npos;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == kDirOption) {
            // When --dir is the last word or is followed by an empty word, only the first error is
            // kept and scanning goes on.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                if (mError.empty()) mError = "--dir needs a directory";
                continue;
            }
            // Any non-empty next word is taken and skipped, even one that begins with "--": "--dir
            // --help" sets the directory to "--help" and leaves Help false.
            mDirectory = args[++i];
        } else if (StartsWith(arg, kDirPrefix)) {
            // For "--dir=/srv/k" the text after the six-character prefix, "/srv/k", becomes the
            // directory.
            mDirectory = arg.substr(std::string(kDirPrefix).size());
            if (mDirectory.empty() && mError.empty()) mError = "--dir needs a directory";
        } else if (arg == kHeadlessOption) {
            mHeadless = true;
        } else if (arg == kHelpOption) {
            mHelp = true;
        } else if (arg == kVersionOption) {
            mVersion = true;
        } else if (StartsWith(arg, "--") && mError.empty()) {
            mError = "unknown option " + arg;
        }
    }
}

std::string clsCommandLine::Usage(const std::string& programName) {
    return "Usage: " + programName +
           " [--dir DIR] [--headless] [-minimized] [--help] [--version]\n"
           "\n"
           "The relay of the Kestrova chat system.\n"
           "\n"
           "  --dir DIR    program directory holding kestrovaserver.cfg and kestrovaserver.log\n"
           "               (default: the program's own directory when writable, else the\n"
           "               per-user data directory)\n"
           "  --headless   no window and no tray icon; log lines are also printed to standard\n"
           "               output; SIGHUP restarts the listener, SIGINT and SIGTERM stop\n"
           "  -minimized   start hidden, with only the tray icon\n"
           "  --help       show this text\n"
           "  --version    show the program's version\n";
}

} // namespace kestrova::server
