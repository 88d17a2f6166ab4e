#pragma once

#include <QStringList>

#include <memory>

class QLocalServer;
class QMenu;
class QSystemTrayIcon;
class QTemporaryDir;
class ZafrelaWindow;

// What qMain owns between the application object and the event loop: the
// single-instance server, the main window and the tray icon with its menu.
// Declared so that they are destroyed as the program requires: tray menu,
// tray icon, window, server, then the smoke test's settings folder.
class VaultShell
{
public:
    enum class Start { Running, Forwarded, Unavailable };

    // Organisation, application name, display name and version.
    static void setIdentity();
    // Qt's own texts (standard buttons, file dialogs) in Spanish; false when
    // the translations are not installed.
    static bool loadTranslations();

    explicit VaultShell(QStringList arguments);
    ~VaultShell();
    VaultShell(const VaultShell &) = delete;
    VaultShell &operator=(const VaultShell &) = delete;

    // Everything from the smoke-test switch to showing the window.
    Start start();

    ZafrelaWindow *window() const { return mainWindow.get(); }
    QSystemTrayIcon *tray() const { return trayIcon.get(); }
    QLocalServer *server() const { return localServer.get(); }

    // What a forwarded command line does in the running instance.
    void received(const QStringList &forwarded);
    void bringToFront();

private:
    bool has(const QString &argument) const;

    QStringList arguments;
    bool smokeTest = false;
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<QLocalServer> localServer;
    std::unique_ptr<ZafrelaWindow> mainWindow;
    std::unique_ptr<QSystemTrayIcon> trayIcon;
    std::unique_ptr<QMenu> trayMenu;
};
