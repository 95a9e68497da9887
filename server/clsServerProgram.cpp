/*
 * Builds the server program's version strings and file paths, and runs its start-up in a fixed
 * order (log, then configuration, then relay) and its once-only exit. Until Start succeeds mRelay
 * is null: Listen returns false and ListenFailureText falls back to a fixed reason. The destructor
 * detaches the relay's display hooks before destroying it, so nothing fires into a window that may
 * already be gone.
 */
#include "server/clsServerProgram.h"

#include <cmath>
#include <exception>
#include <memory>

namespace kestrova::server {

namespace {

const char* const kPortKey = "localport";
const char* const kCannotListen = "Cannot listen";

std::string JoinPath(const std::string& directory, const char* name) {
    // An empty directory yields the bare file name, resolved against the working directory; a
    // trailing slash is not doubled, so "logs/" gives "logs/kestrovaserver.log".
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

} // namespace

clsServerProgram::clsServerProgram(clsSocketFactory& factory)
    : mFactory(factory), mLog(kTitle, kMajor, kMinor, kRevision) {}

clsServerProgram::~clsServerProgram() {
    // The relay's display hooks may point into a window that is already gone.
    if (mRelay) {
        mRelay->UpdateCounters = nullptr;
        mRelay->RefreshClientList = nullptr;
    }
    mRelay.reset();
}

std::string clsServerProgram::VersionText() {
    return std::to_string(kMajor) + "." + std::to_string(kMinor) + " build " + std::to_string(kRevision);
}

std::string clsServerProgram::TitleAndVersion() {
    return std::string(kTitle) + " " + VersionText();
}

std::string clsServerProgram::VersionLine() {
    return std::string(kTitle) + " version " + VersionText();
}

std::string clsServerProgram::LogPath() const {
    return JoinPath(mDirectory, kLogFile);
}

std::string clsServerProgram::ConfigPath() const {
    return JoinPath(mDirectory, kConfigFile);
}

bool clsServerProgram::Start(const std::string& directory) {
    mDirectory = directory;
    mStartError.clear();
    try {
        // Either step may throw; the relay is made only after both have succeeded, so a failure
        // here leaves no new relay behind.
        mLog.StartLog(LogPath(), false);
        mConfig.LoadConfiguration(ConfigPath());
    } catch (const std::exception& e) {
        mStartError = e.what();
        return false;
    }
    mRelay = std::make_unique<clsRelay>(mFactory, mLog, mConfig, ConfigPath(), mClients, mPackets);
    return true;
}

bool clsServerProgram::Listen() {
    return mRelay && mRelay->Listen();
}

std::string clsServerProgram::ListenFailureText() const {
    const std::string reason = mRelay ? mRelay->ListenError() : std::string("the server has not started");
    // Name the port when the configuration holds a usable one: then the port
    // itself is what failed (in use, not permitted).
    const auto root = mConfig.Root(false);
    const clsConfigValue* value = root->Find(kPortKey);
    if (value && !value->IsSection() && value->IsNumber()) {
        const double port = value->AsNumber();
        // Only a whole number in 1 to 65535 is named as the port: 8080 gives "Cannot listen on
        // port 8080: ...", while 0, 70000 or 80.5 fall through to the plain text.
        if (port >= 1 && port <= 65535 && std::floor(port) == port)
            return std::string(kCannotListen) + " on port " + std::to_string(static_cast<int>(port)) + ": " +
                   reason;
    }
    return std::string(kCannotListen) + ": " + reason;
}

void clsServerProgram::ReleaseLog() {
    // Releasing the log closes its file; an entry that anything still writes goes nowhere.
    mLog.Close();
}

void clsServerProgram::ExitProgram() {
    // The guard matters because CloseWindow closes the window, and the window's closeEvent calls
    // ExitProgram again.
    if (mExiting) return;
    mExiting = true;
    ReleaseLog();
    if (CloseWindow) CloseWindow();
    if (Quit) Quit();
}

} // namespace kestrova::server
