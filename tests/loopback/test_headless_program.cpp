/*
 * Runs the built server as a child process in headless mode against a fresh directory and checks
 * it from outside. A loopback peer chats with it, signals restart and stop it, and its log file,
 * standard output, standard error and exit code are compared with what is expected. The fixture
 * gathers both output streams as they arrive, so OutputHas can wait on text already printed. It
 * kills any process still running before removing the directory.
 */
#include "LoopbackPeer.h"

#include "common/modEnums.h"
#include "fakes/TestDirectory.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

using namespace kestrova;
using kestrova::test::LoopbackPeer;
using kestrova::test::Packet;
using kestrova::test::WaitUntil;

namespace {

// The KESTROVA_BIN_DIR environment variable wins; otherwise the server is expected beside the test
// binary.
QString ServerBinary() {
    QString dir = qEnvironmentVariable("KESTROVA_BIN_DIR");
    if (dir.isEmpty()) dir = QCoreApplication::applicationDirPath();
    return dir + "/KestrovaServer";
}

// Splits on CRLF only. A text ending in CRLF gives no empty last line, since the loop stops at the
// end. A leading CRLF gives an empty first line, which the log check relies on.
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The real program, started headless with its own directory, its standard
// output and error collected as they come.
class HeadlessProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kestrova::test::FreshTestDirectory("kestrova-headless");
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
    }

    // Killing first keeps a running server from holding the port or writing into the directory as
    // it is removed.
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        std::filesystem::remove_all(dir);
    }

    // The configuration names only the port, in the file the server reads from its directory.
    void WriteConfig(quint16 port) {
        std::ofstream(dir / "kestrovaserver.cfg") << "localport = " << port << ";\r\n";
    }

    void Start(const QStringList& extra = {}) {
        process.start(ServerBinary(),
                      QStringList{"--headless", "--dir", QString::fromStdString(dir.string())} + extra);
    }

    bool Finished(int timeoutMs = 10000) {
        return WaitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // Counts occurrences so a test can wait for a line's second appearance, as after a restart.
    bool OutputHas(const QString& text, int count = 1) {
        return WaitUntil([&] { return QString::fromUtf8(out).count(text) >= count; });
    }

    std::string ReadLog() {
        std::ifstream in(dir / "kestrovaserver.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::filesystem::path dir;
    QProcess process;
    QByteArray out;
    QByteArray err;
};

TEST_F(HeadlessProgram, ServesChatsRestartsOnHangUpAndStopsOnTerminate) {
    const quint16 port = test::FreePort();
    ASSERT_NE(port, 0);
    WriteConfig(port);
    Start();
    const QString listening = QString("Listening on port %1").arg(port);
    ASSERT_TRUE(OutputHas(listening)) << out.toStdString() << err.toStdString();

    {
        // The peer lives in this block. Leaving the block destroys the socket and closes the
        // connection, which the server must report.
        LoopbackPeer bob(port);
        // Sends an empty source with command 6 and argument bob. The expected reply is four
        // packets back to back, the first from Client0.
        bob.Send("8: 6 3:bob");
        EXPECT_TRUE(bob.Receives("15:Client0 6 3:bob8:Server 714:Server 5 3:bob14:Server 1 3:bob"));
        bob.Send("10:bob 2 2:hi");
        EXPECT_TRUE(bob.Receives("10:bob 2 2:hi"));
    }
    ASSERT_TRUE(OutputHas("Client bob disconnected (Socket closed)."));

    // SIGHUP: the operator's restart, which listens again.
    ::kill(static_cast<pid_t>(process.processId()), SIGHUP);
    ASSERT_TRUE(OutputHas(listening, 2)) << out.toStdString();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();

    const std::vector<std::string> lines = CrLfLines(ReadLog());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string(70, '-'));
    EXPECT_EQ(lines[2].rfind("Append log at ", 0), 0u) << lines[2];
    EXPECT_GT(lines[2].size(), std::string("Append log at ").size());
    const QRegularExpression entry("^\\[\\d\\d:\\d\\d:\\d\\d\\]  (.*)$");
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_TRUE(entry.match(QString::fromStdString(lines[i])).hasMatch()) << lines[i];
    // Each entry carries a 12-character "[hh:mm:ss]  " prefix, so substr(12) leaves the text
    // alone.
    EXPECT_EQ(lines[3].substr(12), "KestrovaServer version 1.0 build 29");
    EXPECT_EQ(lines[4].substr(12), std::string(58, '-'));

    std::vector<std::string> entries;
    for (std::size_t i = 5; i < lines.size(); ++i)
        entries.push_back(lines[i].substr(12));
    const std::string listeningLine = listening.toStdString();
    // The listening line comes twice, once per start, with the chat in between.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           listeningLine,
                           "Incoming connection",
                           "Loading new socket",
                           "Accepted connection from 127.0.0.1",
                           "** Client0 is now known as bob",
                           "- bob: hi",
                           "Client bob disconnected (Socket closed).",
                           listeningLine,
                       }));

    // Standard output carried every entry line as it was written.
    const QStringList printed = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // The three header lines appear in the log only. Every later line must be printed in the same
    // order.
    ASSERT_EQ(static_cast<std::size_t>(printed.size()), lines.size() - 3);
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(printed[static_cast<int>(i - 3)].toStdString(), lines[i]);
}

TEST_F(HeadlessProgram, SigintStopsItToo) {
    const quint16 port = test::FreePort();
    WriteConfig(port);
    Start();
    ASSERT_TRUE(OutputHas("Listening on port"));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(HeadlessProgram, APortInUseEndsItWithTheReason) {
    QTcpServer holder;
    // Holding the port open for the whole test makes the server's own listen fail.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    WriteConfig(holder.serverPort());
    Start();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(process.exitCode(), 0);
    // Reading once more after exit picks up error text that had not yet been signalled.
    err += process.readAllStandardError();
    const QString expected = QString("Cannot listen on port %1: ").arg(holder.serverPort());
    EXPECT_TRUE(QString::fromUtf8(err).contains(expected)) << err.toStdString();
    EXPECT_NE(ReadLog().find(expected.toStdString()), std::string::npos);
}

TEST_F(HeadlessProgram, AMissingPortOrAnUnwritableLogEndsIt) {
    // No configuration: it is created empty, and there is no port to listen on.
    Start();
    ASSERT_TRUE(Finished());
    EXPECT_NE(process.exitCode(), 0);
    err += process.readAllStandardError();
    EXPECT_TRUE(err.contains("localport")) << err.toStdString();
    EXPECT_TRUE(std::filesystem::exists(dir / "kestrovaserver.cfg"));

    // The log's name taken by a directory.
    std::filesystem::remove(dir / "kestrovaserver.log");
    // A directory under the log's name makes the log impossible to open as a file.
    std::filesystem::create_directories(dir / "kestrovaserver.log");
    // Output from the first run is dropped so the check sees only the second.
    err.clear();
    Start();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(process.exitCode(), 1);
    err += process.readAllStandardError();
    EXPECT_TRUE(err.contains("kestrovaserver.log")) << err.toStdString();
}

// Both options run without the headless setup. --version must print exactly the version line, and
// an unknown option must be named along with the usage text.
TEST_F(HeadlessProgram, VersionAndUsage) {
    process.start(ServerBinary(), {"--version"});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(process.exitCode(), 0);
    out += process.readAllStandardOutput();
    EXPECT_EQ(out, "KestrovaServer version 1.0 build 29\n");

    out.clear();
    process.start(ServerBinary(), {"--no-such-option"});
    ASSERT_TRUE(Finished());
    EXPECT_NE(process.exitCode(), 0);
    err += process.readAllStandardError();
    EXPECT_TRUE(err.contains("--no-such-option")) << err.toStdString();
    EXPECT_TRUE(err.contains("Usage:")) << err.toStdString();
}

} // namespace
