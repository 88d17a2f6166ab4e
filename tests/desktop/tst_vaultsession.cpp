#include "desktop/vaultsession.h"
#include "support/privatebus.h"
#include "support/testpaths.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

// The session watcher against private buses: a screen saver on the session
// bus and a logind stand-in on the "system" bus.
class TestVaultSession : public QObject
{
    Q_OBJECT

    PrivateBus m_system;
    PrivateBus m_session;
    // Serves m_system from initTestCase to cleanupTestCase. The by-user test starts a process and
    // a bus of its own instead.
    QProcess m_logind;

    // Broadcasts ActiveChanged with one boolean, from a connection separate from the watcher's. No
    // service name is requested for the sender, so the watcher has to recognise the signal by
    // path, interface and member.
    void sendScreenSaver(const QString &path, const QString &interface, bool active)
    {
        // Qt hands back the existing connection when the name is already known, so later rows
        // reuse this one; that works because m_session keeps its address for the whole run.
        auto bus = QDBusConnection::connectToBus(m_session.address(), u"test-sender"_s);
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, u"ActiveChanged"_s);
        signal << active;
        // send only queues the message, so success here does not prove delivery. The caller's
        // count does that.
        QVERIFY(bus.send(signal));
    }

    void callLogind(const QString &method, const QVariantList &arguments)
    {
        auto bus = QDBusConnection::connectToBus(m_system.address(), u"test-logind"_s);
        QDBusInterface test(u"org.freedesktop.login1"_s, u"/org/freedesktop/login1"_s, u"org.zafrela.Test"_s, bus);
        const QDBusMessage reply = test.callWithArgumentList(QDBus::Block, method, arguments);
        // An unknown method or wrong arguments come back as an error message. Without this check,
        // a row that expects no lock would pass although nothing had been triggered.
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(!m_system.address().isEmpty());
        QVERIFY(!m_session.address().isEmpty());
        QVERIFY(
            startReady(m_logind, u"/usr/bin/python3"_s,
                       {TestSupport::sourceDir() + "/tests/support/desktop/logind_standin.py"_L1, m_system.address()}));
    }

    void cleanupTestCase()
    {
        m_logind.kill();
        m_logind.waitForFinished(5000);
    }

    // `kind` selects the route and, for logind, is also the method name. `target` is an object
    // path for the screen savers, a session id for Lock and Active, and unused for Shutdown.
    void eventsLockOnlyWhenTheyShould_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<bool>("locks");
        QTest::addRow("screen saver on") << u"screensaver"_s << u"/org/freedesktop/ScreenSaver"_s << true << true;
        QTest::addRow("screen saver off") << u"screensaver"_s << u"/org/freedesktop/ScreenSaver"_s << false << false;
        QTest::addRow("GNOME screen saver on") << u"gnome"_s << u"/org/gnome/ScreenSaver"_s << true << true;
        QTest::addRow("GNOME screen saver off") << u"gnome"_s << u"/org/gnome/ScreenSaver"_s << false << false;
        QTest::addRow("our session locked") << u"Lock"_s << u"c1"_s << true << true;
        QTest::addRow("another session locked") << u"Lock"_s << u"c2"_s << true << false;
        // Active is the one kind where false is the locking value: c1 going inactive locks, c1
        // becoming active does not.
        QTest::addRow("our session inactive") << u"Active"_s << u"c1"_s << false << true;
        QTest::addRow("our session active") << u"Active"_s << u"c1"_s << true << false;
        QTest::addRow("another session inactive") << u"Active"_s << u"c2"_s << false << false;
        QTest::addRow("shutdown coming") << u"Shutdown"_s << QString() << true << true;
        QTest::addRow("shutdown called off") << u"Shutdown"_s << QString() << false << false;
    }

    void eventsLockOnlyWhenTheyShould()
    {
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(bool, flag);
        QFETCH(bool, locks);
        VaultSession session({m_system.address(), m_session.address()});
        // A session that failed to subscribe would never call back, and the harmless rows would
        // then pass for the wrong reason.
        QVERIFY(session.notificationsRegistered);
        int calls = 0;
        session.sessionCallback = [&] { ++calls; };

        if (kind == "screensaver"_L1)
            sendScreenSaver(target, u"org.freedesktop.ScreenSaver"_s, flag);
        else if (kind == "gnome"_L1)
            sendScreenSaver(target, u"org.gnome.ScreenSaver"_s, flag);
        else if (kind == "Lock"_L1)
            callLogind(kind, {target});
        else if (kind == "Active"_L1)
            callLogind(kind, {target, flag});
        else
            callLogind(kind, {flag});

        // A locking event arrives within moments; a harmless one may not
        // arrive at all, so it gets a fixed while to show itself.
        if (locks)
            QTRY_COMPARE(calls, 1);
        else
            QTest::qWait(300);
        QCOMPARE(calls, locks ? 1 : 0);
    }

    // Started by the user's service manager, the program is in no session:
    // it watches the user's graphical session.
    void withoutOwnSessionTheUsersDisplayIsWatched_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("locks");
        QTest::addRow("display session locked") << u"c1"_s << true;
        QTest::addRow("another session locked") << u"c2"_s << false;
    }

    void withoutOwnSessionTheUsersDisplayIsWatched()
    {
        QFETCH(QString, target);
        QFETCH(bool, locks);
        PrivateBus system;
        QProcess logind;
        QVERIFY(startReady(logind, u"/usr/bin/python3"_s,
                           {TestSupport::sourceDir() + "/tests/support/desktop/logind_standin.py"_L1, system.address(),
                            u"--by-user"_s}));
        VaultSession session({system.address(), m_session.address()});
        int calls = 0;
        session.sessionCallback = [&] { ++calls; };
        {
            auto bus = QDBusConnection::connectToBus(system.address(), u"test-by-user"_s);
            QDBusInterface test(u"org.freedesktop.login1"_s, u"/org/freedesktop/login1"_s, u"org.zafrela.Test"_s, bus);
            QCOMPARE(test.call(u"Lock"_s, target).type(), QDBusMessage::ReplyMessage);
        }
        // The name must be released because the next row starts a new bus: connecting again under
        // a known name would return the connection to the old one. The block above ends first so
        // that its own handles are gone by then.
        QDBusConnection::disconnectFromBus(u"test-by-user"_s);
        if (locks)
            QTRY_COMPARE(calls, 1);
        else
            QTest::qWait(300);
        QCOMPARE(calls, locks ? 1 : 0);
        logind.kill();
        logind.waitForFinished(5000);
    }

    void missingBusesAreNoError()
    {
        VaultSession session({u"unix:path=/nonexistent/bus"_s, u"unix:path=/nonexistent/bus"_s});
        QVERIFY(!session.notificationsRegistered);
        QVERIFY(!session.hotKeyActive);
    }

    void quitSignalsRunTheQuitCallback_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addRow("SIGTERM") << SIGTERM;
        QTest::addRow("SIGHUP") << SIGHUP;
    }

    // Two watchers live in one process, yet one signal must run one quit callback in total. Which
    // of the two gets it is left open, so only the sum is compared.
    void quitSignalsRunTheQuitCallback()
    {
        QFETCH(int, signal);
        VaultSession session({m_system.address(), m_session.address()});
        int quits = 0;
        int locks = 0;
        session.quitCallback = [&] { ++quits; };
        session.sessionCallback = [&] { ++locks; };
        VaultSession second({m_system.address(), m_session.address()});
        int secondQuits = 0;
        second.quitCallback = [&] { ++secondQuits; };
        // The signal goes to the test program itself, so both sessions must exist by now: the
        // default action would end the run.
        QCOMPARE(::raise(signal), 0);
        QTRY_COMPARE(quits + secondQuits, 1);
        // Gives the other watcher time to answer too; a second callback would raise the sum to 2.
        QTest::qWait(100);
        QCOMPARE(quits + secondQuits, 1);
        QCOMPARE(locks, 0);
    }

    // Without a watcher the signal ends the program as it always does.
    void lastWatcherGivesTheSignalsBack()
    {
        {
            // Destroyed at the closing brace, which leaves no watcher when the handler is read
            // below.
            VaultSession session({m_system.address(), m_session.address()});
        }
        struct sigaction current = {};
        // A null new action makes sigaction only report the current one.
        QCOMPARE(::sigaction(SIGTERM, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_DFL);
    }
};

QTEST_GUILESS_MAIN(TestVaultSession)
#include "tst_vaultsession.moc"
