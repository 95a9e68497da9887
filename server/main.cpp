// KestrovaServer: start-up in window mode (status window and tray icon) or
// headless mode (no display; log lines on standard output), and the signals
// that stop or restart it.

#include "common/qt/EpollSocketFactory.h"
#include "common/qt/QtSignalPipe.h"
#include "common/qt/QtTrayShell.h"
#include "server/clsCommandLine.h"
#include "server/clsServerProgram.h"
#include "server/frmMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using kestrova::EpollSocketFactory;
using kestrova::QtSignalPipe;
using kestrova::QtTrayShell;
using kestrova::server::clsCommandLine;
using kestrova::server::clsServerProgram;
using kestrova::server::frmMain;

namespace {

// Prefix for every error line written to standard error, both for command-line errors and for
// start and listen failures in either mode.
const char* const kErrorPrefix = "KestrovaServer: ";

// The program's directory: --dir (created when missing), else the
// executable's directory when it is writable, else the per-user data directory.
std::string ProgramDirectory(const clsCommandLine& commandLine) {
    QString dir;
    // An empty Directory() means no --dir was given; the mkpath below creates whichever directory
    // was chosen, including the fallbacks.
    if (!commandLine.Directory().empty()) {
        dir = QFile::decodeName(commandLine.Directory().c_str());
    } else {
        dir = QCoreApplication::applicationDirPath();
        if (!QFileInfo(dir).isWritable())
            dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    QDir().mkpath(dir);
    // encodeName turns the absolute path back into the local file-name encoding, because
    // program.Start takes a std::string.
    return QFile::encodeName(QDir(dir).absolutePath()).toStdString();
}

// Log-line observer for headless mode; the flush after each line lets a pipe reader see every line
// at once instead of when the buffer fills.
void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Order matters: Start first, returning 1 before any handler is installed, then Quit and the
// signal handler, and only then Listen, so a signal during listening already reaches the program.
int RunHeadless(int& argc, char** argv, const clsCommandLine& commandLine) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(clsServerProgram::kTitle);
    // A reader of standard output that went away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // SIGHUP restarts the relay; SIGINT and SIGTERM end the program.
    QtSignalPipe signalPipe({SIGINT, SIGTERM, SIGHUP});
    EpollSocketFactory factory;
    clsServerProgram program(factory);
    program.AppLog().SetLineObserver(PrintLine);
    if (!program.Start(ProgramDirectory(commandLine))) {
        std::cerr << kErrorPrefix << program.StartError() << std::endl;
        return 1;
    }
    // Ends the event loop with code 0, which is what app.exec() then returns.
    program.Quit = [] { QCoreApplication::exit(0); };
    signalPipe.OnSignal = [&program](int signalNumber) {
        if (signalNumber != SIGHUP) {
            program.ExitProgram();
            return;
        }
        // A failed restart does not stop the server; only the reason is printed.
        if (!program.Relay().Restart()) std::cerr << kErrorPrefix << program.ListenFailureText() << std::endl;
    };
    // ExitProgram also runs when the event loop ends by some other path.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&program] { program.ExitProgram(); });

    // In headless mode a failed listen ends the run with code 1, whereas window mode only reports
    // it and keeps the window open.
    if (!program.Listen()) {
        std::cerr << kErrorPrefix << program.ListenFailureText() << std::endl;
        program.ExitProgram();
        return 1;
    }
    return app.exec();
}

int RunWindow(int& argc, char** argv, const clsCommandLine& commandLine) {
    QApplication app(argc, argv);
    app.setApplicationName(clsServerProgram::kTitle);
    // The window hides into the tray; only the exit procedure ends the program.
    app.setQuitOnLastWindowClosed(false);

    // Only SIGINT and SIGTERM are routed here, and either one exits.
    QtSignalPipe signalPipe({SIGINT, SIGTERM});
    EpollSocketFactory factory;
    clsServerProgram program(factory);
    if (!program.Start(ProgramDirectory(commandLine))) {
        std::cerr << kErrorPrefix << program.StartError() << std::endl;
        // The start error goes to standard error and also to a dialog, since the window may have
        // been launched without a terminal.
        QMessageBox::critical(nullptr, clsServerProgram::kTitle,
                              QString::fromStdString(program.StartError()));
        return 1;
    }

    // Built only after Start succeeded; IsAvailable decides whether the window relies on the tray.
    frmMain window(program, QtTrayShell::IsAvailable());
    program.Quit = [] { QCoreApplication::exit(0); };
    signalPipe.OnSignal = [&program](int) { program.ExitProgram(); };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&program] { program.ExitProgram(); });

    window.ShowStart(commandLine.Minimized());
    // Called after ShowStart so the window exists to carry the report; the program keeps running.
    if (!program.Listen()) window.ReportListenFailure();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Skips argv[0] when present; with argc 0 the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const clsCommandLine commandLine(args);
    // Exit codes: 2 for a bad command line, 0 for help or version, 1 for start or headless listen
    // failures.
    if (!commandLine.Error().empty()) {
        std::cerr << kErrorPrefix << commandLine.Error() << "\n\n" << clsCommandLine::Usage("KestrovaServer");
        return 2;
    }
    if (commandLine.Help()) {
        std::cout << clsCommandLine::Usage("KestrovaServer");
        return 0;
    }
    if (commandLine.Version()) {
        std::cout << clsServerProgram::VersionLine() << std::endl;
        return 0;
    }
    // The log header's date and time follow the user's locale.
    std::setlocale(LC_ALL, "");
    return commandLine.Headless() ? RunHeadless(argc, argv, commandLine) : RunWindow(argc, argv, commandLine);
}
