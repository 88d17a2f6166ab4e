/*
 * Checks where local sockets are placed, who may reach them and when an existing socket file may
 * be replaced, against real files and real servers. Before each test row init() builds a private
 * runtime folder and a temporary folder, and the tests point XDG_RUNTIME_DIR and TMPDIR at them
 * through Environment, which puts the old values back at scope end. Address tests go through
 * platformAddress(), while the listening tests let VaultLocalSocket::listen() bind and then
 * connect a client to see which server answers.
 */
#include "app/localsocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A socket file with nobody behind it, as a crashed run leaves it.
void leaveStaleSocket(const QString &path)
{
    // bind() creates the file and close() does not unlink it, so the path remains while a connect
    // to it is refused. The path with its ending zero must fit in sun_path, 108 bytes on Linux.
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), encoded.size() + 1);
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    QCOMPARE(::listen(fd, 1), 0);
    ::close(fd);
}

class Environment
{
public:
    // had and previous are read in the initializer list, before the body overwrites the variable.
    // An empty value does not remove it: the variable is then set but empty.
    Environment(const char *name, const QByteArray &value)
        : name(name), had(qEnvironmentVariableIsSet(name)), previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~Environment()
    {
        // qgetenv() gives an empty array both for an unset and for an empty variable, so had
        // decides between restoring and removing.
        if (had)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *name;
    bool had;
    QByteArray previous;
};

std::string platformAddress(const std::string &name, std::string &error)
{
    return VaultLocalSocket::Platform::address(name, error);
}

} // namespace

class TestLocalSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each data row, so a row finds fresh folders whatever the one before did to them.
    void init()
    {
        QVERIFY(dir.isValid());
        runtime = dir.filePath(u"runtime"_s);
        temp = dir.filePath(u"tmp"_s);
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QDir().mkpath(temp));
        // mkpath() leaves the mode to the umask, 0755 under 022, and the runtime folder has to be
        // closed to others to be accepted.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    }

    void cleanup()
    {
        QDir(runtime).removeRecursively();
        QDir(temp).removeRecursively();
    }

    void runtimeDirectoryIsUsedWhenPrivate()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        std::string error;
        QCOMPARE(QString::fromStdString(platformAddress("BrandolixZafrelaDesktop-v1", error)),
                 runtime + "/BrandolixZafrelaDesktop-v1"_L1);
        QCOMPARE(VaultLocalSocket::address(u"BrandolixZafrelaBrowser-v1"_s),
                 runtime + "/BrandolixZafrelaBrowser-v1"_L1);
    }

    void fallbackIsAPrivateFolderOfOurOwn_data()
    {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addRow("unset") << QByteArray();
        QTest::addRow("relative") << QByteArray("runtime");
        QTest::addRow("open to others") << QByteArray("open");
        QTest::addRow("missing") << QByteArray("/nonexistent/runtime");
    }

    void fallbackIsAPrivateFolderOfOurOwn()
    {
        QFETCH(QByteArray, xdg);
        // The row holds a marker because data functions run before init() creates the folder; the
        // real path and its mode 0755 are filled in here.
        if (xdg == "open") {
            xdg = QFile::encodeName(runtime);
            QVERIFY(::chmod(xdg.constData(), 0755) == 0);
        }
        Environment runtimeEnv("XDG_RUNTIME_DIR", xdg);
        // The trailing slashes must not show up in the result: for user 1000 the folder is
        // expected as zafrela-1000 directly under temp.
        Environment tmpEnv("TMPDIR", QFile::encodeName(temp) + "//");
        const QString expectedDir = temp + "/zafrela-"_L1 + QString::number(::geteuid());

        std::string error;
        const std::string path = platformAddress("BrandolixZafrelaDesktop-v1", error);
        QCOMPARE(QString::fromStdString(path), expectedDir + "/BrandolixZafrelaDesktop-v1"_L1);
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(expectedDir).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0700u);
        // A second call reuses the folder.
        QCOMPARE(QString::fromStdString(platformAddress("BrandolixZafrelaDesktop-v1", error)),
                 expectedDir + "/BrandolixZafrelaDesktop-v1"_L1);
    }

    void foreignOrOpenFallbackFolderIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("open to others") << u"open"_s;
        QTest::addRow("symbolic link to a private folder") << u"link"_s;
        QTest::addRow("regular file") << u"file"_s;
        QTest::addRow("owned by someone else") << u"foreign"_s;
    }

    void foreignOrOpenFallbackFolderIsRefused()
    {
        QFETCH(QString, kind);
        Environment runtimeEnv("XDG_RUNTIME_DIR", QByteArray());
        Environment tmpEnv("TMPDIR", QFile::encodeName(temp));
        const QString taken = temp + "/zafrela-"_L1 + QString::number(::geteuid());
        const QByteArray encoded = QFile::encodeName(taken);
        if (kind == "open"_L1) {
            QVERIFY(QDir().mkpath(taken));
            QVERIFY(::chmod(encoded.constData(), 0777) == 0);
        } else if (kind == "link"_L1) {
            // The target is the private runtime folder, so the link itself is the one thing left
            // to refuse.
            QVERIFY(QFile::link(runtime, taken));
        } else if (kind == "file"_L1) {
            QFile file(taken);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(QDir().mkpath(taken));
            // With mode 0700 the owner alone makes this folder unacceptable.
            QVERIFY(::chmod(encoded.constData(), 0700) == 0);
            QVERIFY(::chown(encoded.constData(), 65534, 65534) == 0);
        }
        std::string error;
        QVERIFY(platformAddress("BrandolixZafrelaDesktop-v1", error).empty());
        QVERIFY(!error.empty());
        // The refusal has to carry through: the Qt address is empty and listen() fails instead of
        // binding somewhere else.
        QVERIFY(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s).isEmpty());
        QLocalServer server;
        QVERIFY(!VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
    }

    void badNamesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("path") << QByteArray("../elsewhere");
        // 120 bytes exceed the 108 of sun_path on Linux even before the folder is added.
        QTest::addRow("too long for a socket address") << QByteArray(120, 'x');
    }

    void badNamesAreRefused()
    {
        QFETCH(QByteArray, name);
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        std::string error;
        QVERIFY(platformAddress(name.toStdString(), error).empty());
        QVERIFY(!error.empty());
    }

    void onlyStaleSocketsAreRemoved()
    {
        const QString stale = runtime + "/stale"_L1;
        leaveStaleSocket(stale);
        QVERIFY(VaultLocalSocket::Platform::removeStale(QFile::encodeName(stale).toStdString()));
        QVERIFY(!QFileInfo::exists(stale));

        QLocalServer live;
        QVERIFY(live.listen(runtime + "/live"_L1));
        // A false result alone could hide a removed file, so the client must still get through by
        // the same path.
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
        // A missing path also gives false: true means that a stale socket was really removed.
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
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // Neither group nor others may have a bit set, which a umask of 022 alone would not
        // ensure.
        QCOMPARE(info.st_mode & 077, 0u);

        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s));
        QVERIFY(client.waitForConnected(1000));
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
        // The second server must fail, and the client below must arrive at the first, which shows
        // its path was not taken over.
        QVERIFY(!VaultLocalSocket::listen(second, u"BrandolixZafrelaDesktop-v1"_s));

        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(u"BrandolixZafrelaDesktop-v1"_s));
        QVERIFY(client.waitForConnected(1000));
        QVERIFY(first.waitForNewConnection(1000));
    }

    void listenFailsWhenTheNameIsTakenByAFolder()
    {
        Environment xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QVERIFY(QDir().mkpath(runtime + "/BrandolixZafrelaDesktop-v1"_L1));
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(!VaultLocalSocket::listen(server, u"BrandolixZafrelaDesktop-v1"_s));
        // An empty folder could be removed by rmdir(), so its survival is checked as well as the
        // failure.
        QVERIFY(QFileInfo(runtime + "/BrandolixZafrelaDesktop-v1"_L1).isDir());
    }

private:
    QTemporaryDir dir;
    QString runtime;
    QString temp;
};

QTEST_GUILESS_MAIN(TestLocalSocket)
#include "tst_localsocket.moc"
