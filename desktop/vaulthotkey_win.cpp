#include "desktop/vaulthotkey.h"
#include "desktop/vaultsessionwindow_win.h"

namespace VaultHotKey {

struct Grab::State
{
    std::unique_ptr<VaultSessionWindow> window;
    bool pressed = false;
};

Grab::Grab()
    : d(std::make_unique<State>())
{
}

Grab::~Grab()
{
    close();
}

// Hot keys reach only the interactive window station; a service's has none.
bool Grab::available()
{
    HWINSTA station = ::GetProcessWindowStation();
    wchar_t name[64] = {};
    DWORD size = 0;
    return station && ::GetUserObjectInformationW(station, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &size)
        && ::lstrcmpiW(name, L"WinSta0") == 0;
}

bool Grab::open()
{
    close();
    if (!available())
        return false;
    auto window = std::make_unique<VaultSessionWindow>();
    // The window repeats no press: it registers the key without repeats.
    window->hotKeyPressed = [state = d.get()] { state->pressed = true; };
    if (!window->window() || !window->registerHotKey())
        return false;
    d->window = std::move(window);
    return true;
}

void Grab::close()
{
    // The window's destructor gives the key back.
    d->window.reset();
    d->pressed = false;
}

// The key's messages come through the thread's message queue, not a
// descriptor.
int Grab::descriptor() const
{
    return -1;
}

bool Grab::broken() const
{
    return d->window && !::IsWindow(d->window->window());
}

bool Grab::takePress()
{
    if (!d->window)
        return false;
    // What the thread's own message loop has not dispatched yet.
    MSG message;
    while (::PeekMessageW(&message, d->window->window(), 0, 0, PM_REMOVE))
        ::DispatchMessageW(&message);
    const bool pressed = d->pressed;
    d->pressed = false;
    return pressed;
}

} // namespace VaultHotKey
