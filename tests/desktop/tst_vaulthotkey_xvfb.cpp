/*
 * Checks when a press of the hot key gets through to the session's callback. xdotool sends the
 * keys as a separate program, and the session hands the press on from the event loop, so each test
 * lets the loop run before it counts calls. The other tests cover a key that is already taken, a
 * late withdrawal and a missing display.
 */
#include "desktop/vaultsession.h"

#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

// The Ctrl+Shift+F12 grab on a real X server, the key sent through XTEST.
class TestVaultHotKey : public QObject
{
    Q_OBJECT

    static void press(const QString &keys)
    {
        // Splits at spaces, so "Num_Lock ctrl+shift+F12 Num_Lock" becomes three presses in a row:
        // lock on, hot key, lock off again. The last one keeps the lock from staying on for later
        // rows.
        QCOMPARE(QProcess::execute(u"xdotool"_s, QStringList{u"key"_s} + keys.split(u' ')), 0);
    }

    // Addresses that cannot be connected to, so that the sessions under test depend on X alone.
    const VaultSession::Buses noBuses{u"unix:path=/nonexistent"_s, u"unix:path=/nonexistent"_s};

private Q_SLOTS:
    void pressReachesTheCallbackOnlyWhileActive_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("fills");
        QTest::addRow("the hot key") << u"ctrl+shift+F12"_s << true;
        // X counts NumLock and CapsLock as modifiers and a grab matches the exact set, so the hot
        // key must be grabbed with them as well.
        QTest::addRow("with NumLock on") << u"Num_Lock ctrl+shift+F12 Num_Lock"_s << true;
        QTest::addRow("with CapsLock on") << u"Caps_Lock ctrl+shift+F12 Caps_Lock"_s << true;
        QTest::addRow("F12 alone") << u"F12"_s << false;
        QTest::addRow("ctrl+F12") << u"ctrl+F12"_s << false;
    }

    void pressReachesTheCallbackOnlyWhileActive()
    {
        QFETCH(QString, keys);
        QFETCH(bool, fills);
        VaultSession session(noBuses);
        int calls = 0;
        session.hotKeyCallback = [&] { ++calls; };
        QVERIFY(session.hasWindow());
        QVERIFY(session.registerHotKey());
        QVERIFY(session.hotKeyActive);
        press(keys);
        if (fills)
            QTRY_COMPARE(calls, 1);
        else
            QTest::qWait(300);
        // When nothing is expected there is nothing to poll for, hence the fixed wait above. The
        // exact count also rules out one press being reported twice.
        QCOMPARE(calls, fills ? 1 : 0);

        session.unregisterHotKey();
        QVERIFY(!session.hotKeyActive);
        press(keys);
        QTest::qWait(300);
        QCOMPARE(calls, fills ? 1 : 0);
    }

    // The press is handed on from the event loop, where hot-key active is
    // checked again: a press followed at once by withdrawal does nothing.
    void withdrawnBeforeTheEventLoopRunsDoesNothing()
    {
        VaultSession session(noBuses);
        int calls = 0;
        session.hotKeyCallback = [&] { ++calls; };
        QVERIFY(session.registerHotKey());
        session.hotKeyPressed();
        // Clears only the flag and leaves the grab alone, so the count shows the later check by
        // itself.
        session.hotKeyActive = false;
        QTest::qWait(100);
        QCOMPARE(calls, 0);
    }

    void keyHeldByAnotherProgramFails()
    {
        VaultSession first(noBuses);
        VaultSession second(noBuses);
        QVERIFY(first.registerHotKey());
        // X grants a key combination to one client at a time, so the second grab fails until the
        // first is released.
        QVERIFY(!second.registerHotKey());
        QVERIFY(!second.hotKeyActive);
        first.unregisterHotKey();
        QVERIFY(second.registerHotKey());
    }

    void noDisplayFails()
    {
        const QByteArray display = qgetenv("DISPLAY");
        // Has to come before the session is built, as hasWindow() already reports on what the
        // constructor achieved.
        qunsetenv("DISPLAY");
        VaultSession session(noBuses);
        QVERIFY(!session.hasWindow());
        QVERIFY(!session.registerHotKey());
        QVERIFY(!session.hotKeyActive);
        qputenv("DISPLAY", display);
    }
};

QTEST_GUILESS_MAIN(TestVaultHotKey)
#include "tst_vaulthotkey_xvfb.moc"
