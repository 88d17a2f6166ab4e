#include "desktop/vaulthotkey.h"
#include "desktop/vaultsession.h"
#include "desktop/vaultsessionwindow_win.h"

// The watcher's Qt side on Windows: the message-only window receives the
// session's notices and hot key 1 while Qt's event loop dispatches the
// thread's messages. The buses of other systems do not exist here; the end
// of the Windows session arrives as its log-off notice.
struct VaultSession::Platform
{
    VaultSessionWindow window;
};

VaultSession::VaultSession(const Buses &, QObject *parent)
    : QObject(parent)
    , m_platform(std::make_unique<Platform>())
{
    VaultSessionWindow &window = m_platform->window;
    // A lock is safe inside the window's procedure; the fill is scheduled.
    window.sessionEnded = [this] { sessionEnded(); };
    window.hotKeyPressed = [this] { hotKeyPressed(); };
    notificationsRegistered = window.notificationsRegistered();
}

VaultSession::~VaultSession()
{
    unregisterHotKey();
    m_platform->window.sessionEnded = nullptr;
    m_platform->window.hotKeyPressed = nullptr;
    sessionCallback = nullptr;
    hotKeyCallback = nullptr;
    quitCallback = nullptr;
}

bool VaultSession::hasWindow() const
{
    return VaultHotKey::Grab::available() && m_platform->window.window();
}

bool VaultSession::registerHotKey()
{
    hotKeyActive = m_platform->window.registerHotKey();
    return hotKeyActive;
}

void VaultSession::unregisterHotKey()
{
    m_platform->window.unregisterHotKey();
    hotKeyActive = false;
}
