#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrova {

// A picture shown as a tray icon. The platform layer derives from it to carry
// its own image; the core only passes it along.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};
using TrayIconPtr = std::shared_ptr<const TrayIcon>;

// The notification-icon record handed to the shell on every call.
struct NotifyIconData {
    static constexpr uint32_t kRecordSize = 88;
    static constexpr std::size_t kTipSize = 64;

    // Bits of Flags: which of Message, Icon and Tip a call carries.
    static constexpr uint32_t NIF_MESSAGE = 1;
    static constexpr uint32_t NIF_ICON = 2;
    static constexpr uint32_t NIF_TIP = 4;

    uint32_t Size = 0;
    // The window that receives the mouse notifications.
    uint32_t Window = 0;
    // Tells this icon apart from the window's others; 1..65535.
    uint32_t Identifier = 0;
    uint32_t Flags = 0;
    // The message the notifications arrive as.
    uint32_t Message = 0;
    TrayIconPtr Icon;
    // Single-byte text, a NUL, then blanks; a 64-byte text has no NUL.
    std::array<char, kTipSize> Tip{};
};

// The shell's notification-icon service.
class clsTrayShell {
public:
    static constexpr int NIM_ADD = 0;
    static constexpr int NIM_MODIFY = 1;
    static constexpr int NIM_DELETE = 2;

    // The window system's mouse messages, as the shell reports them.
    static constexpr int WM_MOUSEMOVE = 512;
    static constexpr int WM_LBUTTONDOWN = 513;
    static constexpr int WM_LBUTTONUP = 514;
    static constexpr int WM_LBUTTONDBLCLK = 515;
    static constexpr int WM_RBUTTONDOWN = 516;
    static constexpr int WM_RBUTTONUP = 517;
    static constexpr int WM_RBUTTONDBLCLK = 518;
    static constexpr int WM_MBUTTONDOWN = 519;
    static constexpr int WM_MBUTTONUP = 520;

    // Receives the code of each mouse message on an icon (WM_* above).
    using MouseHandler = std::function<void(int code)>;

    virtual ~clsTrayShell() = default;
    // Adds, modifies or deletes the icon the record describes. Failures pass
    // without notice.
    virtual void NotifyIcon(int operation, const NotifyIconData& record) = 0;
    // Where mouse notifications for the icons go; an empty handler stops them.
    virtual void SetMouseHandler(MouseHandler handler) = 0;
};

} // namespace kestrova
