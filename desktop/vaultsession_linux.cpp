#include "vaulthotkey.h"
#include "vaultsession.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPointer>
#include <QSocketNotifier>
#include <QUuid>
#include <QVariantMap>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The signal handler only writes one byte; the event loop does the work.
int signalPipe[2] = {-1, -1};
// While no watcher lives, SIGTERM and SIGHUP end the program as usual.
int liveSessions = 0;

extern "C" void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignalPipe()
{
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    return true;
}

void restoreSignals()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

const auto login1 = "org.freedesktop.login1"_L1;

// Receives the bus signals; Qt D-Bus delivers them to invokable members.
class Receiver : public QObject
{
    Q_OBJECT
public:
    explicit Receiver(VaultSession *session)
        : m_session(session)
    {
    }

    Q_INVOKABLE void locked() { m_session->sessionEnded(); }
    Q_INVOKABLE void screenSaverChanged(bool active)
    {
        if (active)
            m_session->sessionEnded();
    }
    Q_INVOKABLE void shutdownComing(bool start)
    {
        if (start)
            m_session->sessionEnded();
    }
    Q_INVOKABLE void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
    {
        if (interface == "org.freedesktop.login1.Session"_L1 && changed.contains(u"Active"_s)
            && !changed.value(u"Active"_s).toBool())
            m_session->sessionEnded();
    }

private:
    VaultSession *m_session;
};

} // namespace

struct VaultSession::Platform
{
    Receiver receiver;
    QDBusConnection system{QString()};
    QDBusConnection session{QString()};
    QString systemName;
    QString sessionName;
    VaultHotKey::Grab grab;
    QSocketNotifier *hotKeyNotifier = nullptr;
    QSocketNotifier *signalNotifier = nullptr;

    explicit Platform(VaultSession *owner)
        : receiver(owner)
    {
    }

    static QDBusConnection open(const QString &address, QDBusConnection::BusType type, QString &name)
    {
        if (address.isEmpty())
            return type == QDBusConnection::SystemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        name = u"zafrela-session-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        return QDBusConnection::connectToBus(address, name);
    }

    // A plain call (no introspection) that waits at most three seconds: the
    // editor is being built and a stuck service must not hold it up.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(login1, path, interface, method);
        message.setArguments(arguments);
        return system.call(message, QDBus::Block, 3000);
    }

    QString managerPath(const QString &method, const QVariant &argument)
    {
        const QDBusReply<QDBusObjectPath> reply
            = call(u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s, method, {argument});
        return reply.isValid() ? reply.value().path() : QString();
    }

    // Our own logind session: the one of this process, else $XDG_SESSION_ID,
    // else the user's graphical session (a program started by the user's
    // service manager, as desktops start autostart entries, is in none).
    QString sessionPath()
    {
        QString path = managerPath(u"GetSessionByPID"_s, uint(::getpid()));
        const QString id = qEnvironmentVariable("XDG_SESSION_ID");
        if (path.isEmpty() && !id.isEmpty())
            path = managerPath(u"GetSession"_s, id);
        if (!path.isEmpty())
            return path;
        const QString user = managerPath(u"GetUser"_s, uint(::getuid()));
        if (user.isEmpty())
            return {};
        const QDBusReply<QDBusVariant> display = call(user, u"org.freedesktop.DBus.Properties"_s, u"Get"_s,
                                                      {u"org.freedesktop.login1.User"_s, u"Display"_s});
        if (!display.isValid())
            return {};
        const auto argument = display.value().variant().value<QDBusArgument>();
        QString name;
        QDBusObjectPath session;
        argument.beginStructure();
        argument >> name >> session;
        argument.endStructure();
        return name.isEmpty() ? QString() : session.path();
    }

    bool watchSystem()
    {
        if (!system.isConnected())
            return false;
        bool watched = system.connect(login1, u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s,
                                      u"PrepareForShutdown"_s, &receiver, SLOT(shutdownComing(bool)));
        const QString path = sessionPath();
        if (!path.isEmpty()) {
            watched = system.connect(login1, path, u"org.freedesktop.login1.Session"_s, u"Lock"_s, &receiver,
                                     SLOT(locked()))
                && watched;
            system.connect(login1, path, u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s, &receiver,
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
        }
        return watched;
    }

    bool watchSession()
    {
        if (!session.isConnected())
            return false;
        bool watched = false;
        for (const QString &service : {u"org.freedesktop.ScreenSaver"_s, u"org.gnome.ScreenSaver"_s}) {
            // Sender left open: the screen saver's name is often owned by a
            // desktop process under another, unique name.
            const QString path = service == "org.gnome.ScreenSaver"_L1 ? u"/org/gnome/ScreenSaver"_s
                                                                       : u"/org/freedesktop/ScreenSaver"_s;
            watched = session.connect(QString(), path, service, u"ActiveChanged"_s, &receiver,
                                      SLOT(screenSaverChanged(bool)))
                || watched;
            if (service == "org.freedesktop.ScreenSaver"_L1)
                watched = session.connect(QString(), u"/ScreenSaver"_s, service, u"ActiveChanged"_s, &receiver,
                                          SLOT(screenSaverChanged(bool)))
                    || watched;
        }
        return watched;
    }
};

VaultSession::VaultSession(const Buses &buses, QObject *parent)
    : QObject(parent)
    , m_platform(std::make_unique<Platform>(this))
{
    Platform &p = *m_platform;
    p.system = Platform::open(buses.system, QDBusConnection::SystemBus, p.systemName);
    p.session = Platform::open(buses.session, QDBusConnection::SessionBus, p.sessionName);
    // A bus that is missing leaves nothing to watch, which is no error.
    const bool system = p.watchSystem();
    const bool session = p.watchSession();
    notificationsRegistered = system || session;

    if (installSignalPipe()) {
        ++liveSessions;
        p.signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(p.signalNotifier, &QSocketNotifier::activated, this, [this] {
            // Several watchers may see the same byte; the one that reads it acts.
            char bytes[16];
            bool signalled = false;
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0)
                signalled = true;
            if (signalled)
                quitRequested();
        });
    }
}

VaultSession::~VaultSession()
{
    unregisterHotKey();
    Platform &p = *m_platform;
    if (p.signalNotifier && --liveSessions == 0)
        restoreSignals();
    if (!p.systemName.isEmpty())
        QDBusConnection::disconnectFromBus(p.systemName);
    if (!p.sessionName.isEmpty())
        QDBusConnection::disconnectFromBus(p.sessionName);
    sessionCallback = nullptr;
    hotKeyCallback = nullptr;
    quitCallback = nullptr;
}

bool VaultSession::hasWindow() const
{
    return VaultHotKey::Grab::available();
}

bool VaultSession::registerHotKey()
{
    Platform &p = *m_platform;
    if (hotKeyActive)
        return true;
    if (!p.grab.open()) {
        hotKeyActive = false;
        return false;
    }
    p.hotKeyNotifier = new QSocketNotifier(p.grab.descriptor(), QSocketNotifier::Read, this);
    connect(p.hotKeyNotifier, &QSocketNotifier::activated, this, [this] {
        if (m_platform->grab.takePress())
            hotKeyPressed();
        // A lost display stays readable for ever: give the key up.
        if (m_platform->grab.broken())
            unregisterHotKey();
    });
    hotKeyActive = true;
    return true;
}

void VaultSession::unregisterHotKey()
{
    Platform &p = *m_platform;
    delete p.hotKeyNotifier;
    p.hotKeyNotifier = nullptr;
    p.grab.close();
    hotKeyActive = false;
}

#include "vaultsession_linux.moc"
