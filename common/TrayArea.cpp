/*
 * Drives one notification-area icon through the shell by keeping mIcon, mToolTip and mVisible and
 * handing the shared record mRecord to the shell as an add, a modify or a delete. Showing the icon
 * fills the whole record, while later icon and tip changes send only the flag of the part that
 * changed. The constructor routes the shell's mouse callback into MouseNotification, which turns
 * message codes into the host's events, and each setter ends by raising PropertyChanged.
 */
#include "common/TrayArea.h"

#include <algorithm>

namespace kestrova {

namespace {

constexpr uint32_t kMaxIdentifier = 65535;

const char* const kPropIcon = "Icon";
const char* const kPropToolTip = "ToolTip";
const char* const kPropVisible = "Visible";

// Only the space character counts as a blank, so "  tip " gives "tip" and a string of nothing but
// spaces becomes empty.
std::string TrimBlanks(const std::string& s) {
    auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

} // namespace

TrayArea::TrayArea(clsTrayShell& shell, uint32_t window, bool designMode)
    : mShell(shell), mWindow(window), mDesignMode(designMode), mRandom(std::random_device{}()) {
    // The handler captures this, which is why the destructor clears it before the control goes
    // away.
    mShell.SetMouseHandler([this](int code) { MouseNotification(code); });
}

TrayArea::~TrayArea() {
    mShell.SetMouseHandler({});
    mShell.NotifyIcon(clsTrayShell::NIM_DELETE, mRecord);
}

void TrayArea::SetVisible(bool v) {
    // Setting the current value again sends nothing and raises no event.
    if (v == mVisible) return;
    mVisible = v;
    if (!v) {
        mShell.NotifyIcon(clsTrayShell::NIM_DELETE, mRecord);
    } else if (!mDesignMode) {
        mRecord.Size = NotifyIconData::kRecordSize;
        mRecord.Window = mWindow;
        // Each show draws a new identifier from 1 to kMaxIdentifier, and the later delete reuses
        // the one stored here.
        mRecord.Identifier = std::uniform_int_distribution<uint32_t>(1, kMaxIdentifier)(mRandom);
        mRecord.Flags = NotifyIconData::NIF_MESSAGE;
        mRecord.Message = clsTrayShell::WM_MOUSEMOVE;
        if (mIcon) {
            mRecord.Flags |= NotifyIconData::NIF_ICON;
            mRecord.Icon = mIcon;
        }
        if (!mToolTip.empty()) {
            mRecord.Flags |= NotifyIconData::NIF_TIP;
            PutTip();
        }
        mShell.NotifyIcon(clsTrayShell::NIM_ADD, mRecord);
    }
    Changed(kPropVisible);
}

void TrayArea::SetIcon(TrayIconPtr p) {
    mIcon = std::move(p);
    if (!mIcon) {
        // Setting Visible false removes a shown icon; the record lets go of
        // the old picture as well.
        SetVisible(false);
        mRecord.Icon.reset();
    } else if (mVisible) {
        // Only the icon flag is set, so the modify leaves the tip as it was.
        mRecord.Flags = NotifyIconData::NIF_ICON;
        mRecord.Icon = mIcon;
        mShell.NotifyIcon(clsTrayShell::NIM_MODIFY, mRecord);
    }
    Changed(kPropIcon);
}

void TrayArea::SetToolTip(const std::string& t) {
    mToolTip = TrimBlanks(t);
    // Sent even while hidden: the shell then refuses it, and the tip goes out
    // with the next add.
    mRecord.Flags = NotifyIconData::NIF_TIP;
    PutTip();
    mShell.NotifyIcon(clsTrayShell::NIM_MODIFY, mRecord);
    Changed(kPropToolTip);
}

void TrayArea::MouseNotification(int code) {
    switch (code) {
    case clsTrayShell::WM_MOUSEMOVE:
        if (MouseMove) MouseMove();
        break;
    case clsTrayShell::WM_LBUTTONDOWN:
        if (MouseDown) MouseDown(vbLeftButton);
        break;
    case clsTrayShell::WM_LBUTTONUP:
        if (MouseUp) MouseUp(vbLeftButton);
        break;
    case clsTrayShell::WM_RBUTTONDOWN:
        if (MouseDown) MouseDown(vbRightButton);
        break;
    case clsTrayShell::WM_RBUTTONUP:
        if (MouseUp) MouseUp(vbRightButton);
        break;
    // A double click of either button raises DblClick, which carries no button; any other code is
    // ignored.
    case clsTrayShell::WM_LBUTTONDBLCLK:
    case clsTrayShell::WM_RBUTTONDBLCLK:
        if (DblClick) DblClick();
        break;
    default:
        break;
    }
}

void TrayArea::PutTip() {
    auto& tip = mRecord.Tip;
    std::size_t n = std::min(mToolTip.size(), tip.size());
    // The text, cut to the array's length, goes first and spaces fill the rest; a shorter text
    // gets a terminator after it, so "Hi" gives 'H', 'i', '\0' and then spaces.
    std::fill(std::copy_n(mToolTip.begin(), n, tip.begin()), tip.end(), ' ');
    if (n < tip.size()) tip[n] = '\0';
}

void TrayArea::Changed(const char* name) {
    if (PropertyChanged) PropertyChanged(name);
}

} // namespace kestrova
