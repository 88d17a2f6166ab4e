#include "platform/windowfocus.h"

#include <windows.h>

// Windows: the foreground window and its process. Windows lets a process
// set the foreground only while it holds it (or was allowed to by the one
// that does): true after one of its own dialogs, which is when a window that
// asked gets the focus back.
namespace VaultWindowFocus {

namespace {

HWND handle(Window window)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

class WindowsDesktop final : public Desktop
{
public:
    Window active() override { return static_cast<Window>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow())); }

    long long owner(Window window) override
    {
        DWORD process = 0;
        if (window == 0 || !IsWindow(handle(window)) || GetWindowThreadProcessId(handle(window), &process) == 0)
            return 0;
        return process;
    }

    bool request(Window window) override
    {
        if (window == 0 || !IsWindow(handle(window)))
            return false;
        if (IsIconic(handle(window)))
            ShowWindow(handle(window), SW_RESTORE);
        return SetForegroundWindow(handle(window)) != 0;
    }
};

} // namespace

std::unique_ptr<Desktop> system()
{
    return std::make_unique<WindowsDesktop>();
}

} // namespace VaultWindowFocus
