/*
 * Drives the server's status window, frmMain, with Qt widgets over a started clsServerProgram,
 * fake sockets and a fake tray shell. Each test opens the window with or without a tray, then
 * finds child widgets by object name to check captions, counters, the client list, the tray
 * behaviour, the exit paths, the broadcast dialog, the About box and restart. Counters change as
 * soon as the relay acts, while the list is redrawn later, so list checks wait through WaitUntil.
 * AnswerModal drives dialogs that block inside a button click.
 */
#include "common/clsPacket.h"
#include "common/modEnums.h"
#include "fakes/FakeSocket.h"
#include "fakes/FakeTrayShell.h"
#include "fakes/PacketText.h"
#include "fakes/TestDirectory.h"
#include "server/clsServerProgram.h"
#include "server/frmMain.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace kestrova;
using kestrova::fakes::FakeSocket;
using kestrova::fakes::FakeSocketFactory;
using kestrova::server::clsServerProgram;
using kestrova::server::frmMain;
using kestrova::test::Packet;

namespace {

// Lets events run until pred() holds or five seconds pass.
bool WaitUntil(const std::function<bool()>& pred) {
    const QDeadlineTimer deadline(5000);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

// Calls open, which shows a modal dialog of type Dialog and waits for it,
// and hands that dialog to answer once it is up. A dialog still open after
// the deadline is closed, so the test cannot hang.
template <typename Dialog>
bool AnswerModal(const std::function<void()>& open, const std::function<void(Dialog*)>& answer) {
    // open() blocks in the dialog's own event loop, so the timer's callback is what answers the
    // dialog. The flag keeps it from answering twice, and after the deadline any modal still up is
    // closed.
    bool answered = false;
    const QDeadlineTimer deadline(5000);
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<Dialog*>(modal); dialog && !answered) {
            answered = true;
            answer(dialog);
        } else if (modal && deadline.hasExpired()) {
            modal->close();
        }
    });
    poll.start();
    open();
    // Runs only after the dialog has closed and open() returned; the return value shows whether a
    // dialog of the expected type ever appeared.
    poll.stop();
    return answered;
}

class StatusWindow : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kestrova::test::FreshTestDirectory("kestrova-window");
        // The port is written before Start, and the relay is listening before any window exists.
        std::ofstream(dir / "kestrovaserver.cfg") << "localport = 4200;\r\n";
        program = std::make_unique<clsServerProgram>(factory);
        ASSERT_TRUE(program->Start(dir.string())) << program->StartError();
        ASSERT_TRUE(program->Listen());
    }

    void TearDown() override {
        // The window refers to the program, so it is destroyed first, and both go before the
        // directory is removed.
        window.reset();
        program.reset();
        std::filesystem::remove_all(dir);
    }

    frmMain& Open(bool trayAvailable) {
        // trayAvailable picks the tray path; the fake shell records every tray call made through
        // it.
        window = std::make_unique<frmMain>(*program, trayAvailable, &shell);
        return *window;
    }

    FakeSocket& Connect(const std::string& ip = "127.0.0.1") {
        const clsSocket::RequestId id = nextRequest++;
        factory.peers[id] = ip;
        // Socket 0 is the program's listener; the accepted member is found by its last request id.
        factory.At(0)->Request(id);
        for (auto* s : factory.made)
            if (!s->accepted.empty() && s->accepted.back() == id) return *s;
        throw std::runtime_error("connection not accepted");
    }

    template <typename T> T* Child(const char* name) {
        // Missing children are reported as a test failure, with the name, instead of a crash at
        // the lookup.
        T* child = window->findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QString Text(const char* label) { return Child<QLabel>(label)->text(); }
    QStringList Counters() { return {Text("lblConnectedNum"), Text("lblAttemptsNum"), Text("lblFailedNum")}; }
    QStringList List() {
        QStringList lines;
        auto* list = Child<QListWidget>("lstClients");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    }
    bool ListBecomes(const QStringList& expected) {
        return WaitUntil([&] { return List() == expected; });
    }

    std::filesystem::path dir;
    FakeSocketFactory factory;
    FakeTrayShell shell;
    std::unique_ptr<clsServerProgram> program;
    std::unique_ptr<frmMain> window;
    clsSocket::RequestId nextRequest = 500;
};

TEST_F(StatusWindow, ControlsCaptionsAndToolTips) {
    frmMain& w = Open(false);
    EXPECT_EQ(w.windowTitle(), "Kestrova Server");
    EXPECT_EQ(Child<QGroupBox>("frmStatus")->title(), "Status");
    EXPECT_TRUE(Child<QGroupBox>("frmStatus")->font().bold());
    EXPECT_FALSE(Child<QLabel>("lblConnectedNum")->font().bold());
    EXPECT_TRUE(QRegularExpression("^Started on \\d\\d-\\d\\d-\\d{4}, \\d\\d:\\d\\d:\\d\\d$")
                    .match(Text("lblStartTime"))
                    .hasMatch())
        << Text("lblStartTime").toStdString();
    // Month, day and four-digit year, with hour, minute and second padded to two digits.
    EXPECT_EQ(frmMain::StartLine(QDateTime(QDate(2005, 7, 5), QTime(15, 34, 23))),
              "Started on 07-05-2005, 15:34:23");
    EXPECT_EQ(frmMain::StartLine(QDateTime(QDate(2026, 12, 16), QTime(9, 4, 3))),
              "Started on 12-16-2026, 09:04:03");

    for (const char* caption : {"Connected clients", "Connection attempts", "Failed connection attempts"}) {
        bool found = false;
        for (auto* label : w.findChildren<QLabel*>())
            found = found || label->text() == caption;
        EXPECT_TRUE(found) << caption;
    }
    // The picture buttons from left to right, each with its tool tip.
    const std::pair<const char*, const char*> buttons[] = {{"cmdConfigure", "Configure..."},
                                                           {"cmdRestart", "Restart"},
                                                           {"cmdBroadcast", "Broadcast..."},
                                                           {"cmdOpenLog", "Open log..."},
                                                           {"cmdAbout", "About..."}};
    // The window is shown so its buttons are laid out and their x positions can be compared from
    // left to right.
    w.ShowStart(false);
    int x = -1;
    for (const auto& [name, tip] : buttons) {
        auto* button = Child<QToolButton>(name);
        EXPECT_EQ(button->toolTip(), tip);
        EXPECT_FALSE(button->icon().isNull()) << name;
        EXPECT_EQ(button->parentWidget()->objectName(), "picContainer") << name;
        EXPECT_GT(button->x(), x) << name;
        x = button->x();
    }
    EXPECT_EQ(Child<QPushButton>("cmdExit")->text(), "Exit");
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "fixed size";
}

TEST_F(StatusWindow, CountersAndUserListFollowTheRelay) {
    Open(false);
    EXPECT_EQ(Counters(), (QStringList{"0", "0", "0"}));
    EXPECT_EQ(List(), QStringList{});

    FakeSocket& bob = Connect();
    // Counters are current right after the relay acts; the list is only checked after waiting.
    EXPECT_EQ(Counters(), (QStringList{"1", "1", "0"}));
    EXPECT_TRUE(ListBecomes({"-Client0"})) << List().join(",").toStdString();

    bob.Deliver(Packet(pcNick, "", {"bob"}));
    EXPECT_TRUE(ListBecomes({"bob"})) << List().join(",").toStdString();

    // A nickname that is not UTF-8 is shown with replacement characters.
    FakeSocket& odd = Connect();
    odd.Deliver(Packet(pcNick, "", {"z\xff\xfe"}));
    // The raw bytes are decoded as UTF-8, so invalid bytes show as replacement characters.
    EXPECT_TRUE(ListBecomes({"bob", QString::fromUtf8("z\xff\xfe")}));

    // A refused first nickname: the connection is gone and counted as failed.
    FakeSocket& third = Connect();
    EXPECT_TRUE(ListBecomes({"bob", QString::fromUtf8("z\xff\xfe"), "-Client0"}));
    third.Deliver(Packet(pcNick, "", {"Server"}));
    // Two connected, three attempts and one failure, from the refused name.
    EXPECT_EQ(Counters(), (QStringList{"2", "3", "1"}));
    EXPECT_TRUE(ListBecomes({"bob", QString::fromUtf8("z\xff\xfe")}));

    bob.PeerClose();
    EXPECT_EQ(Counters(), (QStringList{"1", "3", "1"}));
    EXPECT_TRUE(ListBecomes({QString::fromUtf8("z\xff\xfe")}));
}

TEST_F(StatusWindow, ManyChangesInOneEventRedrawTheListOnce) {
    Open(false);
    auto* list = Child<QListWidget>("lstClients");
    int resets = 0;
    // Every redraw empties the list first.
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    for (int i = 0; i < 5; ++i)
        Connect();
    EXPECT_TRUE(ListBecomes({"-Client0", "-Client1", "-Client2", "-Client3", "-Client4"}));
    // Five connections before any events run give a single redraw, not five.
    EXPECT_EQ(resets, 1);
}

TEST_F(StatusWindow, TrayIconShowsAtLoadAndBringsTheWindowBack) {
    frmMain& w = Open(true);
    // The icon is added once at construction, with the title and version as its tip.
    ASSERT_EQ(shell.Count(clsTrayShell::NIM_ADD), 1);
    const auto& added = shell.Calls.back().Record;
    EXPECT_EQ(FakeTrayShell::TipText(added), "KestrovaServer 1.0 build 29");
    EXPECT_TRUE(added.Flags & NotifyIconData::NIF_ICON);
    EXPECT_TRUE(w.Tray().Visible());
    // The Tool flag keeps a task-bar button away while a tray icon exists.
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::Tool)) << "no task-bar button while a tray exists";

    w.ShowStart(false);
    ASSERT_TRUE(WaitUntil([&] { return w.isVisible(); }));
    w.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(WaitUntil([&] { return !w.isVisible(); })) << "minimized into the tray";

    for (int button : {clsTrayShell::WM_RBUTTONUP, clsTrayShell::WM_LBUTTONUP}) {
        w.setWindowState(Qt::WindowMinimized);
        ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }));
        // A release of either mouse button, after the value just below it, brings the minimized
        // window back, shown and not minimized.
        shell.Send({button - 1, button});
        EXPECT_TRUE(w.isVisible()) << button;
        EXPECT_FALSE(w.isMinimized()) << button;
    }
}

TEST_F(StatusWindow, WithoutATrayMinimizedStaysInTheTaskBar) {
    frmMain& w = Open(false);
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::Tool));
    w.ShowStart(false);
    w.setWindowState(Qt::WindowMinimized);
    // Time for the minimize to take effect; without a tray the window stays visible and minimized.
    QTest::qWait(20);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
}

TEST_F(StatusWindow, StartedMinimizedOnlyTheTrayIconShows) {
    frmMain& w = Open(true);
    // Starting minimized with a tray never shows the window; only the icon appears until it is
    // clicked.
    w.ShowStart(true);
    QTest::qWait(20);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.Tray().Visible());
    shell.Send({clsTrayShell::WM_LBUTTONDOWN, clsTrayShell::WM_LBUTTONUP});
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
}

TEST_F(StatusWindow, ClosingRunsTheExitProcedureOnce) {
    frmMain& w = Open(true);
    int quits = 0;
    program->Quit = [&] { ++quits; };
    w.ShowStart(false);
    // Closing the window runs the exit procedure: Quit once, the log closed and the tray icon
    // removed.
    w.close();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(program->Exiting());
    EXPECT_FALSE(program->AppLog().IsOpen());
    EXPECT_FALSE(w.Tray().Visible());
    EXPECT_EQ(shell.Count(clsTrayShell::NIM_DELETE), 1);

    // Exit after Exit: nothing more happens.
    Child<QPushButton>("cmdExit")->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusWindow, ExitButtonClosesTheWindowAndQuits) {
    frmMain& w = Open(true);
    int quits = 0;
    program->Quit = [&] { ++quits; };
    w.ShowStart(false);
    Child<QPushButton>("cmdExit")->click();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(shell.Count(clsTrayShell::NIM_DELETE), 1);
}

TEST_F(StatusWindow, EscapePressesExit) {
    frmMain& w = Open(false);
    int quits = 0;
    program->Quit = [&] { ++quits; };
    w.ShowStart(false);
    w.activateWindow();
    // The window must be active to receive the key; Escape then acts as Exit.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusWindow, BroadcastSendsTheTypedTextAsUtf8) {
    Open(false);
    FakeSocket& ann = Connect();
    ann.Deliver(Packet(pcNick, "", {"ann"}));
    ann.TakeSent();

    auto type = [&](const QString& text, bool accept) {
        // The click opens the input dialog, which blocks; the answer checks the dialog's texts and
        // types or cancels.
        return AnswerModal<QInputDialog>([&] { Child<QToolButton>("cmdBroadcast")->click(); },
                                         [&](QInputDialog* dialog) {
                                             EXPECT_EQ(dialog->windowTitle(), "KestrovaServer");
                                             EXPECT_EQ(dialog->labelText(),
                                                       "Please enter the message to be broadcasted");
                                             EXPECT_EQ(dialog->textValue(), "");
                                             dialog->setTextValue(text);
                                             if (accept)
                                                 dialog->accept();
                                             else
                                                 dialog->reject();
                                         });
    };
    ASSERT_TRUE(type(QString::fromUtf8("caf\xc3\xa9 at noon"), true));
    // The typed text reaches the socket as its UTF-8 bytes.
    EXPECT_EQ(ann.TakeSent(), Packet(pcBroadcast, "Server", {"caf\xc3\xa9 at noon"}));
    ASSERT_TRUE(type("", true));
    ASSERT_TRUE(type("never sent", false));
    // Neither the accepted empty text nor the cancelled one sends anything.
    EXPECT_EQ(ann.TakeSent(), "");
}

TEST_F(StatusWindow, AboutBoxNamesTheProgramAndVersion) {
    Open(false);
    QString caption;
    QString text;
    ASSERT_TRUE(AnswerModal<QMessageBox>([&] { Child<QToolButton>("cmdAbout")->click(); },
                                         [&](QMessageBox* box) {
                                             caption = box->windowTitle();
                                             text = box->text();
                                             box->accept();
                                         }));
    EXPECT_EQ(caption, "KestrovaServer");
    const QStringList lines = text.split('\n');
    // Program name, version line, an empty line and a last non-empty line.
    ASSERT_EQ(lines.size(), 4) << text.toStdString();
    EXPECT_EQ(lines[0], "KestrovaServer");
    EXPECT_EQ(lines[1], "Version 1.0 build 29");
    EXPECT_EQ(lines[2], "");
    EXPECT_FALSE(lines[3].isEmpty());
}

TEST_F(StatusWindow, RestartEmptiesTheListAndReportsAFailedListen) {
    frmMain& w = Open(false);
    w.ShowStart(false);
    FakeSocket& ann = Connect();
    ann.Deliver(Packet(pcNick, "", {"ann"}));
    Connect();
    ASSERT_TRUE(ListBecomes({"ann", "-Client0"}));

    Child<QToolButton>("cmdRestart")->click();
    // Restart drops the connected count to zero and keeps both attempts.
    EXPECT_EQ(Counters(), (QStringList{"0", "2", "0"}));
    EXPECT_TRUE(ListBecomes({}));

    // The port is taken meanwhile: the operator is told without blocking and the window stays.
    factory.At(0)->failListen = true;
    Child<QToolButton>("cmdRestart")->click();
    // The box already exists when click() returns, so it was shown without blocking; it is found
    // by its object name.
    auto* box = w.findChild<QMessageBox*>("msgListenFailure");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("Cannot listen on port 4200: The bound address is already in use"))
        << box->text().toStdString();
    EXPECT_TRUE(w.isVisible());
    box->accept();
}

} // namespace
