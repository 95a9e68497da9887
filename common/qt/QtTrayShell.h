#pragma once

#include "common/clsTrayShell.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <initializer_list>

namespace kestrova {

// A tray picture carrying a Qt icon.
class QtTrayIcon : public TrayIcon {
public:
    explicit QtTrayIcon(QIcon icon) : mIcon(std::move(icon)) {}
    const QIcon& Icon() const { return mIcon; }

private:
    QIcon mIcon;
};

// The notification-icon service over one QSystemTrayIcon: add shows it,
// modify updates it, delete hides it. Activations are reported as the mouse
// message codes a click would have produced.
class QtTrayShell : public QObject, public clsTrayShell {
    Q_OBJECT
public:
    explicit QtTrayShell(QObject* parent = nullptr);

    void NotifyIcon(int operation, const NotifyIconData& record) override;
    void SetMouseHandler(MouseHandler handler) override { mHandler = std::move(handler); }

    // True when the desktop has a notification area to show icons in.
    static bool IsAvailable();

private:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void Apply(const NotifyIconData& record);
    void Send(std::initializer_list<int> codes);

    QSystemTrayIcon mTray;
    MouseHandler mHandler;
    bool mAdded = false;
    uint32_t mIdentifier = 0;
};

} // namespace kestrova
