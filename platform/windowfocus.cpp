/*
 * Moves the focus with one request followed by polling, and gives it back after a dialog unless
 * another process's window has become active.
 */
#include "platform/windowfocus.h"

#include <chrono>
#include <thread>

namespace VaultWindowFocus {

bool activate(Desktop &desktop, Window window, int timeoutMs)
{
    if (window == 0 || !desktop.request(window))
        return false;
    // The window manager answers on its own time; a few polls usually do.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (desktop.active() != window) {
        // Looked at only after a poll, so a timeout of 0 still gets one.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool handBack(Desktop &desktop, Window asking, long long self, int timeoutMs)
{
    if (asking == 0)
        return false;
    const Window now = desktop.active();
    if (now == asking)
        return true;
    // With a nonzero self, a window of unknown process (owner 0) also keeps the focus.
    if (now != 0 && desktop.owner(now) != self)
        return false;
    return activate(desktop, asking, timeoutMs);
}

} // namespace VaultWindowFocus
