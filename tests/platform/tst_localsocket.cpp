/*
 * Checks how VaultLocalSocket turns a name into a socket path, locks that name between processes,
 * clears leftover socket files and starts a server. init builds runtime, temp and home folders
 * below one temporary directory, and the tests point XDG_RUNTIME_DIR, HOME or TMPDIR at them
 * through Environment objects, which have to exist before the address is asked for. cleanup
 * removes the folders again, so planted files, links and odd permissions do not reach the next
 * row.
 */
#include "platform/localsocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A socket file with nobody behind it, as a crashed run leaves it.
void leaveStaleSocket(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The + 1 copies the terminating null too, so the path has to fit in sun_path together with
    // it.
    std::memcpy(address.sun_path, encoded.constData(), encoded.size() + 1);
    // bind creates the file, and closing the descriptor later does not unlink it: the path stays,
    // and connecting to it is refused.
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    QCOMPARE(::listen(fd, 1), 0);
    ::close(fd);
}

// Sets one environment variable for the length of a scope, then restores the earlier value or its
// absence.
class Environment
{
public:
    Environment(const char *name, const QByteArray &value)
        : name(name)
        , had(qEnvironmentVariableIsSet(name))
        , previous(qgetenv(name))
    {
        // The initializers have saved the old state by now. An empty value leaves the variable set
        // but empty on Unix, not unset.
        qputenv(name, value);
    }
    ~Environment()
    {
        if (had)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }

private:
    // Kept as a bare pointer and used again by the destructor, so it must outlive the object; the
    // callers pass string literals.
    const char *name;
    // qgetenv gives an empty array both for an unset and for an empty variable; this flag tells
    // the two apart.
    bool had;
    QByteArray previous;
};

std::string platformAddress(const std::string &name)
{
    return VaultLocalSocket::Platform::address(name);
}

} // namespace

class TestLocalSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each row of a data-driven one.
    void init()
    {
        QVERIFY(dir.isValid());
        runtime = dir.filePath(u"runtime"_s);
        temp = dir.filePath(u"tmp"_s);
        home = dir.filePath(u"home"_s);
        QVERIFY(QDir().mkpath(home));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QDir().mkpath(temp));
        // mkpath's mode depends on the umask. Tests that want the runtime folder accepted need
        // exactly this private mode.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    }

    void cleanup()
    {
        QDir(runtime).removeRecursively();
        QDir(temp).removeRecursively();
        // Unlinks a planted file or link itself, never the link's target. On a real folder it just
        // fails, and the next line removes that.
        QFile::remove(home + "/.zafrela-run"_L1);
        QDir(home).removeRecursively();
    }

    void runtimeDirectoryIsUsedWhenPrivate()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QCOMPARE(QString::fromStdString(platformAddress("BrandolixZafrelaDesktop-v1")),
                 runtime + "/BrandolixZafrelaDesktop-v1"_L1);
        QCOMPARE(VaultLocalSocket::address(u"BrandolixZafrelaBrowser-v1"_s),
                 runtime + "/BrandolixZafrelaBrowser-v1"_L1);
    }

    void fallbackIsAPrivateFolderOfOurOwn_data()
    {
        // "open" in this column is a marker that the test swaps for the runtime folder after
        // loosening its mode; other values go into the variable unchanged.
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QString>("before");
        QTest::addRow("unset") << QByteArray() << QString();
        QTest::addRow("relative") << QByteArray("runtime") << QString();
        QTest::addRow("open to others") << QByteArray("open") << QString();
        QTest::addRow("missing") << QByteArray("/nonexistent/runtime") << QString();
        QTest::addRow("ours, opened up by hand") << QByteArray() << u"open"_s;
        // Anyone can take a shared temp name first; it plays no part.
        QTest::addRow("temp name taken by a file") << QByteArray() << u"temp file"_s;
        QTest::addRow("temp name taken by another user") << QByteArray() << u"temp foreign"_s;
    }

    // Whatever makes XDG_RUNTIME_DIR unusable, the address must lie in a folder below HOME that
    // belongs to the effective user with mode 0700.
    void fallbackIsAPrivateFolderOfOurOwn()
    {
        QFETCH(QByteArray, xdg);
        QFETCH(QString, before);
        if (xdg == "open") {
            xdg = QFile::encodeName(runtime);
            // Reading and searching by others is enough to rule the folder out; nobody else needs
            // write permission.
            QVERIFY(::chmod(xdg.constData(), 0755) == 0);
        }
        Environment runtimeEnv("XDG_RUNTIME_DIR", xdg);
        Environment tmpEnv("TMPDIR", QFile::encodeName(temp));
        // The extra slashes must not show up in the address, which is compared with a path built
        // from the plain home.
        Environment homeEnv("HOME", QFile::encodeName(home) + "//");
        const QString expectedDir = home + "/.zafrela-run"_L1;
        const QString tempName = temp + "/zafrela-"_L1 + QString::number(::geteuid());
        if (before == "open"_L1) {
            QVERIFY(QDir().mkpath(expectedDir));
            // A folder of our own with loose permissions is expected to be tightened to 0700, not
            // refused.
            QVERIFY(::chmod(QFile::encodeName(expectedDir).constData(), 0777) == 0);
        } else if (before == "temp file"_L1) {
            QFile file(tempName);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (before == "temp foreign"_L1) {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(QDir().mkpath(tempName));
            QVERIFY(::chown(QFile::encodeName(tempName).constData(), 65534, 65534) == 0);
        }

        // Asking for the address also creates the folder: in rows that plant nothing in home, it
        // does not exist before this call.
        const std::string path = platformAddress("BrandolixZafrelaDesktop-v1");
        QCOMPARE(QString::fromStdString(path), expectedDir + "/BrandolixZafrelaDesktop-v1"_L1);
        struct stat info
        {
        };
        // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
        QCOMPARE(::lstat(QFile::encodeName(expectedDir).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(info.st_uid, ::geteuid());
        // A second call reuses the folder.
        QCOMPARE(QString::fromStdString(platformAddress("BrandolixZafrelaDesktop-v1")),
                 expectedDir + "/BrandolixZafrelaDesktop-v1"_L1);
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
    }

    void foreignFallbackFolderIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("symbolic link to a private folder") << u"link"_s;
        QTest::addRow("regular file") << u"file"_s;
        QTest::addRow("owned by someone else") << u"foreign"_s;
    }

    // Something unsuitable at the fallback path must fail every entry point: both address
    // functions return empty, listen fails and the lock is not held.
    void foreignFallbackFolderIsRefused()
    {
        QFETCH(QString, kind);
        Environment runtimeEnv("XDG_RUNTIME_DIR", QByteArray());
        Environment homeEnv("HOME", QFile::encodeName(home));
        const QString taken = home + "/.zafrela-run"_L1;
        const QByteArray encoded = QFile::encodeName(taken);
        if (kind == "link"_L1) {
            // The target is our own folder with mode 0700, so being a link is the one thing wrong
            // with it.
            QVERIFY(QFile::link(runtime, taken));
        } else if (kind == "file"_L1) {
            QFile file(taken);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(QDir().mkpath(taken));
            // With the mode already private, the owner alone is left as the reason to refuse.
            QVERIFY(::chmod(encoded.constData(), 0700) == 0);
            QVERIFY(::chown(encoded.constData(), 65534, 65534) == 0);
        }
        QVERIFY(platformAddress("BrandolixZafrelaDesktop-v1").empty());
        QVERIFY(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s).isEmpty());
        QLocalServer server;
        QVERIFY(!VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
        QVERIFY(!VaultLocalSocket::NameLock(u"BrandolixZafrelaDesktop-v1"_s).held());
    }

    // The lock serialises check-and-listen between processes: a second
    // holder waits until the first lets go, or gives up after its timeout.
    void nameLockIsExclusive()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString name = u"BrandolixZafrelaDesktop-v1"_s;
        // The optional lets the test release the lock halfway through with reset, without ending
        // the scope.
        std::optional<VaultLocalSocket::NameLock> first(std::in_place, name);
        QVERIFY(first->held());
        const QByteArray lockFile = QFile::encodeName(runtime + "/BrandolixZafrelaDesktop-v1.lock"_L1);
        struct stat info
        {
        };
        QCOMPARE(::stat(lockFile.constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);

        // flock belongs to the open file: another process sees it held.
        const auto heldElsewhere = [&](int timeoutMs) {
            const pid_t child = ::fork();
            if (child == 0) {
                // lockName is given the socket's path, without the ".lock" ending. The child opens
                // the file itself, so it competes with the parent's lock instead of sharing it.
                const int fd = VaultLocalSocket::Platform::lockName(
                    QFile::encodeName(runtime + u'/' + name).toStdString(), timeoutMs);
                ::_exit(fd >= 0 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // Status 1 means the child ran and did not get the lock; a child killed by a signal
            // does not count as "held".
            return WIFEXITED(status) && WEXITSTATUS(status) == 1;
        };
        QVERIFY(heldElsewhere(0));
        QVERIFY(heldElsewhere(100));
        first.reset();
        // The child that gets the lock exits at once, and the kernel drops its lock with it.
        QVERIFY(!heldElsewhere(0));
    }

    void badNamesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("path") << QByteArray("../elsewhere");
        // Linux gives sun_path 108 bytes, so 120 characters cannot fit, however short the folder
        // is.
        QTest::addRow("too long for a socket address") << QByteArray(120, 'x');
    }

    void badNamesAreRefused()
    {
        QFETCH(QByteArray, name);
        // The runtime folder is a good one here, so an empty result can come only from the name.
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QVERIFY(platformAddress(name.toStdString()).empty());
    }

    void onlyStaleSocketsAreRemoved()
    {
        const QString stale = runtime + "/stale"_L1;
        leaveStaleSocket(stale);
        QVERIFY(VaultLocalSocket::Platform::removeStale(QFile::encodeName(stale).toStdString()));
        QVERIFY(!QFileInfo::exists(stale));

        QLocalServer live;
        QVERIFY(live.listen(runtime + "/live"_L1));
        // Besides returning false, the check must leave the server reachable, which the client's
        // connection then proves.
        QVERIFY(!VaultLocalSocket::Platform::removeStale(QFile::encodeName(live.fullServerName()).toStdString()));
        QLocalSocket client;
        client.connectToServer(live.fullServerName());
        QVERIFY(client.waitForConnected(1000));

        const QString plain = runtime + "/plain"_L1;
        QFile file(plain);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(!VaultLocalSocket::Platform::removeStale(QFile::encodeName(plain).toStdString()));
        QVERIFY(QFileInfo::exists(plain));
        // True means that a socket was removed; a missing path therefore gives false, like a
        // refused one.
        QVERIFY(!VaultLocalSocket::Platform::removeStale(QFile::encodeName(runtime + "/none"_L1).toStdString()));
    }

    void listenTakesOverAStaleSocket()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = runtime + "/BrandolixZafrelaDesktop-v1"_L1;
        leaveStaleSocket(path);
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
        QCOMPARE(server.fullServerName(), path);
        struct stat info
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // Masks the bits of group and others: 0700 & 077 is 0, while 0755 & 077 would be 055.
        QCOMPARE(info.st_mode & 077, 0u);

        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s));
        QVERIFY(client.waitForConnected(1000));
        // No event loop runs in this test, so the server has to be told to wait for the pending
        // connection.
        QVERIFY(server.waitForNewConnection(1000));
    }

    void liveServerIsNeverReplaced()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QLocalServer first;
        first.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(first, u"BrandolixZafrelaDesktop-v1"_s));
        QLocalServer second;
        second.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(!VaultLocalSocket::listen(second, u"BrandolixZafrelaDesktop-v1"_s));

        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s));
        QVERIFY(client.waitForConnected(1000));
        // The connection arriving at the first server shows that the failed attempt neither
        // unlinked nor rebound the path.
        QVERIFY(first.waitForNewConnection(1000));
    }

    void listenFailsWhenTheNameIsTakenByAFolder()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QVERIFY(QDir().mkpath(runtime + "/BrandolixZafrelaDesktop-v1"_L1));
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(!VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
        // Failing is not enough: the folder that blocks the name must still be there.
        QVERIFY(QFileInfo(runtime + "/BrandolixZafrelaDesktop-v1"_L1).isDir());
    }

private:
    // Lives as long as the test object; init and cleanup remake just the three folders inside it.
    QTemporaryDir dir;
    QString runtime;
    QString temp;
    QString home;
};

QTEST_GUILESS_MAIN(TestLocalSocket)
#include "tst_localsocket.moc"
