#pragma once

#include <windows.h>

#include <functional>

// The session watcher's hidden window on Windows, in standard C++: a
// message-only window that receives the session's lock, log-off and
// disconnect notices (from "wtsapi32", loaded at run time) and the
// application-fill hot key Ctrl+Shift+F12. It belongs to the thread that
// made it; its procedure runs while that thread dispatches messages.
class VaultSessionWindow
{
public:
    // What one message to the window means.
    enum class Event { None, SessionEnded, HotKey };
    static Event classify(UINT message, WPARAM word);

    VaultSessionWindow();
    ~VaultSessionWindow();
    VaultSessionWindow(const VaultSessionWindow &) = delete;
    VaultSessionWindow &operator=(const VaultSessionWindow &) = delete;

    // Run inside the procedure: a lock must be safe there. The hot-key
    // callback should only schedule its work.
    std::function<void()> sessionEnded;
    std::function<void()> hotKeyPressed;

    HWND window() const { return handle; }
    bool notificationsRegistered() const { return registered; }
    // Hot key 1 on this window; false when another program holds it.
    bool registerHotKey();
    void unregisterHotKey();
    bool hotKeyRegistered() const { return hotKey; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM word, LPARAM value);

    HMODULE library = nullptr;
    HWND handle = nullptr;
    bool registered = false;
    bool hotKey = false;
};
