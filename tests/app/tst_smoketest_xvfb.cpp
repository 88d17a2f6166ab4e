/*
 * Runs the program's smoke-test mode and checks that it leaves a picture, ends with code 0 and
 * stays away from a running instance and the user's settings. The first tests start the built
 * program through runProgram() and look at exit codes and files. The last two build a VaultShell
 * in this process, so that they can reach its window, server and tray before or after its event
 * loop runs.
 */
#include "app/vaultinstance.h"
#include "app/vaultshell.h"
#include "app/zafrelawindow.h"
#include "platform/localsocket.h"

#include "support/editorfixture.h"
#include "support/testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLocalServer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Left of the cards, below the ribbon: the panel's own background.
constexpr QPoint PanelBackground(10, 600);

// Codes below zero cannot come from the program, whose exit code is 0 to 255: -2 means it did not
// start within 5 seconds, -1 that it was killed after 15, and -3 that it crashed.
int runProgram(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(TestSupport::buildDir() + "/zafrela"_L1, arguments);
    if (!process.waitForStarted(5000))
        return -2;
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

// Built from the folder alone, so the path stays the real one even after a shell has redirected
// the default settings.
QString ownSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Brandolix/Zafrela.conf"_L1;
}

} // namespace

// "--smoke-test": throw-away settings, no other instance contacted, a
// picture of the window, then the program ends by itself.
class TestSmokeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        VaultShell::setIdentity();
        QVERIFY(dir.isValid());
    }

    void screenshotOfTheRealProgram()
    {
        // A running instance must hear nothing from a smoke test.
        QLocalServer running;
        running.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(running, VaultInstance::ServerName));

        const QString shot = dir.filePath(u"ventana.png"_s);
        // Under the usual session umask, every file the program makes is
        // still its user's alone.
        const mode_t umaskBefore = ::umask(022);
        // The child inherits the umask, so 0600 below must be the program's own doing; 022 alone
        // would leave 0644.
        QCOMPARE(runProgram({u"--smoke-test"_s, u"--screenshot"_s, shot}), 0);
        ::umask(umaskBefore);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(shot).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCoreApplication::processEvents();
        QVERIFY(!running.hasPendingConnections());
        QVERIFY(!running.waitForNewConnection(100));

        QImageReader reader(shot);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(1160, 800));
        QCOMPARE(image.pixelColor(PanelBackground), QColor(u"#f3f7f6"_s));
        // Nothing was migrated or written into the user's own settings.
        QVERIFY(!QFileInfo::exists(ownSettingsFile()));
    }

    void screenshotFormatFollowsTheSuffix()
    {
        const QString shot = dir.filePath(u"ventana.jpg"_s);
        QCOMPARE(runProgram({u"--smoke-test"_s, u"--screenshot"_s, shot}), 0);
        QImageReader reader(shot);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
    }

    void screenshotWithoutAFileName()
    {
        const QStringList before = QDir(dir.path()).entryList(QDir::Files);
        // The option comes last with no value; the run must still end with 0 and add no file to
        // the folder.
        QCOMPARE(runProgram({u"--smoke-test"_s, u"--screenshot"_s}), 0);
        QCOMPARE(runProgram({u"--smoke-test"_s}), 0);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
    }

    void unwritableScreenshotIsIgnored()
    {
        // The folders do not exist, so saving must fail, yet the exit code stays 0.
        QCOMPARE(runProgram({u"--smoke-test"_s, u"--screenshot"_s, dir.filePath(u"no/such/folder/a.png"_s)}), 0);
    }

    // In this process: the dark theme chosen before the picture is taken.
    void darkScreenshot()
    {
        const QString shot = dir.filePath(u"oscura.png"_s);
        VaultShell shell({TestSupport::buildDir() + "/zafrela"_L1, u"--smoke-test"_s, u"--screenshot"_s, shot});
        QCOMPARE(shell.start(), VaultShell::Start::Running);
        QVERIFY(!shell.server()->isListening());
        QVERIFY(shell.window()->vaultPath.isEmpty());
        QVERIFY(!shell.tray()->isVisible());
        QVERIFY(!shell.window()->trayIcon);

        // The settings are throw-away ones in a folder of their own.
        const QString file = QSettings().fileName();
        // A default QSettings shows the redirection: the native file on Unix ends in .conf.
        QVERIFY(file.endsWith(".ini"_L1));
        QVERIFY(!file.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)));

        const auto actions = shell.window()->findChildren<QAction *>();
        for (QAction *action : actions) {
            // The action is found by its visible text. If that changes, nothing is triggered and
            // the dark pixel check below fails.
            if (action->text() == "Modo oscuro"_L1)
                action->trigger();
        }
        // Without the guard a shell that never quits would hang the test; with it exec() returns
        // 99 after 10 seconds.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
        guard.start(10000);
        QCOMPARE(QApplication::exec(), 0);

        const QImage image(shot);
        QCOMPARE(image.size(), QSize(1160, 800));
        QCOMPARE(image.pixelColor(PanelBackground), QColor(u"#15252b"_s));
        QVERIFY(QFileInfo::exists(file));
    }

    // The user's own settings pair the vault opened below with a phone; the
    // smoke test must neither see that nor change the file.
    void userSettingsUntouched()
    {
        const QString vaultId = u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s;
        {
            // Format, scope and names are given outright so this reaches the user's file and not
            // the default settings. The block closes it before the bytes are read.
            QSettings own(QSettings::NativeFormat, QSettings::UserScope, u"Brandolix"_s, u"Zafrela"_s);
            own.setValue(u"ZafrelaSync/vaultId"_s, vaultId);
            own.setValue(u"darkTheme"_s, true);
            own.sync();
        }
        QFile file(ownSettingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        VaultShell shell({TestSupport::buildDir() + "/zafrela"_L1, u"--smoke-test"_s});
        QCOMPARE(shell.start(), VaultShell::Start::Running);
        QCOMPARE(TestSupport::runUntilQuit([] {}), 0);
        // The user's file asks for the dark theme, so false shows it was not read.
        QVERIFY(!qApp->property("kovraDarkTheme").toBool());

        VaultEditor &editor = *shell.window()->editor;
        QVERIFY(EditorFixture::open(editor, {EditorFixture::record(u"Banco"_s)}));
        // The stored pairing names this vault; with another identifier the check below would prove
        // nothing.
        QCOMPARE(editor.vaultIdentifier(), vaultId);
        {
            EditorFixture::Dialogs answers({QString()});
            EditorFixture::command(editor, u"Cambiar contraseña maestra"_s)->click();
            // No message and just the one prompt: the command found no pairing.
            QCOMPARE(answers.messages, QStringList());
            QCOMPARE(answers.labels, QStringList{u"Nueva contraseña (mínimo 12 caracteres)"_s});
        }

        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();
        // screenshotOfTheRealProgram() needs this file to be absent, so a leftover would fail the
        // next run in the same home.
        QVERIFY(file.remove());
    }

private:
    QTemporaryDir dir;
};

QTEST_MAIN(TestSmokeTest)
#include "tst_smoketest_xvfb.moc"
