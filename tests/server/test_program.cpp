/*
 * Tests command-line parsing and the server program's startup and exit. A table of argument lists
 * checks clsCommandLine's directory, flags and error text, and its usage text is checked for each
 * option. The Program fixture gives each test a fresh directory holding the log and configuration
 * files, and a fake socket factory whose first socket is the listener. Those tests cover the
 * version strings, Start and Listen in sequence, the failures each can report, and the order in
 * which ExitProgram closes the log, the window and the application.
 */
#include "fakes/FakeSocket.h"
#include "fakes/TestDirectory.h"
#include "server/clsCommandLine.h"
#include "server/clsServerProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using kestrova::fakes::FakeSocketFactory;
using kestrova::server::clsCommandLine;
using kestrova::server::clsServerProgram;

namespace {

struct CommandLineCase {
    std::vector<std::string> args;
    std::string dir;
    bool headless;
    bool minimized;
    bool help;
    bool version;
    bool error;
};

// Each row lists the arguments and then the expected directory, headless, minimized, help, version
// and error results, in that order.
TEST(CommandLine, OptionsAndTheMinimizedWord) {
    const CommandLineCase cases[] = {
        {{}, "", false, false, false, false, false},
        {{"--dir", "/srv/chat", "--headless"}, "/srv/chat", true, false, false, false, false},
        {{"--dir=/srv/chat"}, "/srv/chat", false, false, false, false, false},
        {{"-minimized"}, "", false, true, false, false, false},
        {{"-MINIMIZED"}, "", false, true, false, false, false},
        // "-minimized" counts anywhere in the command line, even inside a word.
        {{"x-minimizedy"}, "", false, true, false, false, false},
        {{"--dir", "/tmp/a", "-Minimized"}, "/tmp/a", false, true, false, false, false},
        {{"-minimise"}, "", false, false, false, false, false},
        {{"--help"}, "", false, false, true, false, false},
        {{"--version"}, "", false, false, false, true, false},
        // Single-dash words belong to the window toolkit (-platform offscreen).
        {{"-platform", "offscreen"}, "", false, false, false, false, false},
        {{"--dir"}, "", false, false, false, false, true},
        {{"--dir="}, "", false, false, false, false, true},
        {{"--verbose"}, "", false, false, false, false, true},
    };
    for (const auto& c : cases) {
        // The joined arguments label each failed expectation so the failing row can be told apart.
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const clsCommandLine line(c.args);
        EXPECT_EQ(line.Directory(), c.dir) << shown;
        EXPECT_EQ(line.Headless(), c.headless) << shown;
        EXPECT_EQ(line.Minimized(), c.minimized) << shown;
        EXPECT_EQ(line.Help(), c.help) << shown;
        EXPECT_EQ(line.Version(), c.version) << shown;
        // An error is signalled only by non-empty error text, so the check compares emptiness, not
        // the message.
        EXPECT_EQ(!line.Error().empty(), c.error) << shown;
    }
}

TEST(CommandLine, UsageNamesEveryOption) {
    const std::string usage = clsCommandLine::Usage("KestrovaServer");
    for (const char* option : {"--dir DIR", "--headless", "-minimized", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override { dir = kestrova::test::FreshTestDirectory("kestrova-program"); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Read(const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void Write(const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    }

    std::filesystem::path dir;
    FakeSocketFactory factory;
};

TEST_F(Program, IdentityTexts) {
    // All three strings share one version text, so changing the version changes each of them.
    EXPECT_EQ(clsServerProgram::VersionText(), "1.0 build 29");
    EXPECT_EQ(clsServerProgram::TitleAndVersion(), "KestrovaServer 1.0 build 29");
    EXPECT_EQ(clsServerProgram::VersionLine(), "KestrovaServer version 1.0 build 29");
}

TEST_F(Program, StartsLogThenConfigurationAndListens) {
    Write("kestrovaserver.log", "an old log\r\n");
    Write("kestrovaserver.cfg", "localport = 4100;\r\n");
    clsServerProgram program(factory);
    // Start reads the directory and opens the log and configuration; Listen is a separate step and
    // uses the port the configuration supplied.
    ASSERT_TRUE(program.Start(dir.string())) << program.StartError();
    ASSERT_TRUE(program.Listen());
    EXPECT_EQ(factory.At(0)->LocalPort(), 4100);
    program.AppLog().ForceWrite();
    const std::string log = Read("kestrovaserver.log");
    // The old file's contents are gone, so starting truncates the log rather than appending.
    EXPECT_EQ(log.find("an old log"), std::string::npos) << "the log starts afresh";
    EXPECT_NE(log.find("]  KestrovaServer version 1.0 build 29\r\n"), std::string::npos);
    EXPECT_NE(log.find("]  Listening on port 4100\r\n"), std::string::npos);
}

TEST_F(Program, AMissingConfigurationIsCreatedEmptyAndRefusesToListen) {
    clsServerProgram program(factory);
    ASSERT_TRUE(program.Start(dir.string())) << program.StartError();
    // Start succeeds with no configuration and writes an empty file, but Listen then has no port;
    // the failure text starts with the port-less prefix.
    EXPECT_TRUE(std::filesystem::exists(dir / "kestrovaserver.cfg"));
    EXPECT_FALSE(program.Listen());
    EXPECT_EQ(program.ListenFailureText().rfind("Cannot listen: ", 0), 0u) << program.ListenFailureText();
}

TEST_F(Program, ListenFailureNamesThePortAndTheReason) {
    Write("kestrovaserver.cfg", "localport = 4101;");
    clsServerProgram program(factory);
    ASSERT_TRUE(program.Start(dir.string()));
    // The listener's failure comes from the fake, and its reason text ends up in the message after
    // the port.
    factory.At(0)->failListen = true;
    EXPECT_FALSE(program.Listen());
    EXPECT_EQ(program.ListenFailureText(), "Cannot listen on port 4101: The bound address is already in use");
}

TEST_F(Program, StartFailsOnAnUnwritableLogOrAnUnreadableConfiguration) {
    {
        // The log's name taken by a directory: the log cannot be opened.
        std::filesystem::create_directories(dir / "kestrovaserver.log");
        clsServerProgram program(factory);
        EXPECT_FALSE(program.Start(dir.string()));
        EXPECT_NE(program.StartError().find("kestrovaserver.log"), std::string::npos) << program.StartError();
        EXPECT_FALSE(program.Started());
        // Removed so the second block fails only because of the configuration.
        std::filesystem::remove_all(dir / "kestrovaserver.log");
    }
    {
        std::filesystem::create_directories(dir / "kestrovaserver.cfg");
        clsServerProgram program(factory);
        EXPECT_FALSE(program.Start(dir.string()));
        EXPECT_FALSE(program.StartError().empty());
        EXPECT_FALSE(program.Started());
    }
}

TEST_F(Program, ExitClosesTheLogThenTheWindowThenQuitsOnce) {
    Write("kestrovaserver.cfg", "localport = 4102;");
    clsServerProgram program(factory);
    ASSERT_TRUE(program.Start(dir.string()));
    ASSERT_TRUE(program.Listen());

    std::vector<std::string> steps;
    // The window's close request runs the exit procedure again, as closing it does.
    program.CloseWindow = [&] {
        steps.push_back("close window, log " + std::string(program.AppLog().IsOpen() ? "open" : "closed"));
        program.ExitProgram();
    };
    program.Quit = [&] { steps.push_back("quit"); };
    program.ExitProgram();
    program.ExitProgram();
    // Exactly two steps: the log is already closed when the window is asked to close, and Quit
    // runs once despite three ExitProgram calls.
    EXPECT_EQ(steps, (std::vector<std::string>{"close window, log closed", "quit"}));
    EXPECT_TRUE(program.Exiting());

    // Every entry written before the exit is in the file; later ones go nowhere.
    program.AppLog().Add("after the exit");
    // The file is read without ForceWrite, so entries written before the exit were flushed by
    // closing the log.
    const std::string log = Read("kestrovaserver.log");
    EXPECT_NE(log.find("]  Listening on port 4102\r\n"), std::string::npos);
    EXPECT_EQ(log.find("after the exit"), std::string::npos);
}

} // namespace
