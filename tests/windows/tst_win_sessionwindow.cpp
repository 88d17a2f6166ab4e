/*
 * Checks the window that hears of the session's end and of the hot key: first the sorting of
 * messages alone, then the window procedure, then who holds the key and the registration for
 * session notices. The procedure case uses SendMessageW, which runs the procedure at once on the
 * same thread, so its counters can be read right after without a message loop.
 */
#include "desktop/vaultsessionwindow_win.h"
#include "wintest.h"

#include <wtsapi32.h>

namespace {

using Event = VaultSessionWindow::Event;

// Which messages lock and which are the hot key.
void classify()
{
    // The word means something else for each message: a session code for one, the key's id for the
    // other. WM_TIMER with 1 shows that the word alone never makes a press. A remote disconnect
    // ends the session, a console disconnect does not.
    const struct
    {
        UINT message;
        WPARAM word;
        Event event;
    } table[] = {
        {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, Event::SessionEnded},
        {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, Event::SessionEnded},
        {WM_WTSSESSION_CHANGE, WTS_REMOTE_DISCONNECT, Event::SessionEnded},
        {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, Event::None},
        {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, Event::None},
        {WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, Event::None},
        {WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, Event::None},
        {WM_HOTKEY, 1, Event::HotKey},
        {WM_HOTKEY, 2, Event::None},
        {WM_TIMER, 1, Event::None},
    };
    for (const auto &row : table)
        CHECK(VaultSessionWindow::classify(row.message, row.word) == row.event);
}

// The window's procedure runs the callbacks for its own messages only.
void procedure()
{
    VaultSessionWindow session;
    CHECK(session.window());
    int ended = 0;
    int pressed = 0;
    session.sessionEnded = [&] { ++ended; };
    session.hotKeyPressed = [&] { ++pressed; };
    ::SendMessageW(session.window(), WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
    ::SendMessageW(session.window(), WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
    // One of the two messages counts: the lock, not the unlock.
    CHECK_EQ(ended, 1);
    // Not registered: the key does nothing.
    ::SendMessageW(session.window(), WM_HOTKEY, 1, 0);
    CHECK_EQ(pressed, 0);
    CHECK(session.registerHotKey());
    ::SendMessageW(session.window(), WM_HOTKEY, 1, 0);
    ::SendMessageW(session.window(), WM_HOTKEY, 2, 0);
    // Of the ids 1 and 2 only the first is the window's own key.
    CHECK_EQ(pressed, 1);
    session.unregisterHotKey();
    ::SendMessageW(session.window(), WM_HOTKEY, 1, 0);
    // The count stays at 1, so the same message is ignored again once the key is given up.
    CHECK_EQ(pressed, 1);
}

// The hot key belongs to one holder at a time.
void hotKeyHeldOnce()
{
    VaultSessionWindow first;
    VaultSessionWindow second;
    CHECK(first.registerHotKey());
    // Both windows belong to one thread, yet the system ties a hot key to a single holder, so the
    // second must be refused.
    if (second.registerHotKey())
        WinTest::skip(
            "Wine's RegisterHotKey lets two windows hold Ctrl+Shift+F12 (no ERROR_HOTKEY_ALREADY_REGISTERED)");
    first.unregisterHotKey();
    // Passes only if the first window really released the key.
    CHECK(second.registerHotKey());
}

// The session notices: registered through the library loaded at run time.
void notifications()
{
    VaultSessionWindow session;
    // Nothing here asks for the registration, so creating the window must already have made it.
    CHECK(session.notificationsRegistered());
    WinTest::skip("Wine never sends WM_WTSSESSION_CHANGE (its WTSRegisterSessionNotification is a stub): "
                  "the procedure case above drives the same path");
}

} // namespace

int main()
{
    return WinTest::run({{"classify", classify},
                         {"procedure", procedure},
                         {"hotKeyHeldOnce", hotKeyHeldOnce},
                         {"notifications", notifications}});
}
