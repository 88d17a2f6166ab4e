/*
 * Checks the tray icon, its menu, and what closing and quitting mean with and without a tray host,
 * using a VaultShell inside the test process. The order of the tests matters: the first needs a
 * display without a host, startTrayHost() then starts trayer, and the tests after it rely on that
 * process, which runs until cleanupTestCase(). Each test that needs a shell builds it with
 * start(), and cleanup() drops it along with its settings.
 */
#include "app/vaultshell.h"
#include "app/zafrelawindow.h"
#include "vault/vaulteditor.h"

#include "support/testsupport.h"
#include "support/windowscript.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

const QString Password = u"sal-y-pimienta-2024"_s;

// Compares the whole visible text, so rewording a menu entry means rewording the tests as well.
// Null when no entry matches.
QAction *entry(QSystemTrayIcon *tray, const QString &text)
{
    const auto actions = tray->contextMenu()->actions();
    for (QAction *action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// The notification-area icon on a real X server, with and without a tray
// host (trayer, an XEmbed system tray).
class TestVaultShellTray : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        VaultShell::setIdentity();
        QVERIFY(dir.isValid());
        vault = dir.filePath(u"v.kovault"_s);
        QVERIFY(WindowScript::sealedVault(vault, Password));
    }

    // Leaves trayer running for the tests that follow. The shell goes before the settings, so that
    // nothing it saves while closing is left behind.
    void cleanup()
    {
        shell.reset();
        QSettings().clear();
        QGuiApplication::setQuitOnLastWindowClosed(true);
    }

    void cleanupTestCase()
    {
        // The process was not started if trayer is not installed.
        if (trayer.state() != QProcess::NotRunning) {
            trayer.kill();
            trayer.waitForFinished();
        }
    }

    // Runs first, while no tray host exists.
    void withoutATrayClosingQuits()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        start({u"--vault-background"_s});
        QVERIFY(!shell->tray()->isVisible());
        QVERIFY(!shell->window()->trayIcon);
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        // Without a notification area "--vault-background" shows the window.
        QVERIFY(shell->window()->isVisible());
        // Unlocked on purpose: otherwise the locked editor after closing would prove nothing.
        unlock();
        QCOMPARE(TestSupport::runUntilQuit([this] { shell->window()->close(); }), 0);
        QVERIFY(!shell->window()->editor->isUnlocked());
    }

    // A test of its own and not part of initTestCase(), because withoutATrayClosingQuits() has to
    // run before a host exists.
    void startTrayHost()
    {
        const QString program = QStandardPaths::findExecutable(u"trayer"_s);
        if (program.isEmpty())
            QSKIP("trayer is not installed");
        trayer.setProcessChannelMode(QProcess::ForwardedChannels);
        trayer.start(
            program,
            {u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s, u"--widthtype"_s, u"request"_s, u"--height"_s, u"24"_s});
        QVERIFY(trayer.waitForStarted(5000));
        // A started process is not yet a tray; the host must first announce itself on the X
        // server.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void trayIconAndMenu()
    {
        requireTray();
        start({});
        QSystemTrayIcon *tray = shell->tray();
        QVERIFY(tray->isVisible());
        QCOMPARE(shell->window()->trayIcon, tray);
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        QCOMPARE(tray->toolTip(), u"Zafrela · Contraseñas protegidas"_s);
        // QIcon has no comparison operator; equal cache keys show that both are the same icon.
        QCOMPARE(tray->icon().cacheKey(), shell->window()->windowIcon().cacheKey());
        QCOMPARE(tray->parent(), shell->window());
        QStringList texts;
        const auto actions = tray->contextMenu()->actions();
        for (QAction *action : actions)
            texts << action->text();
        QCOMPARE(texts, (QStringList{u"Abrir Zafrela"_s, u"Bloquear"_s, u"Salir de Zafrela"_s}));
        QVERIFY(shell->window()->isVisible());

        // Closing hides: the program goes on in the notification area.
        unlock();
        // close() returns false because the window refuses to close and hides instead. The vault
        // stays unlocked meanwhile.
        QVERIFY(!shell->window()->close());
        QVERIFY(!shell->window()->isVisible());
        QVERIFY(shell->window()->editor->isUnlocked());

        // The signals are emitted directly, without real clicks. These two must not bring the
        // window up, so the test waits a moment before looking.
        Q_EMIT tray->activated(QSystemTrayIcon::Context);
        Q_EMIT tray->activated(QSystemTrayIcon::MiddleClick);
        QTest::qWait(100);
        QVERIFY(!shell->window()->isVisible());
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(shell->window()->isVisible());
        // Hidden again before each further way of opening, so that each has to show the window by
        // itself.
        shell->window()->hide();
        Q_EMIT tray->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(shell->window()->isVisible());
        shell->window()->hide();
        entry(tray, u"Abrir Zafrela"_s)->trigger();
        QTRY_VERIFY(shell->window()->isVisible());

        entry(tray, u"Bloquear"_s)->trigger();
        QVERIFY(!shell->window()->editor->isUnlocked());
    }

    void quitFromTheTray()
    {
        requireTray();
        start({});
        unlock();
        shell->window()->hide();
        // Nothing is unsaved, so quitting needs no answer; the event loop must end with 0 and
        // leave the vault locked.
        QCOMPARE(TestSupport::runUntilQuit([this] { entry(shell->tray(), u"Salir de Zafrela"_s)->trigger(); }), 0);
        QVERIFY(!shell->window()->editor->isUnlocked());
    }

    void quitAsksAboutUnsavedChanges()
    {
        requireTray();
        start({});
        shell->window()->editor->touch();
        WindowScript::Script script({WindowScript::press(QMessageBox::Cancel)});
        entry(shell->tray(), u"Salir de Zafrela"_s)->trigger();
        // Can be checked at once: the question is asked and answered inside trigger().
        QCOMPARE(script.seen.size(), 1);
        QVERIFY(shell->window()->isVisible());
        // Cancel has to take the request to quit back completely, not just keep the window open.
        QVERIFY(!shell->window()->quitRequested);
    }

    void backgroundStartStaysHidden()
    {
        requireTray();
        start({vault, u"--vault-background"_s});
        // The vault is loaded although its window is not shown.
        QCOMPARE(shell->window()->vaultPath, vault);
        QVERIFY(!shell->window()->isVisible());
        QVERIFY(shell->tray()->isVisible());
    }

private:
    void requireTray()
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("no tray host");
    }

    void start(const QStringList &arguments)
    {
        shell = std::make_unique<VaultShell>(QStringList{TestSupport::buildDir() + "/zafrela"_L1} + arguments);
        QCOMPARE(shell->start(), VaultShell::Start::Running);
    }

    void unlock()
    {
        // Opens the file only when the shell has not already done so, as after a start with the
        // path among its arguments.
        if (shell->window()->vaultPath != vault)
            shell->window()->openPath(vault);
        QString error;
        QVERIFY2(shell->window()->editor->unlock(Password, error), qPrintable(error));
    }

    QTemporaryDir dir;
    QString vault;
    // A member, because the host started in one test has to outlive it.
    QProcess trayer;
    // Declared last, so it is destroyed before the tray host and the folder.
    std::unique_ptr<VaultShell> shell;
};

QTEST_MAIN(TestVaultShellTray)
#include "tst_vaultshell_tray_xvfb.moc"
