/*
 * Turns Windows messages into the callbacks sessionEnded and hotKeyPressed. The constructor
 * creates a message-only window and asks for session notices; the procedure finds its object
 * through the window's user data, lets classify judge the message and runs the matching callback.
 * The flags record which registrations succeeded, and the destructor undoes them in order: hot
 * key, notices, window, library.
 */
#include "desktop/vaultsessionwindow_win.h"

#include <wtsapi32.h>

namespace {

constexpr wchar_t ClassName[] = L"KovraVaultWtsWindowV1";
constexpr int HotKeyId = 1;
// MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT: one press, one fill.
constexpr UINT HotKeyModifiers = 0x4006;

using Register = BOOL(WINAPI *)(HWND, DWORD);
using Unregister = BOOL(WINAPI *)(HWND);

template<typename Function> Function lookUp(HMODULE library, const char *name)
{
    // A null library gives a null function, so callers test one pointer only.
    return library ? reinterpret_cast<Function>(reinterpret_cast<void *>(::GetProcAddress(library, name))) : nullptr;
}

} // namespace

VaultSessionWindow::Event VaultSessionWindow::classify(UINT message, WPARAM word)
{
    if (message == WM_HOTKEY && word == HotKeyId)
        return Event::HotKey;
    // Unlock, log-on and connections are no reason to lock.
    if (message == WM_WTSSESSION_CHANGE
        && (word == WTS_REMOTE_DISCONNECT || word == WTS_SESSION_LOGOFF || word == WTS_SESSION_LOCK))
        return Event::SessionEnded;
    return Event::None;
}

VaultSessionWindow::VaultSessionWindow()
{
    library = ::LoadLibraryW(L"wtsapi32.dll");
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &VaultSessionWindow::procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = ClassName;
    // A second watcher finds the class registered already.
    ::RegisterClassExW(&windowClass);
    // WM_NCCREATE arrives inside this call and takes the last argument as owner; handle is still
    // null then.
    handle = ::CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, windowClass.hInstance, this);
    const auto start = lookUp<Register>(library, "WTSRegisterSessionNotification");
    // A missing library or function leaves registered false, but the hot key can still be used.
    registered = handle && start && start(handle, NOTIFY_FOR_THIS_SESSION);
}

VaultSessionWindow::~VaultSessionWindow()
{
    unregisterHotKey();
    const auto stop = lookUp<Unregister>(library, "WTSUnRegisterSessionNotification");
    if (registered && stop)
        stop(handle);
    // With the user data cleared, messages sent during DestroyWindow get default handling and
    // cannot reach the object being destroyed.
    if (handle) {
        ::SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
        ::DestroyWindow(handle);
    }
    if (library)
        ::FreeLibrary(library);
}

bool VaultSessionWindow::registerHotKey()
{
    // A repeated call keeps the existing registration; after a failure it tries again.
    if (!hotKey)
        hotKey = handle && ::RegisterHotKey(handle, HotKeyId, HotKeyModifiers, VK_F12);
    return hotKey;
}

void VaultSessionWindow::unregisterHotKey()
{
    if (hotKey)
        ::UnregisterHotKey(handle, HotKeyId);
    hotKey = false;
}

LRESULT CALLBACK VaultSessionWindow::procedure(HWND window, UINT message, WPARAM word, LPARAM value)
{
    if (message == WM_NCCREATE) {
        const auto *creation = reinterpret_cast<const CREATESTRUCTW *>(value);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
        return ::DefWindowProcW(window, message, word, value);
    }
    auto *owner = reinterpret_cast<VaultSessionWindow *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    const Event event = owner ? classify(message, word) : Event::None;
    if (event == Event::HotKey) {
        // A press still queued when the hot key was unregistered finds the flag false and is
        // dropped.
        if (owner->hotKey && owner->hotKeyPressed)
            owner->hotKeyPressed();
        return 0;
    }
    if (event == Event::SessionEnded) {
        if (owner->sessionEnded)
            owner->sessionEnded();
        return 0;
    }
    return ::DefWindowProcW(window, message, word, value);
}
