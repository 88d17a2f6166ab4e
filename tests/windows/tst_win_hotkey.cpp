#include "desktop/vaulthotkey.h"
#include "wintest.h"

#include <wtsapi32.h>

namespace {

// The grab's window: the one message-only window of this thread.
HWND grabWindow()
{
    return ::FindWindowExW(HWND_MESSAGE, nullptr, L"KovraVaultWtsWindowV1", nullptr);
}

// Which queued messages are a press, each counted once.
void presses()
{
    CHECK(VaultHotKey::Grab::available());
    VaultHotKey::Grab grab;
    CHECK(!grab.takePress());
    CHECK(grab.open());
    CHECK_EQ(grab.descriptor(), -1);
    const HWND window = grabWindow();
    CHECK(window);
    const struct
    {
        UINT message;
        WPARAM word;
        bool press;
    } table[] = {
        {WM_HOTKEY, 1, true},
        {WM_HOTKEY, 2, false},
        {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, false},
        {WM_TIMER, 1, false},
    };
    for (const auto &row : table) {
        CHECK(::PostMessageW(window, row.message, row.word, 0));
        CHECK_EQ(grab.takePress(), row.press);
        CHECK(!grab.takePress());
    }
    // Two presses before one look are one fill.
    ::PostMessageW(window, WM_HOTKEY, 1, 0);
    ::PostMessageW(window, WM_HOTKEY, 1, 0);
    CHECK(grab.takePress());
    CHECK(!grab.takePress());
    CHECK(!grab.broken());
    grab.close();
    CHECK(!grabWindow());
    CHECK(!grab.takePress());
    CHECK(!grab.broken());
}

// A closed grab gives the key back to the next one.
void giveBack()
{
    VaultHotKey::Grab first;
    CHECK(first.open());
    first.close();
    VaultHotKey::Grab second;
    CHECK(second.open());
    // Opening again holds one key, not two.
    CHECK(second.open());
    second.close();
    CHECK(first.open());
    VaultHotKey::Grab third;
    if (third.open())
        WinTest::skip(
            "Wine's RegisterHotKey lets two windows hold Ctrl+Shift+F12 (no ERROR_HOTKEY_ALREADY_REGISTERED)");
    CHECK(third.descriptor() == -1 && !third.takePress());
}

} // namespace

int main()
{
    return WinTest::run({{"presses", presses}, {"giveBack", giveBack}});
}
