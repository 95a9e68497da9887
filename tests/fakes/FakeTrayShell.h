#pragma once

#include "common/clsTrayShell.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace kestrova {

// Records every call to the shell and lets a test send mouse notifications
// as the shell would.
class FakeTrayShell : public clsTrayShell {
public:
    struct Call {
        int Operation;
        NotifyIconData Record;
    };

    void NotifyIcon(int operation, const NotifyIconData& record) override;
    void SetMouseHandler(MouseHandler handler) override { Handler = std::move(handler); }

    // Delivers the mouse message codes in order to the registered handler.
    void Send(std::initializer_list<int> codes);
    // How many recorded calls had this operation.
    int Count(int operation) const;
    // The tip field up to its NUL (all 64 bytes when it has none).
    static std::string TipText(const NotifyIconData& record);

    std::vector<Call> Calls;
    MouseHandler Handler;
};

} // namespace kestrova
