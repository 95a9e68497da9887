#pragma once

#include "common/TrayArea.h"

#include <QDateTime>
#include <QWidget>

#include <memory>

class QFrame;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace kestrova {
class clsTrayShell;
}

namespace kestrova::server {

class clsServerProgram;
class clsRelay;

// The server's status window: start time, the three counters, the user list,
// the operator's commands and the tray icon. It holds no relay logic; the
// relay tells it of changes through its display hooks.
class frmMain : public QWidget {
    Q_OBJECT
public:
    // trayAvailable: the desktop has a notification area; the window then
    // has no task-bar button and hides when minimized. trayShell: the
    // notification-area service, nullptr for the desktop's own.
    frmMain(clsServerProgram& program, bool trayAvailable, clsTrayShell* trayShell = nullptr,
            QWidget* parent = nullptr);
    ~frmMain() override;

    // Shows the window, or, when minimized is asked for, leaves only the tray
    // icon (in the task bar instead when there is no tray).
    void ShowStart(bool minimized);
    // Tells the operator, without blocking, why the listener is not open.
    void ReportListenFailure();

    // "Started on MM-DD-YYYY, HH:MM:SS" for the given local time.
    static QString StartLine(const QDateTime& when);

    TrayArea& Tray() { return SysTray; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    QToolButton* PictureButton(const char* name, const QString& toolTip, const QIcon& icon);

    void UpdateCounters();
    void RefreshClientList();
    void ScheduleClientList();
    void RestoreFromTray();

    void cmdExit_Click();
    void cmdAbout_Click();
    void cmdBroadcast_Click();
    void cmdConfigure_Click();
    void cmdOpenLog_Click();
    void cmdRestart_Click();

    clsServerProgram& mProgram;
    clsRelay& mRelay;
    bool mTrayAvailable;
    bool mListDue = false;

    std::unique_ptr<clsTrayShell> mOwnShell;
    TrayArea SysTray;

    QGroupBox* frmStatus = nullptr;
    QLabel* lblStartTime = nullptr;
    QLabel* lblConnectedNum = nullptr;
    QLabel* lblAttemptsNum = nullptr;
    QLabel* lblFailedNum = nullptr;
    QListWidget* lstClients = nullptr;
    QFrame* picContainer = nullptr;
    QToolButton* cmdConfigure = nullptr;
    QToolButton* cmdRestart = nullptr;
    QToolButton* cmdBroadcast = nullptr;
    QToolButton* cmdOpenLog = nullptr;
    QToolButton* cmdAbout = nullptr;
    QPushButton* cmdExit = nullptr;
};

} // namespace kestrova::server
