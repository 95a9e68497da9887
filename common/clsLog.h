#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace kestrova {

// A program's log file: a header, then one line per entry,
// "[hh:mm:ss]  text" ended by CR LF. The file stays open from StartLog until
// the log is started again or destroyed; entries are buffered and reach the
// file on ForceWrite, a further StartLog or destruction.
class clsLog {
public:
    // Source of the local date and time; LocalNow unless replaced.
    using Clock = std::function<std::tm()>;
    // Receives every entry line as written, without CR LF.
    using LineObserver = std::function<void(const std::string& line)>;

    clsLog();
    // The program whose title and version the header names.
    clsLog(std::string title, int major, int minor, int build);
    ~clsLog();
    clsLog(const clsLog&) = delete;
    clsLog& operator=(const clsLog&) = delete;

    void SetProgram(std::string title, int major, int minor, int build);
    void SetClock(Clock clock);
    void SetLineObserver(LineObserver observer);

    // Closes any open log, deletes NewLogFile first unless Append, opens it
    // for appending and writes the header. Throws clsError when the file
    // cannot be deleted or opened; the log is then not open.
    void StartLog(const std::string& NewLogFile, bool Append);
    // Writes one entry line; does nothing while no log is open. Throws
    // clsError when the write fails.
    void Add(const std::string& WriteString);
    // Puts every line written so far into the file and keeps it open; does
    // nothing while no log is open. Throws clsError when the flush fails.
    void ForceWrite();

    // Releases the log: writes out and closes the file; later entries go nowhere.
    void Close() { CloseLog(); }

    bool IsOpen() const { return mFile != nullptr; }
    // The path given to the last StartLog.
    const std::string& LogFile() const { return mPath; }

private:
    void CloseLog();
    void WriteRaw(const std::string& bytes);
    [[noreturn]] void Fail(const char* what, int error) const;

    std::string mTitle;
    int mMajor = 0;
    int mMinor = 0;
    int mBuild = 0;
    Clock mClock;
    LineObserver mObserver;
    std::string mPath;
    std::FILE* mFile = nullptr;
};

} // namespace kestrova
