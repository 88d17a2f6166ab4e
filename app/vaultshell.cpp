/*
 * Builds and owns the server, window and tray icon of one run. start() either hands the command
 * line to a running instance or claims the server name, then creates the window, connects the
 * server and tray to it and shows it. Later command lines arrive through received(), which raises
 * the window and opens a given vault. setIdentity() has to come before start(), and the event loop
 * after it. A smoke test takes a separate path with temporary settings and a server that start()
 * never makes listen.
 */
#include "app/vaultshell.h"

#include "app/vaultinstance.h"
#include "app/vaultmigration.h"
#include "app/zafrelawindow.h"
#include "platform/localsocket.h"
#include "storage/vaultsettings.h"
#include "vault/vaulteditor.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

using namespace Qt::StringLiterals;

void VaultShell::setIdentity()
{
    // QStandardPaths builds the application data folder from these names, and
    // VaultMigration::run() asks for it, so they must be set before start().
    QCoreApplication::setOrganizationName(VaultSettings::Organization);
    QCoreApplication::setApplicationName(VaultSettings::Application);
    QGuiApplication::setApplicationDisplayName(VaultSettings::Application);
    QCoreApplication::setApplicationVersion(QStringLiteral(ZAFRELA_VERSION));
    // The desktop entry, named after the AppStream id, that the window belongs to.
    QGuiApplication::setDesktopFileName(u"com.brandolix.zafrela"_s);
}

bool VaultShell::loadTranslations()
{
    auto *translator = new QTranslator(qApp);
    // The translator is installed only when loaded; otherwise it is deleted here and Qt's texts
    // stay untranslated.
    if (!translator->load(QLocale(QLocale::Spanish, QLocale::Spain), u"qtbase"_s, u"_"_s,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

VaultShell::VaultShell(QStringList arguments)
    : arguments(std::move(arguments))
{
}

VaultShell::~VaultShell()
{
    // The icon is also a child of the window. If the window went first it would delete the icon,
    // and the unique_ptr would then delete it a second time.
    trayMenu.reset();
    trayIcon.reset();
    mainWindow.reset();
    localServer.reset();
    scratch.reset();
}

bool VaultShell::has(const QString &argument) const
{
    return arguments.contains(argument);
}

VaultShell::Start VaultShell::start()
{
    smokeTest = has(u"--smoke-test"_s);
    if (smokeTest) {
        // Throw-away settings: every settings store of the program lands here.
        scratch = std::make_unique<QTemporaryDir>();
        // Must come before the window, whose constructor already reads settings.
        VaultSettings::redirect(scratch->path());
        localServer = std::make_unique<QLocalServer>();
        localServer->setSocketOptions(QLocalServer::UserAccessOption);
    } else {
        // Runs before the window looks up the last vault path, which may be one of the settings
        // carried over.
        VaultMigration::run();
        const QString name = VaultInstance::ServerName;
        // Element 0 is the program name, which the running instance does not need.
        const QStringList line = VaultInstance::forwarded(arguments.mid(1));
        // Check and listen as one step: two starts at once would both find
        // no instance and both listen.
        const VaultLocalSocket::NameLock lock(name);
        if (!lock.held())
            return Start::Unavailable;
        if (VaultInstance::forward(line))
            return Start::Forwarded;
        localServer = std::make_unique<QLocalServer>();
        localServer->setSocketOptions(QLocalServer::UserAccessOption);
        // A live server is never replaced, so a failed listen may mean that one has the name;
        // forwarding is tried once more before giving up.
        if (!VaultLocalSocket::listen(*localServer, name))
            return VaultInstance::forward(line) ? Start::Forwarded : Start::Unavailable;
    }

    mainWindow = std::make_unique<ZafrelaWindow>(!smokeTest);
    // The window is the context of these callbacks, so they end with it and cannot run on a
    // destroyed window.
    VaultInstance::serve(localServer.get(), mainWindow.get(),
                         [this](const QStringList &forwarded) { received(forwarded); });
    if (!smokeTest)
        VaultInstance::keepListening(localServer.get(), mainWindow.get());

    trayMenu = std::make_unique<QMenu>();
    trayMenu->addAction(u"Abrir Zafrela"_s, mainWindow.get(), [this] { bringToFront(); });
    trayMenu->addAction(u"Bloquear"_s, mainWindow.get(), [this] {
        if (mainWindow->editor)
            mainWindow->editor->lock();
    });
    trayMenu->addAction(u"Salir de Zafrela"_s, mainWindow.get(), [this] {
        mainWindow->quitRequested = true;
        mainWindow->close();
    });
    trayIcon = std::make_unique<QSystemTrayIcon>(mainWindow->windowIcon(), mainWindow.get());
    trayIcon->setContextMenu(trayMenu.get());
    trayIcon->setToolTip(u"Zafrela · Contraseñas protegidas"_s);
    QObject::connect(trayIcon.get(), &QSystemTrayIcon::activated, mainWindow.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                             bringToFront();
                     });

    // The window gets the icon only when it is shown, since closeEvent() hides to the tray on that
    // condition. With the window hidden, closing the last visible dialog must not end the program.
    if (!smokeTest && QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon->show();
        mainWindow->trayIcon = trayIcon.get();
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    // Only the first argument can be a path: in "--vault-background a.kovault" the path is
    // ignored.
    if (arguments.size() >= 2 && !arguments.at(1).startsWith("--"_L1))
        mainWindow->openPath(arguments.at(1));

    // Without a visible icon a hidden window could not be reached, so the switch is then ignored.
    if (!(has(u"--vault-background"_s) && trayIcon->isVisible()))
        mainWindow->show();

    if (smokeTest) {
        // Fires only once qMain runs the event loop, which gives the window time to be laid out
        // and painted before the picture.
        QTimer::singleShot(700, mainWindow.get(), [this] {
            const qsizetype at = arguments.indexOf(u"--screenshot"_s);
            if (at >= 0 && at + 1 < arguments.size())
                mainWindow->grab().save(arguments.at(at + 1));
            QCoreApplication::quit();
        });
    }
    return Start::Running;
}

void VaultShell::bringToFront()
{
    mainWindow->showNormal();
    mainWindow->raise();
    mainWindow->activateWindow();
}

void VaultShell::received(const QStringList &forwarded)
{
    // A second start in the background must not bring up a window the user has hidden.
    if (!forwarded.isEmpty() && forwarded.first() == "--vault-background"_L1)
        return;
    // Raised before opening, so that a warning or question from openPath() appears over a visible
    // window.
    bringToFront();
    if (!forwarded.isEmpty() && !forwarded.first().startsWith("--"_L1))
        mainWindow->openPath(forwarded.first());
}
