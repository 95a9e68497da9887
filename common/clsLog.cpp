#include "common/clsLog.h"

#include "common/clsError.h"
#include "common/clsPlatform.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrova {

namespace {

const char* const kSource = "clsLog";
const char* const kDeleteFailed = "Cannot delete log file";
const char* const kOpenFailed = "Cannot open log file";
const char* const kWriteFailed = "Cannot write log file";
const char* const kAppendLogAt = "Append log at ";
const char* const kVersion = " version ";
const char* const kBuild = " build ";
const char* const kLineEnd = "\r\n";
// The header rule; the entry rule is shorter by the 12-character entry prefix
// so that both end in the same column.
constexpr std::size_t kRuleWidth = 70;
constexpr std::size_t kPrefixWidth = 12;

std::string TimePrefix(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d]  ", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// The local short date and long time of the current locale.
std::string DateTimeText(const std::tm& t) {
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &t);
    return std::string(buf, n);
}

} // namespace

clsLog::clsLog() : mClock(LocalNow) {}

clsLog::clsLog(std::string title, int major, int minor, int build) : clsLog() {
    SetProgram(std::move(title), major, minor, build);
}

clsLog::~clsLog() {
    CloseLog();
}

void clsLog::SetProgram(std::string title, int major, int minor, int build) {
    mTitle = std::move(title);
    mMajor = major;
    mMinor = minor;
    mBuild = build;
}

void clsLog::SetClock(Clock clock) {
    mClock = clock ? std::move(clock) : Clock(LocalNow);
}

void clsLog::SetLineObserver(LineObserver observer) {
    mObserver = std::move(observer);
}

void clsLog::StartLog(const std::string& NewLogFile, bool Append) {
    CloseLog();

    if (!Append) {
        // A directory of that name is left alone; opening it fails below.
        std::error_code ec;
        auto status = std::filesystem::symlink_status(NewLogFile, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
            if (std::remove(NewLogFile.c_str()) != 0 && errno != ENOENT) {
                int error = errno;
                mPath = NewLogFile;
                Fail(kDeleteFailed, error);
            }
        }
    }

    mPath = NewLogFile;
    mFile = std::fopen(NewLogFile.c_str(), "ab");
    if (!mFile) Fail(kOpenFailed, errno);

    std::string header = kLineEnd;
    header += std::string(kRuleWidth, '-') + kLineEnd;
    header += kAppendLogAt + DateTimeText(mClock()) + kLineEnd;
    WriteRaw(header);
    Add(mTitle + kVersion + std::to_string(mMajor) + "." + std::to_string(mMinor) + kBuild +
        std::to_string(mBuild));
    Add(std::string(kRuleWidth - kPrefixWidth, '-'));
}

void clsLog::Add(const std::string& WriteString) {
    if (!mFile) return;
    std::string line = TimePrefix(mClock()) + WriteString;
    WriteRaw(line + kLineEnd);
    if (mObserver) mObserver(line);
}

void clsLog::ForceWrite() {
    if (!mFile) return;
    if (std::fflush(mFile) != 0) {
        int error = errno;
        std::clearerr(mFile);
        Fail(kWriteFailed, error);
    }
}

void clsLog::CloseLog() {
    if (!mFile) return;
    // Nothing can report a failure here (destruction, a new StartLog); lines
    // that cannot be written out at this point are lost.
    std::fclose(mFile);
    mFile = nullptr;
}

void clsLog::WriteRaw(const std::string& bytes) {
    errno = 0;
    std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), mFile);
    if (written != bytes.size() || std::ferror(mFile)) {
        int error = errno != 0 ? errno : EIO;
        // The stream stays usable: a later entry tries again.
        std::clearerr(mFile);
        Fail(kWriteFailed, error);
    }
}

void clsLog::Fail(const char* what, int error) const {
    throw clsError(kSource, std::string(what) + " \"" + mPath + "\": " + std::strerror(error));
}

} // namespace kestrova
