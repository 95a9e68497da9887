/*
 * Tests for clsLog, which writes timestamped entries to a file. StartLog opens a file, replacing
 * or appending to it, and buffers a header. Add buffers entries stamped from the clock, and the
 * buffer goes to disk on ForceWrite, on a later StartLog or on destruction. A line observer sees
 * each stamped line, and failures surface as clsError with source "clsLog". The fixture gives each
 * test its own directory and a fake clock that advances one second per reading. It also switches
 * LC_TIME to "C" so the header's date text does not depend on the machine's locale.
 */
#include "common/clsError.h"
#include "common/clsLog.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using kestrova::clsError;
using kestrova::clsLog;
namespace fs = std::filesystem;

namespace {

// Binary reading keeps CR LF pairs, which the expected texts spell out.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Splits only on CR LF. A trailing piece without CR LF is kept, a text ending in CR LF adds no
// empty last element, and a leading CR LF gives an empty first element.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A temporary directory per test, a server-identified log, and a fake clock
// that starts at 2024-03-14 11:03:07 and moves one second per reading, so
// every line shows which reading it took.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = kestrova::test::FreshTestDirectory("kestrova-log");
        // The result of setlocale may be overwritten by later calls, so it is copied into a string
        // before the locale is changed.
        mOldLocale = std::setlocale(LC_TIME, nullptr);
        std::setlocale(LC_TIME, "C");

        // Fields follow std::tm: years count from 1900 and months from 0.
        mNow.tm_year = 124;
        mNow.tm_mon = 2;
        mNow.tm_mday = 14;
        mNow.tm_wday = 4;
        mNow.tm_yday = 73;
        mNow.tm_hour = 11;
        mNow.tm_min = 3;
        mNow.tm_sec = 7;
        // The current time is returned before the field is advanced, so the first reading gives
        // the starting second and each later reading one more.
        log.SetClock([this] {
            std::tm t = mNow;
            ++mNow.tm_sec;
            return t;
        });
    }
    void TearDown() override {
        std::setlocale(LC_TIME, mOldLocale.c_str());
        fs::remove_all(mDir);
    }
    fs::path Path(const std::string& name) const { return mDir / name; }

    // The three numbers appear in the header as "version 1.0 build 29".
    clsLog log{"KestrovaServer", 1, 0, 29};
    std::tm mNow{};
    fs::path mDir;
    std::string mOldLocale;
};

// The first clock reading stamps the "Append log at" line, and the next two stamp the version and
// separator entries. The separator's 58 dashes plus its 12-character "[hh:mm:ss]  " prefix match
// the 70-dash rule.
const std::string kHeader = "\r\n"
                            "----------------------------------------------------------------------\r\n"
                            "Append log at 03/14/24 11:03:07\r\n"
                            "[11:03:08]  KestrovaServer version 1.0 build 29\r\n"
                            "[11:03:09]  ----------------------------------------------------------\r\n";

TEST_F(LogTest, HeaderThenEntries) {
    auto path = Path("kestrovaserver.log");
    log.StartLog(path.string(), false);
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(log.LogFile(), path.string());
    log.Add("Listening on port 6667");
    log.ForceWrite();

    std::string text = ReadAll(path);
    EXPECT_EQ(text, kHeader + "[11:03:10]  Listening on port 6667\r\n");

    auto lines = SplitCrLf(text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string(70, '-'));
    EXPECT_EQ(lines[4].size(), 70u);
    // The stamp prefix is 12 characters, so the rest of the line must be exactly the 58 dashes.
    EXPECT_EQ(lines[4].substr(12), std::string(58, '-'));
}

TEST_F(LogTest, VersionNumbersHaveNoLeadingZeros) {
    // Version 0.9 and build 56 show that the numbers are printed without padding. This clock
    // returns the same time on every reading.
    clsLog client("KestrovaClient", 0, 9, 56);
    client.SetClock([] {
        std::tm t{};
        t.tm_mday = 1;
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 3;
        return t;
    });
    auto path = Path("kestrovaclient.log");
    client.StartLog(path.string(), false);
    client.ForceWrite();
    auto lines = SplitCrLf(ReadAll(path));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "[09:05:03]  KestrovaClient version 0.9 build 56");
}

TEST_F(LogTest, AppendFalseReplacesAppendTrueKeeps) {
    const std::string old = "[10:00:00]  earlier run\r\n";
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "replace");
        auto path = Path(append ? "a.log" : "r.log");
        WriteAll(path, old);
        // The clock is reset so that each iteration's header matches kHeader again.
        mNow.tm_sec = 7;
        {
            clsLog other("KestrovaServer", 1, 0, 29);
            other.SetClock([this] {
                std::tm t = mNow;
                ++mNow.tm_sec;
                return t;
            });
            // The inner scope ends the log here, which writes out the buffered header before the
            // file is read.
            other.StartLog(path.string(), append);
        }
        EXPECT_EQ(ReadAll(path), (append ? old : "") + kHeader);
    }
}

TEST_F(LogTest, NotOpenLogWritesNothingAndRaisesNothing) {
    EXPECT_FALSE(log.IsOpen());
    EXPECT_NO_THROW(log.Add("before start"));
    EXPECT_NO_THROW(log.ForceWrite());

    auto path = Path("missing-dir") / "x.log";
    try {
        log.StartLog(path.string(), false);
        FAIL() << "StartLog on a missing directory must throw";
    } catch (const clsError& e) {
        EXPECT_EQ(e.Source(), "clsLog");
        // A failed start reports number -1 and names the path in its description.
        EXPECT_EQ(e.Number(), -1);
        EXPECT_NE(e.Description().find(path.string()), std::string::npos) << e.Description();
    }
    EXPECT_FALSE(log.IsOpen());
    EXPECT_NO_THROW(log.Add("after failed start"));
    EXPECT_NO_THROW(log.ForceWrite());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, FailedStartClosesThePreviousLog) {
    auto first = Path("first.log");
    log.StartLog(first.string(), false);
    log.Add("last line of first");
    EXPECT_THROW(log.StartLog(Path("nope/second.log").string(), false), clsError);
    EXPECT_FALSE(log.IsOpen());
    log.Add("goes nowhere");
    // The entry buffered before the failed start must already be in the first file, so the failed
    // start closed the first log properly.
    EXPECT_EQ(SplitCrLf(ReadAll(first)).back(), "[11:03:10]  last line of first");
}

TEST_F(LogTest, UndeletableFileIsAnError) {
    // Even root may not unlink a procfs entry.
    if (!fs::exists("/proc/version")) GTEST_SKIP() << "no /proc";
    // A replacing start has to delete the existing file, so a file that cannot be deleted makes
    // StartLog throw.
    EXPECT_THROW(log.StartLog("/proc/version", false), clsError);
    EXPECT_FALSE(log.IsOpen());
}

TEST_F(LogTest, EntryTextIsWrittenUnchanged) {
    auto path = Path("t.log");
    log.StartLog(path.string(), false);
    log.Add("");
    log.Add("  padded  ");
    log.Add("first\r\nsecond");
    log.ForceWrite();
    std::string text = ReadAll(path);
    // Entries are written exactly as given: an empty one leaves just the prefix, and an embedded
    // CR LF is neither stamped nor altered.
    EXPECT_EQ(text.substr(kHeader.size()), "[11:03:10]  \r\n"
                                           "[11:03:11]    padded  \r\n"
                                           "[11:03:12]  first\r\nsecond\r\n");
}

TEST_F(LogTest, ForceWriteMakesLinesVisibleAndKeepsAppending) {
    auto path = Path("f.log");
    log.StartLog(path.string(), false);
    log.Add("one");
    // Entries are buffered, not flushed one by one.
    EXPECT_EQ(ReadAll(path), "");

    log.ForceWrite();
    EXPECT_EQ(ReadAll(path), kHeader + "[11:03:10]  one\r\n");

    log.Add("two");
    log.ForceWrite();
    EXPECT_EQ(ReadAll(path), kHeader + "[11:03:10]  one\r\n[11:03:11]  two\r\n");
}

TEST_F(LogTest, SecondStartLogLeavesTheFirstFileComplete) {
    auto first = Path("first.log");
    auto second = Path("second.log");
    log.StartLog(first.string(), false);
    log.Add("in first");
    // Resetting the clock makes the second file's header match kHeader.
    mNow.tm_sec = 7;
    log.StartLog(second.string(), false);
    log.Add("in second");

    // Starting the second log wrote out everything pending for the first, with no ForceWrite.
    EXPECT_EQ(ReadAll(first), kHeader + "[11:03:10]  in first\r\n");
    log.ForceWrite();
    EXPECT_EQ(ReadAll(second), kHeader + "[11:03:10]  in second\r\n");
    EXPECT_EQ(log.LogFile(), second.string());
}

TEST_F(LogTest, DestructionWritesEverythingOut) {
    auto path = Path("d.log");
    {
        clsLog other("KestrovaServer", 1, 0, 29);
        other.StartLog(path.string(), false);
        other.Add("closing");
    }
    EXPECT_NE(ReadAll(path).find("]  closing\r\n"), std::string::npos);
}

TEST_F(LogTest, ObserverSeesEveryEntryLineWithoutLineEnd) {
    std::vector<std::string> seen;
    log.SetLineObserver([&](const std::string& line) { seen.push_back(line); });
    log.Add("not open: not seen");
    log.StartLog(Path("o.log").string(), false);
    log.Add("hello");
    // The blank line, the dash rule and the "Append log at" line are not entries, so the observer
    // sees only the two stamped header lines and "hello". The entry added before StartLog is not
    // reported.
    EXPECT_EQ(seen, (std::vector<std::string>{"[11:03:08]  KestrovaServer version 1.0 build 29",
                                              "[11:03:09]  " + std::string(58, '-'), "[11:03:10]  hello"}));
}

TEST_F(LogTest, FailingWriteReachesTheCaller) {
    // /dev/full accepts the open and fails every write with "no space".
    // Append true: the device itself must never be deleted.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    log.StartLog("/dev/full", true);
    ASSERT_TRUE(log.IsOpen());
    try {
        log.ForceWrite();
        FAIL() << "ForceWrite on a full device must throw";
    } catch (const clsError& e) {
        EXPECT_EQ(e.Source(), "clsLog");
        EXPECT_NE(e.Description().find("/dev/full"), std::string::npos) << e.Description();
    }
    // An entry larger than the stream buffer goes straight to the device.
    EXPECT_THROW(log.Add(std::string(1 << 20, 'x')), clsError);
    EXPECT_TRUE(log.IsOpen());
}

} // namespace
