#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The editor's watcher of the desktop session: it locks the vault when the
// session is locked, lost or shut down, receives the application-fill hot
// key (Ctrl+Shift+F12) and turns SIGTERM/SIGHUP into the program's quit.
class VaultSession : public QObject
{
public:
    // The buses to watch; empty addresses mean the ordinary system and
    // session buses.
    struct Buses
    {
        QString system;
        QString session;
    };

    explicit VaultSession(QObject *parent = nullptr);
    VaultSession(const Buses &buses, QObject *parent = nullptr);
    ~VaultSession() override;

    // Run when the session is locked, lost or shut down; the editor installs lock().
    std::function<void()> sessionCallback;
    // Run (from the event loop) when hot key 1 is pressed while active.
    std::function<void()> hotKeyCallback;
    // Run (from the event loop) on SIGTERM or SIGHUP; the application installs
    // its "Salir de Zafrela". When empty: the session callback, then quit.
    std::function<void()> quitCallback;
    // True only while hot key 1 is registered on this object.
    bool hotKeyActive = false;
    // At least one bus is watched.
    bool notificationsRegistered = false;

    // Registers Ctrl+Shift+F12 as hot key 1; false (hot key inactive) where
    // there is no X11 display or another program holds the key.
    bool registerHotKey();
    // Withdraws hot key 1 and clears hot-key active.
    void unregisterHotKey();
    // Whether a window system exists to register the hot key on.
    bool hasWindow() const;

    // The platform layer reports a press of hot key 1: the callback runs
    // later from the event loop, after checking again that the key is active.
    void hotKeyPressed();
    // The platform layer reports a session lock, loss or shutdown.
    void sessionEnded();
    // The platform layer reports SIGTERM or SIGHUP.
    void quitRequested();

private:
    struct Platform;
    std::unique_ptr<Platform> m_platform;
};
