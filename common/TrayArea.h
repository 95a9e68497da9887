#pragma once

#include "common/clsTrayShell.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace kestrova {

// An icon with a tool tip in the notification area, reporting mouse activity
// on it as events. The shell must outlive the control.
class TrayArea {
public:
    static constexpr int16_t vbLeftButton = 1;
    static constexpr int16_t vbRightButton = 2;

    // window: the identity put into the record as the receiver of the
    // notifications. designMode: the control sits in a designer, where
    // showing the icon only stores the value.
    explicit TrayArea(clsTrayShell& shell, uint32_t window = 0, bool designMode = false);
    // Removes the icon, whatever Visible says.
    ~TrayArea();
    TrayArea(const TrayArea&) = delete;
    TrayArea& operator=(const TrayArea&) = delete;

    const TrayIconPtr& Icon() const { return mIcon; }
    // Shows p in place of the current picture; none removes the icon and
    // leaves Visible false.
    void SetIcon(TrayIconPtr p);

    const std::string& ToolTip() const { return mToolTip; }
    // Stores t without leading and trailing blanks and updates the icon.
    void SetToolTip(const std::string& t);

    bool Visible() const { return mVisible; }
    // Adds the icon under a fresh identifier or removes it.
    void SetVisible(bool v);

    // A mouse notification from the shell: the code of the mouse message.
    void MouseNotification(int code);

    // Events raised to the host.
    std::function<void()> MouseMove;
    std::function<void(int16_t Button)> MouseDown;
    std::function<void(int16_t Button)> MouseUp;
    std::function<void()> DblClick;
    // The named property ("Icon", "ToolTip", "Visible") changed.
    std::function<void(const std::string& name)> PropertyChanged;

    // The record as last handed to the shell.
    const NotifyIconData& Record() const { return mRecord; }

private:
    void PutTip();
    void Changed(const char* name);

    clsTrayShell& mShell;
    uint32_t mWindow;
    bool mDesignMode;
    TrayIconPtr mIcon;
    std::string mToolTip;
    bool mVisible = false;
    NotifyIconData mRecord;
    std::mt19937 mRandom;
};

} // namespace kestrova
