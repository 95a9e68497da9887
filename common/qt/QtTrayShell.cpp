#include "common/qt/QtTrayShell.h"

#include <algorithm>

namespace kestrova {

QtTrayShell::QtTrayShell(QObject* parent) : QObject(parent) {
    connect(&mTray, &QSystemTrayIcon::activated, this, &QtTrayShell::OnActivated);
}

bool QtTrayShell::IsAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayShell::NotifyIcon(int operation, const NotifyIconData& record) {
    // Like the shell, refuse what does not fit the icon's state: one icon at a
    // time, and modify or delete only the icon that is shown.
    switch (operation) {
    case NIM_ADD:
        if (mAdded) return;
        mAdded = true;
        mIdentifier = record.Identifier;
        Apply(record);
        mTray.show();
        break;
    case NIM_MODIFY:
        if (!mAdded || record.Identifier != mIdentifier) return;
        Apply(record);
        break;
    case NIM_DELETE:
        if (!mAdded || record.Identifier != mIdentifier) return;
        mAdded = false;
        mTray.hide();
        break;
    default:
        break;
    }
}

void QtTrayShell::Apply(const NotifyIconData& record) {
    if (record.Flags & NotifyIconData::NIF_ICON) {
        auto* icon = dynamic_cast<const QtTrayIcon*>(record.Icon.get());
        mTray.setIcon(icon ? icon->Icon() : QIcon());
    }
    if (record.Flags & NotifyIconData::NIF_TIP) {
        const auto& tip = record.Tip;
        auto end = std::find(tip.begin(), tip.end(), '\0');
        // The tip is bytes; shown as UTF-8, where a sequence cut at the end
        // of the field turns into a replacement character.
        mTray.setToolTip(QString::fromUtf8(tip.data(), end - tip.begin()));
    }
}

void QtTrayShell::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        Send({WM_LBUTTONDOWN, WM_LBUTTONUP});
        break;
    case QSystemTrayIcon::Context:
        Send({WM_RBUTTONDOWN, WM_RBUTTONUP});
        break;
    case QSystemTrayIcon::DoubleClick:
        // The second click of a double click: the double-click message, then
        // its button release.
        Send({WM_LBUTTONDBLCLK, WM_LBUTTONUP});
        break;
    case QSystemTrayIcon::MiddleClick:
        Send({WM_MBUTTONDOWN, WM_MBUTTONUP});
        break;
    default:
        break;
    }
}

void QtTrayShell::Send(std::initializer_list<int> codes) {
    for (int code : codes) {
        // A handler may replace the handler (the control being destroyed).
        if (!mHandler) return;
        auto handler = mHandler;
        handler(code);
    }
}

} // namespace kestrova
