/*
 * Runs a VaultShell inside the test as the first instance and starts the built program as the
 * second, then looks at the exit code and at the window in the test. Other tests start the program
 * for both roles, or alone to check its process limits and its failures. Both sides find each
 * other through the same socket address, which depends on the environment the child inherits. A
 * test must therefore leave no socket behind, and cleanup() checks that.
 */
#include "app/vaultinstance.h"
#include "app/vaultshell.h"
#include "app/zafrelawindow.h"
#include "platform/localsocket.h"
#include "vault/vaulteditor.h"

#include "support/testsupport.h"
#include "support/windowscript.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Used in initTestCase to seal both vaults.
const QString Password = u"sal-y-pimienta-2024"_s;

QString program()
{
    return TestSupport::buildDir() + "/zafrela"_L1;
}

// The address at which this process expects the instance; a child started with the same
// environment has to arrive at the same one.
QString channel()
{
    return VaultLocalSocket::address(VaultInstance::ServerName);
}

// Runs the real program to its end; its exit code, or -1 when it had to be killed.
int runProgram(const QStringList &arguments, int timeoutMs = 15000, const QString &folder = {})
{
    // Besides -1 there are -2 for a program that did not start and -3 for one that crashed; being
    // negative, none can be mistaken for a real exit code.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program(), arguments);
    if (!process.waitForStarted(5000))
        return -2;
    // Blocks without running this thread's event loop, so a shell living in the test acts on a
    // forwarded command line only when the test waits afterwards.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Collects the killed process, so the QProcess is not destroyed while it still runs.
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

// Binding creates the socket file and closing the descriptor does not remove it. What stays is a
// name on which nobody listens, as after a crash.
void leaveStaleSocket(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), encoded.size() + 1);
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
}

} // namespace

// The single-instance behaviour with the real program as the second (or
// first) process, and the start-up switches of the first instance.
class TestVaultShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, because the settings and folders used from here on depend on the
        // application's identity.
        VaultShell::setIdentity();
        // Message boxes have to be Qt's own widgets for the window script to see and press them.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(QFileInfo(program()).isExecutable());
        QVERIFY(dir.isValid());
        // The space in the name makes the path a harder case for handing over arguments.
        vault = dir.filePath(u"Mi zafrela.kovault"_s);
        other = dir.filePath(u"Otra.kovault"_s);
        QVERIFY(WindowScript::sealedVault(vault, Password));
        QVERIFY(WindowScript::sealedVault(other, Password));
    }

    void cleanup()
    {
        // Must come first: taking the shell down closes its server, and only then can the check
        // below expect the socket to be gone.
        shell.reset();
        // Otherwise a remembered last path would open a vault in the next test.
        QSettings().clear();
        // An application-wide setting that outlives the shell, so it is put back to Qt's default.
        QGuiApplication::setQuitOnLastWindowClosed(true);
        QVERIFY(!QFileInfo::exists(channel()));
    }

    void firstInstanceListens()
    {
        startFirst({});
        QVERIFY(shell->server()->isListening());
        QCOMPARE(shell->server()->fullServerName(), channel());
        QVERIFY(channel().startsWith(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"))));
        QVERIFY(shell->window()->isVisible());
        QCOMPARE(shell->tray()->toolTip(), u"Zafrela · Contraseñas protegidas"_s);
        // Without a tray the window is the only way to reach the program, so closing it has to end
        // the program.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QVERIFY(!shell->tray()->isVisible());
            QVERIFY(!shell->window()->trayIcon);
            QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        }
        // The migration ran before the instance check.
        QVERIFY(QSettings().value(u"migration/kovra"_s).toBool());
    }

    void secondStartHandsOverItsCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("opened");
        // @vault and @other in the rows are markers that the test turns into real paths with
        // resolve().
        QTest::addRow("no arguments: to front") << QStringList() << true << QString();
        QTest::addRow("a path: opened") << QStringList{u"@other"_s} << true << u"@other"_s;
        // Resolved where the second start runs, not in the running instance.
        QTest::addRow("a relative path: opened") << QStringList{u"Otra.kovault"_s} << true << u"@other"_s;
        // The first argument decides; the vault named after it is not opened.
        QTest::addRow("path, then more") << QStringList{u"@other"_s, u"--x"_s, u"@vault"_s} << true << u"@other"_s;
        // With this switch in front the running instance does nothing at all, not even with the
        // path behind it.
        QTest::addRow("background first: nothing")
            << QStringList{u"--vault-background"_s, u"@other"_s} << false << QString();
        // Any other switch in front brings the window up, but the path behind it is ignored.
        QTest::addRow("another switch first: to front only")
            << QStringList{u"--smoke"_s, u"@other"_s} << true << QString();
    }

    void secondStartHandsOverItsCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, shown);
        QFETCH(QString, opened);
        for (QString &argument : arguments)
            argument = resolve(argument);
        opened = resolve(opened);

        startFirst({});
        // Hidden first, so a visible window afterwards can only be the work of the second start.
        shell->window()->hide();
        const QString before = shell->window()->vaultPath;
        // A path that does not open would show a box: answered, and seen.
        WindowScript::Script script({});
        // Runs inside the test folder, which is where the relative row finds Otra.kovault. Exit
        // code 0 means the command line was handed over.
        QCOMPARE(runProgram(arguments, 15000, dir.path()), 0);
        if (shown)
            QTRY_VERIFY(shell->window()->isVisible());
        else
            QTest::qWait(300);
        QCOMPARE(shell->window()->isVisible(), shown);
        // An empty expectation means that the path from before the second start is still in place.
        QCOMPARE(shell->window()->vaultPath, opened.isEmpty() ? before : opened);
        QCOMPARE(script.seen, QStringList());
        // The second start showed nothing of its own.
        QCOMPARE(TestSupport::visibleTopLevels(), shown ? 1 : 0);
    }

    void forwardedPathAsksAboutUnsavedChanges()
    {
        startFirst({});
        // Marks the content as changed, which is what makes the shell ask before it opens another
        // vault.
        shell->window()->editor->touch();
        // Prepared before the second start, because the box appears while the test is waiting and
        // needs an answer then.
        WindowScript::Script script({WindowScript::press(QMessageBox::Discard)});
        QCOMPARE(runProgram({other}), 0);
        QTRY_COMPARE(shell->window()->vaultPath, other);
        QCOMPARE(script.seen,
                 QStringList{u"QMessageBox|Cambios sin guardar|¿Guardar los cambios de esta zafrela "
                             u"antes de continuar?"_s});
    }

    void maximisedWindowComesBackNormal()
    {
        startFirst({});
        shell->window()->showMaximized();
        QCOMPARE(runProgram({}), 0);
        // The request to come forward also ends the maximised state; the checks below rule out
        // hidden and minimised as well.
        QTRY_VERIFY(!shell->window()->isMaximized());
        QVERIFY(shell->window()->isVisible());
        QVERIFY(!shell->window()->isMinimized());
    }

    void startUpArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("shown");
        QTest::addRow("path") << QStringList{u"@vault"_s} << u"@vault"_s << true;
        // The switch comes first, so the path behind it is not opened. The window stays hidden
        // only where a tray exists from which it can be reached.
        QTest::addRow("path as second argument") << QStringList{u"--vault-background"_s, u"@vault"_s} << QString()
                                                 << !QSystemTrayIcon::isSystemTrayAvailable();
        // Here the path comes first and is opened; the switch in second place still decides
        // whether the window shows.
        QTest::addRow("background without a tray") << QStringList{u"@vault"_s, u"--vault-background"_s} << u"@vault"_s
                                                   << !QSystemTrayIcon::isSystemTrayAvailable();
    }

    void startUpArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, opened);
        QFETCH(bool, shown);
        for (QString &argument : arguments)
            argument = resolve(argument);
        startFirst(arguments);
        QCOMPARE(shell->window()->vaultPath, resolve(opened));
        QCOMPARE(shell->window()->isVisible(), shown);
    }

    void lastVaultReopensLocked()
    {
        // The temporary object writes the value out at the end of the statement, before the shell
        // is started.
        QSettings().setValue(u"vault/lastPath"_s, vault);
        startFirst({});
        QCOMPARE(shell->window()->vaultPath, vault);
        QVERIFY(!shell->window()->editor->isUnlocked());
        // The envelope has been loaded although the editor is locked, so the file was really read
        // and not just remembered.
        QVERIFY(!shell->window()->editor->content().value(u"envelope"_s).toObject().isEmpty());
    }

    void staleSocketDoesNotBlockTheNextStart()
    {
        // Placed before the program starts, so its first attempt to listen meets a name that is
        // already taken.
        leaveStaleSocket(channel());
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(program(), {});
        QVERIFY(first.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                // A new socket for each poll; waitForConnected gives up after 100 ms and QTRY asks
                // again for up to 10 seconds.
                QLocalSocket probe;
                probe.connectToServer(channel());
                return probe.waitForConnected(100);
            }(),
            10000);
        // It is a real first instance: a second start is handed over.
        QCOMPARE(runProgram({u"--vault-background"_s}), 0);
        QCOMPARE(first.state(), QProcess::Running);
        // A killed program cannot clean up, so its socket file is removed by hand; otherwise the
        // check in cleanup() would fail.
        first.kill();
        first.waitForFinished();
        QFile::remove(channel());
    }

    // Starts at the same moment: exactly one becomes the instance, the
    // other hands over to it, round after round.
    void simultaneousStartsGiveOneInstance()
    {
        for (int round = 0; round < 20; ++round) {
            QProcess starts[2];
            // Both are started before either is waited for, so that their start-ups overlap.
            for (QProcess &start : starts) {
                start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                start.start(program(), {u"--vault-background"_s});
            }
            for (QProcess &start : starts)
                QVERIFY(start.waitForStarted(5000));
            // The one that hands over ends; the instance stays.
            QElapsedTimer clock;
            clock.start();
            // Ends as soon as one of the two is done, or after ten seconds when both keep running.
            while (starts[0].state() == QProcess::Running && starts[1].state() == QProcess::Running
                   && clock.elapsed() < 10000)
                QTest::qWait(20);
            // Leaves time for the other one to end too, which would then show as zero instances.
            QTest::qWait(300);
            int running = 0;
            bool handedOver = true;
            for (QProcess &start : starts) {
                // The state is read before the kill, since a killed process would look like a
                // failed hand-over. Example: one running and one ended with code 0 gives running =
                // 1 and handedOver = true.
                if (start.state() == QProcess::Running)
                    ++running;
                else
                    handedOver = handedOver && start.exitStatus() == QProcess::NormalExit && start.exitCode() == 0;
                start.kill();
                start.waitForFinished(5000);
            }
            // Done before the checks, so a failing round leaves no socket behind and the next one
            // starts from a free name.
            QFile::remove(channel());
            QVERIFY2(handedOver, qPrintable(u"round %1: the second start failed"_s.arg(round)));
            QVERIFY2(running == 1, qPrintable(u"round %1: %2 instances"_s.arg(round).arg(running)));
        }
    }

    // A core or a same-user attach would hand out the unlocked vault. The
    // kernel gives /proc/<pid>/mem of a process that cannot be dumped to root,
    // whoever runs it; as root the program runs as nobody to show it.
    void programCannotBeDumpedOrAttached()
    {
        // Root switches to 65534; any other user keeps its own id and needs no switch.
        const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
        // The other user may not reach the build folder (a checkout in
        // root's 0700 home): the program runs from a copy in a folder of
        // /tmp that everyone can read.
        QTemporaryDir reachable(u"/tmp/zafrela-program-XXXXXX"_s);
        QVERIFY(reachable.isValid());
        // QTemporaryDir makes its folder for the owner alone. These flags amount to 0755, so the
        // other user can enter it and run the copy.
        const QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(reachable.path(), everyone));
        const QString copy = reachable.filePath(u"zafrela"_s);
        QVERIFY(QFile::copy(program(), copy));
        QVERIFY(QFile::copy(TestSupport::buildDir() + "/zafrela.ico"_L1, reachable.filePath(u"zafrela.ico"_s)));
        QProcess running;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Somewhere the other user can write its throw-away settings.
        environment.insert(u"TMPDIR"_s, u"/tmp"_s);
        running.setProcessEnvironment(environment);
        // Runs in the child between fork and exec. The group is changed first, because after
        // setuid the right to change it is gone. Exit code 97 marks a failed switch, and the
        // program is then not started.
        running.setChildProcessModifier([user] {
            if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
                ::_exit(97);
        });
        running.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        running.start(copy, {u"--smoke-test"_s});
        QVERIFY(running.waitForStarted(5000));
        const QString proc = u"/proc/%1"_s.arg(running.processId());
        // Past the start of qMain: the status shows the program's own user.
        QTRY_VERIFY(QFile(proc + "/cmdline"_L1).open(QIODevice::ReadOnly));
        QTest::qWait(200);
        QFile status(proc + "/status"_L1);
        QVERIFY(status.open(QIODevice::ReadOnly));
        // The first number after Uid is the real user id. The tab behind it keeps 1000 from
        // matching 10001.
        QVERIFY(status.readAll().contains("\nUid:\t" + QByteArray::number(user) + '\t'));
        struct stat info
        {
        };
        // Taken while the program is alive and compared later: the entry under /proc disappears
        // with the process.
        QCOMPARE(::stat(QFile::encodeName(proc + "/mem"_L1).constData(), &info), 0);
        QFile limits(proc + "/limits"_L1);
        QVERIFY(limits.open(QIODevice::ReadOnly));
        // Read now for the same reason; the table is taken apart once the program has ended.
        const QByteArray table = limits.readAll();
        QVERIFY(running.waitForFinished(10000));
        QCOMPARE(running.exitCode(), 0);
        // The program runs as user, yet its mem file belongs to root: the sign that it cannot be
        // dumped.
        QCOMPARE(info.st_uid, uid_t(0));
        // Takes the 45 characters after the name, squeezes the column padding and splits, so the
        // soft limit comes first and the hard one second. An unknown name gives an empty list.
        const auto limit = [&](const char *name) {
            const qsizetype at = table.indexOf(name);
            return at < 0 ? QList<QByteArray>()
                          : table.mid(at + qsizetype(std::strlen(name)), 45).simplified().split(' ');
        };
        // Both limits are 0, so no core file is written and the program cannot raise the soft
        // limit again.
        QCOMPARE(limit("Max core file size").mid(0, 2), (QList<QByteArray>{"0", "0"}));
        const QList<QByteArray> files = limit("Max open files");
        // The size is tested first, so at() is not reached on a short list. Equal values mean that
        // the soft limit for open files stands at the hard one.
        QVERIFY(files.size() >= 2 && files.at(0) == files.at(1));
    }

    void exitCodeTwoWhenListeningIsImpossible()
    {
        // Something that is not a socket holds the name.
        QVERIFY(QDir().mkpath(channel()));
        QCOMPARE(runProgram({}), 2);
        // The program must leave alone what it did not create, even though it is in the way.
        QVERIFY(QFileInfo(channel()).isDir());
        // Clears the name again for the check in cleanup().
        QVERIFY(QDir().rmdir(channel()));
    }

    void noPrivatePlaceMeansExitCodeTwo()
    {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray home = qgetenv("HOME");
        // An ordinary file used as if it were a folder: nothing can be created below it, so the
        // home folder of the child cannot come into being.
        const QString blocker = dir.filePath(u"nowhere"_s);
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Changed in this process because runProgram hands its own environment on to the child.
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("HOME", QFile::encodeName(blocker + "/home"_L1));
        // Kept in a variable, so that both variables are restored before the comparison can leave
        // the function.
        const int code = runProgram({});
        qputenv("XDG_RUNTIME_DIR", runtime);
        qputenv("HOME", home);
        QCOMPARE(code, 2);
    }

    // Without a runtime folder the program uses a folder in the home: what
    // someone else left under the shared temp name changes nothing.
    void takenTempNameDoesNotStopTheStart_data()
    {
        QTest::addColumn<bool>("foreign");
        QTest::addRow("a file of that name") << false;
        QTest::addRow("another user's folder") << true;
    }

    void takenTempNameDoesNotStopTheStart()
    {
        QFETCH(bool, foreign);
        // chown to another user needs root, so the row is skipped otherwise.
        if (foreign && ::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QTemporaryDir scratch;
        const QString temp = scratch.filePath(u"tmp"_s);
        const QString home = scratch.filePath(u"home"_s);
        QVERIFY(QDir().mkpath(temp) && QDir().mkpath(home));
        // The shared temp name ends in the user id, for example zafrela-1000.
        const QString taken = temp + "/zafrela-"_L1 + QString::number(::geteuid());
        if (foreign) {
            QVERIFY(QDir().mkpath(taken));
            QVERIFY(::chown(QFile::encodeName(taken).constData(), 65534, 65534) == 0);
        } else {
            QFile file(taken);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Where the instance must be found instead: a folder inside the home, untouched by
        // whatever holds the temp name.
        const QString address = home + "/.zafrela-run/"_L1 + VaultInstance::ServerName;

        // Both starts get the same copy, so they look for the same address while the test's own
        // environment stays as it is.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(u"XDG_RUNTIME_DIR"_s);
        environment.insert(u"TMPDIR"_s, temp);
        environment.insert(u"HOME"_s, home);
        QProcess first;
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(program(), {u"--vault-background"_s});
        QVERIFY(first.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(address);
                return probe.waitForConnected(100);
            }(),
            10000);
        // Finding the first one at this address is not enough: a second start has to hand over to
        // it and end with 0.
        QProcess second;
        second.setProcessEnvironment(environment);
        second.start(program(), {u"--vault-background"_s});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        // The socket file left by the kill lies in the scratch home and goes away with it.
        first.kill();
        first.waitForFinished();
        ::chown(QFile::encodeName(taken).constData(), ::geteuid(), ::getegid());
    }

private:
    // Turns the row markers into the paths made in initTestCase; anything else, an empty string
    // included, passes through unchanged.
    QString resolve(const QString &argument) const
    {
        if (argument == "@vault"_L1)
            return vault;
        if (argument == "@other"_L1)
            return other;
        return argument;
    }

    // Starts the first instance inside the test process, where its window, tray and server can be
    // looked at directly.
    void startFirst(const QStringList &arguments)
    {
        // The program's name goes in front, as in an ordinary argument vector, so the given
        // arguments begin at index 1.
        shell = std::make_unique<VaultShell>(QStringList{program()} + arguments);
        QCOMPARE(shell->start(), VaultShell::Start::Running);
    }

    // Holds both vaults for the whole run, since they are sealed once and used by several tests.
    QTemporaryDir dir;
    QString vault;
    QString other;
    // Empty outside the tests that call startFirst. Declared last, so it is destroyed before the
    // folder with its vaults.
    std::unique_ptr<VaultShell> shell;
};

// Creates a full QApplication, which the windows, the tray icon and the message boxes need.
QTEST_MAIN(TestVaultShell)
#include "tst_vaultshell.moc"
