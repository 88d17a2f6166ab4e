#include "browser/vaultbrowser.h"
#include "browser/vaultbrowserpeer.h"
#include "channelclient.h"
#include "platform/localsocket.h"
#include "support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <climits>
#include <cstddef>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using VaultBrowserPeer::PeerProcess;

using Chain = QList<PeerProcess>;

// Vexo's part: a thread of its own, a moment later the command it is given.
constexpr char VexoCode[] = "import subprocess, sys, threading, time\n"
                            "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                            "time.sleep(0.05)\n"
                            "sys.exit(subprocess.run(sys.argv[1:]).returncode)\n";
// Lets a whole chain be one column of test data, stored by addColumn and read back by QFETCH.
Q_DECLARE_METATYPE(Chain)

namespace {

// The chain rows use these paths only as text. executablesOfThisSystem also expects the four
// browser paths in the program's own list, so a change here has to agree with that list.
const QString Interpreter = u"/opt/zafrela/python/bin/python3"_s;
const QString Dash = u"/usr/bin/dash"_s;
const QString Bash = u"/usr/bin/bash"_s;
const QString Firefox = u"/usr/lib/firefox-esr/firefox-esr"_s;
const QString Chromium = u"/usr/lib/chromium/chromium"_s;
const QString Chrome = u"/opt/google/chrome/chrome"_s;
const QString Edge = u"/opt/microsoft/msedge/msedge"_s;
// Stands for Vexo in the record tests only; the tests with real processes use the member vexo, a
// path under XDG_DATA_HOME.
const QString Vexo = u"/home/ana/.local/share/Programs/vexo-browser/vexo"_s;

PeerProcess process(quint32 pid, quint32 parent, const QString &image, quint64 started, quint64 thread = 0)
{
    return PeerProcess{pid, parent, image, started, thread};
}

// A process table made of the given records; the first one is the client.
VaultBrowserPeer::Checker tableChecker(const Chain &chain, bool ownUser, bool vexoFolder)
{
    QHash<unsigned long, PeerProcess> table;
    for (const PeerProcess &record : chain)
        table.insert(record.processId, record);
    VaultBrowserPeer::Checker checker;
    // An id that is not in the table gives a default record, which is how a creator that has ended
    // is played. The table is captured by value, so the checker stays usable after this function
    // returns.
    checker.inspect = [table](unsigned long pid) { return table.value(pid); };
    const unsigned long client = chain.isEmpty() ? 0 : chain.first().processId;
    // Only socket 7 has a client, so chains() can ask about 8 to see a failed lookup. With ownUser
    // false the lookup fails for 7 too and leaves pid untouched, as it does for a client of
    // another user.
    checker.client = [client, ownUser](long long pipe, unsigned long &pid) {
        if (pipe != 7 || !ownUser)
            return false;
        pid = client;
        return true;
    };
    checker.executables.interpreter = Interpreter;
    checker.executables.shells = {Dash, Bash};
    checker.executables.browsers = {Firefox, Chromium, Chrome, Edge};
    if (vexoFolder)
        checker.executables.vexo = Vexo;
    return checker;
}

// QFile::copy does not overwrite, so an older target goes first; that removal may fail because
// there is usually nothing to remove. The copy must be executable by its owner, as the tests start
// it.
bool copyExecutable(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to)
        && QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A copy of from at root/file, its folders made below root; everything
// root's and only root's to change.
bool plant(const QString &root, const QString &file, const QString &from)
{
    if (!QDir().mkpath(QFileInfo(root + u'/' + file).path()))
        return false;
    QString folder = root;
    if (::chmod(QFile::encodeName(folder).constData(), 0755) != 0)
        return false;
    for (const QString &part : QFileInfo(file).path().split(u'/')) {
        folder += u'/' + part;
        if (::chmod(QFile::encodeName(folder).constData(), 0755) != 0)
            return false;
    }
    return copyExecutable(from, root + u'/' + file);
}

// One change below root: "nobody PATH" gives it to nobody, "group PATH" to
// a group of nobody's that may write it, "link PATH TARGET" puts a link in
// its place (TARGET absolute, or below root), "remove PATH" removes it.
bool alter(const QString &root, const QString &change)
{
    const QStringList parts = change.split(u' ');
    const passwd *nobody = ::getpwnam("nobody");
    if (parts.size() < 2 || !nobody)
        return false;
    const QString path = root + u'/' + parts[1];
    const QByteArray name = QFile::encodeName(path);
    if (parts[0] == u"nobody"_s)
        return ::lchown(name.constData(), nobody->pw_uid, nobody->pw_gid) == 0;
    if (parts[0] == u"group"_s)
        return ::chown(name.constData(), 0, nobody->pw_gid) == 0 && ::chmod(name.constData(), 0775) == 0;
    if (parts[0] == u"remove"_s)
        return QFile::remove(path);
    if (parts[0] == u"link"_s && parts.size() == 3) {
        const QString target = parts[2].startsWith(u'/') ? parts[2] : root + u'/' + parts[2];
        const bool gone = !QFileInfo::exists(path)
            || (QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        return gone && ::symlink(QFile::encodeName(target).constData(), name.constData()) == 0;
    }
    return false;
}

// A short write counts as failure. The file closes when the function returns, which matters for
// scripts that are started directly: Linux refuses to execute a file still open for writing.
bool writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

// Who may connect to the browser channel: chains of injected process
// records first, then the Linux process table, then real processes that
// connect to a real server.
class TestBrowserPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        python = QFileInfo(TestSupport::buildDir() + u"/python/bin/python3"_s).canonicalFilePath();
        QVERIFY2(!python.isEmpty(), "the build has no engine interpreter");
        client = dir.filePath(u"client.py"_s);
        QVERIFY(writeScript(client,
                            "import socket, sys\n"
                            "s = socket.socket(socket.AF_UNIX)\n"
                            "s.connect(sys.argv[1])\n"
                            "s.sendall(sys.argv[2].encode() + b'\\n')\n"
                            "data = b''\n"
                            "while True:\n"
                            "    try:\n"
                            "        chunk = s.recv(65536)\n"
                            "    except ConnectionResetError:\n"
                            "        break\n"
                            "    if not chunk:\n"
                            "        break\n"
                            "    data += chunk\n"
                            "sys.stdout.buffer.write(data)\n"));
        // Waits until the process `levels` up from it runs as the given
        // browser, with the browser's threads, and only then connects.
        late = dir.filePath(u"late.py"_s);
        QVERIFY(writeScript(late,
                            "import os, socket, sys, time\n"
                            "def parent(pid):\n"
                            "    line = open('/proc/%d/stat' % pid).read()\n"
                            "    return int(line[line.rfind(')') + 2:].split()[1])\n"
                            "def browsing(pid, image):\n"
                            "    try:\n"
                            "        return os.readlink('/proc/%d/exe' % pid) == image and "
                            "len(os.listdir('/proc/%d/task' % pid)) > 1\n"
                            "    except OSError:\n"
                            "        return False\n"
                            "def write(path, data):\n"
                            "    with open(path + '.part', 'wb') as f:\n"
                            "        f.write(data)\n"
                            "    os.rename(path + '.part', path)\n"
                            "def main():\n"
                            "    output, address, request, image, levels = sys.argv[1:6]\n"
                            "    browser = os.getpid()\n"
                            "    for _ in range(int(levels)):\n"
                            "        browser = parent(browser)\n"
                            "    deadline = time.monotonic() + 20\n"
                            "    while not browsing(browser, image):\n"
                            "        if time.monotonic() > deadline:\n"
                            "            return write(output, b'the parent never became the browser')\n"
                            "        time.sleep(0.05)\n"
                            "    time.sleep(0.3)\n"
                            "    s = socket.socket(socket.AF_UNIX)\n"
                            "    s.connect(address)\n"
                            "    s.sendall(request.encode() + b'\\n')\n"
                            "    data = b''\n"
                            "    while True:\n"
                            "        try:\n"
                            "            chunk = s.recv(65536)\n"
                            "        except ConnectionResetError:\n"
                            "            break\n"
                            "        if not chunk:\n"
                            "            break\n"
                            "        data += chunk\n"
                            "    write(output, data)\n"
                            "if __name__ == '__main__':\n"
                            "    main()\n"));
        // Runs its arguments as a command and then exits: the shell stays
        // between the one that started it and the command.
        runner = dir.filePath(u"runner.sh"_s);
        QVERIFY(writeScript(runner, "#!/bin/sh\n\"$@\"\nexit $?\n"));
        hostScript = dir.filePath(u"host.sh"_s);
        QVERIFY(writeScript(hostScript,
                            "#!/bin/sh\n'" + QFile::encodeName(python) + "' '" + QFile::encodeName(client)
                                + "' \"$@\"\nexit $?\n"));
        // Vexo's place under the (throw-away) data folder: a copy of the shell
        // is enough to start the interpreter from there.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY2(QDir::isAbsolutePath(data), "runs under run-isolated");
        vexo = data + u"/Programs/vexo-browser/vexo"_s;
        QVERIFY(QDir().mkpath(QFileInfo(vexo).path()));
        QVERIFY(copyExecutable(QFileInfo(u"/bin/sh"_s).canonicalFilePath(), vexo));
        // Vexo as installed by root, a browser with threads: a copy of the
        // system's interpreter that runs VexoCode.
        QVERIFY(rootTree.isValid());
        QVERIFY(plant(rootTree.path(), u"data/Programs/vexo-browser/vexo"_s,
                      QFileInfo(u"/usr/bin/python3"_s).canonicalFilePath()));
        rootVexo = rootTree.path() + u"/data/Programs/vexo-browser/vexo"_s;
        // Browsers have threads long before they start a host; so does this
        // test when it stands in for one.
        threads.start();

        server.requestHandler = [](const QJsonObject &) { return QJsonObject{{u"ok"_s, true}}; };
        QVERIFY(server.listen());
        address = VaultLocalSocket::address(VaultBrowser::ServerName);
    }

    void cleanupTestCase()
    {
        threads.quit();
        threads.wait();
    }

    void chains_data()
    {
        QTest::addColumn<Chain>("chain");
        QTest::addColumn<bool>("ownUser");
        QTest::addColumn<bool>("vexoFolder");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("vexo");
        // Browsers start at 10 and have run as themselves since 11 (their
        // first thread other than the main one).
        const PeerProcess host = process(100, 50, Interpreter, 20);
        QTest::addRow("Firefox starts the interpreter")
            << Chain{host, process(50, 1, Firefox, 10, 11)} << true << true << true << false;
        QTest::addRow("Edge starts it") << Chain{host, process(50, 1, Edge, 10, 11)} << true << true << true << false;
        QTest::addRow("started in the shell's clock tick")
            << Chain{process(100, 60, Interpreter, 20), process(60, 50, Dash, 20), process(50, 1, Chromium, 10, 11)}
            << true << true << true << false;
        QTest::addRow("Chrome through sh")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 20), process(50, 1, Chrome, 10, 11)}
            << true << true << true << false;
        QTest::addRow("Chromium through bash")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Bash, 20), process(50, 1, Chromium, 10, 11)}
            << true << true << true << false;
        QTest::addRow("two shells") << Chain{process(100, 61, Interpreter, 40), process(61, 60, Dash, 30),
                                             process(60, 50, Bash, 20), process(50, 1, Chrome, 10, 11)}
                                    << true << true << false << false;
        // A process that starts the interpreter and then execs the browser
        // keeps its creation time; its threads are all younger.
        QTest::addRow("interpreter older than the browser's run")
            << Chain{host, process(50, 1, Firefox, 10, 25)} << true << true << false << false;
        QTest::addRow("interpreter in the tick of the browser's first thread")
            << Chain{host, process(50, 1, Firefox, 10, 20)} << true << true << false << false;
        QTest::addRow("browser without threads")
            << Chain{host, process(50, 1, Firefox, 10, 0)} << true << true << false << false;
        QTest::addRow("shell older than the browser's run")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 20), process(50, 1, Chromium, 10, 25)}
            << true << true << false << false;
        QTest::addRow("shell in the tick of the browser's first thread")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 11), process(50, 1, Chromium, 10, 11)}
            << true << true << false << false;
        QTest::addRow("reused parent id") << Chain{process(100, 50, Interpreter, 10), process(50, 1, Firefox, 20, 21)}
                                          << true << true << false << false;
        QTest::addRow("reused id behind the shell")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 20), process(50, 1, Chrome, 25, 26)}
            << true << true << false << false;
        QTest::addRow("client unreadable") << Chain{process(100, 50, Interpreter, 0), process(50, 1, Firefox, 10, 11)}
                                           << true << true << false << false;
        QTest::addRow("creator unreadable") << Chain{host, PeerProcess{}} << true << true << false << false;
        QTest::addRow("creator gone") << Chain{host} << true << true << false << false;
        QTest::addRow("shell's creator unreadable")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 20)} << true << true << false << false;
        QTest::addRow("another interpreter")
            << Chain{process(100, 50, u"/usr/bin/python3.11"_s, 20), process(50, 1, Firefox, 10, 11)} << true << true
            << false << false;
        QTest::addRow("the browser itself connects")
            << Chain{process(100, 1, Firefox, 20, 21)} << true << true << false << false;
        QTest::addRow("client image deleted") << Chain{process(100, 50, QString(), 20), process(50, 1, Firefox, 10, 11)}
                                              << true << true << false << false;
        QTest::addRow("browser image deleted")
            << Chain{host, process(50, 1, QString(), 10, 11)} << true << true << false << false;
        QTest::addRow("client of another user")
            << Chain{host, process(50, 1, Firefox, 10, 11)} << false << true << false << false;
        QTest::addRow("letter case differs")
            << Chain{host, process(50, 1, u"/usr/lib/Firefox-esr/firefox-esr"_s, 10, 11)} << true << true << false
            << false;
        QTest::addRow("interpreter's letter case differs")
            << Chain{process(100, 50, u"/opt/zafrela/Python/bin/python3"_s, 20), process(50, 1, Firefox, 10, 11)}
            << true << true << false << false;
        QTest::addRow("dot segments and doubled slashes")
            << Chain{process(100, 50, u"/opt/zafrela/./python//bin/python3"_s, 20),
                     process(50, 1, u"/usr/lib/firefox-esr/../firefox-esr/firefox-esr"_s, 10, 11)}
            << true << true << true << false;
        QTest::addRow("browser installed in the home folder")
            << Chain{host, process(50, 1, u"/home/ana/firefox/firefox"_s, 10, 11)} << true << true << false << false;
        QTest::addRow("started by the service manager")
            << Chain{host, process(50, 1, u"/usr/lib/systemd/systemd"_s, 10, 11)} << true << true << false << false;
        QTest::addRow("Vexo starts it") << Chain{host, process(50, 1, Vexo, 10, 11)} << true << true << false << true;
        QTest::addRow("Vexo through a shell")
            << Chain{process(100, 60, Interpreter, 30), process(60, 50, Dash, 20), process(50, 1, Vexo, 10, 11)} << true
            << true << false << false;
        QTest::addRow("interpreter older than Vexo's run")
            << Chain{host, process(50, 1, Vexo, 10, 25)} << true << true << false << false;
        QTest::addRow("Vexo without threads")
            << Chain{host, process(50, 1, Vexo, 10, 0)} << true << true << false << false;
        QTest::addRow("Vexo's folder unset")
            << Chain{host, process(50, 1, Vexo, 10, 11)} << true << false << false << false;
        QTest::addRow("Vexo with a reused id")
            << Chain{process(100, 50, Interpreter, 10), process(50, 1, Vexo, 20, 21)} << true << true << false << false;
        QTest::addRow("Vexo, client of another user")
            << Chain{host, process(50, 1, Vexo, 10, 11)} << false << true << false << false;
    }

    void chains()
    {
        QFETCH(Chain, chain);
        QFETCH(bool, ownUser);
        QFETCH(bool, vexoFolder);
        QFETCH(bool, trusted);
        QFETCH(bool, vexo);
        const VaultBrowserPeer::Checker checker = tableChecker(chain, ownUser, vexoFolder);
        QCOMPARE(checker.trusted(7), trusted);
        QCOMPARE(checker.vexo(7), vexo);
        // Another socket's client is never this one.
        QVERIFY(!checker.trusted(8));
        QVERIFY(!checker.vexo(8));
    }

    void same_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::addRow("equal") << Firefox << Firefox << true;
        QTest::addRow("cleaned") << u"/usr/lib//firefox-esr/./firefox-esr"_s << Firefox << true;
        QTest::addRow("letter case") << u"/usr/lib/FIREFOX-ESR/firefox-esr"_s << Firefox << false;
        // On Linux a backslash is an ordinary character in a name, so it must not be turned into a
        // slash.
        QTest::addRow("backslash is a file name character")
            << u"\\usr\\lib\\firefox-esr\\firefox-esr"_s << Firefox << false;
        QTest::addRow("one empty") << QString() << Firefox << false;
        // Two empty paths do not count as the same. Otherwise an image that could not be read
        // would match an executable that is not set.
        QTest::addRow("both empty") << QString() << QString() << false;
    }

    void same()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        // Asked in both orders, because the answer must not depend on which side holds the path of
        // the process.
        QCOMPARE(VaultBrowserPeer::same(a, b), same);
        QCOMPARE(VaultBrowserPeer::same(b, a), same);
    }

    void executablesOfThisSystem()
    {
        const VaultBrowserPeer::Executables found = VaultBrowserPeer::executables();
        QCOMPARE(found.interpreter, python);
        QVERIFY(found.shells.contains(QFileInfo(u"/bin/sh"_s).canonicalFilePath()));
        QVERIFY(found.shells.contains(QFileInfo(u"/bin/bash"_s).canonicalFilePath()));
        // The browsers installed here, and only those.
        QVERIFY(found.browsers.contains(Firefox));
        QVERIFY(found.browsers.contains(Chromium));
        QCOMPARE(found.browsers.contains(Chrome), QFileInfo::exists(Chrome));
        QCOMPARE(found.browsers.contains(Edge), QFileInfo::exists(Edge));
        // The throw-away data folder lies below /tmp: anyone may have put
        // the Vexo there.
        QVERIFY(QFileInfo(vexo).isFile());
        QCOMPARE(found.vexo, QString());
    }

    // A program tree below the build folder (root's alone above it) with
    // changes of owner, mode and links.
    void interpreterPlaces_data()
    {
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<bool>("trusted");
        const QString interpreter = u"app/python/bin/python3"_s;
        QTest::addRow("installed tree") << QStringList() << true;
        QTest::addRow("installed, interpreter owned by nobody") << QStringList{u"nobody "_s + interpreter} << false;
        QTest::addRow("installed, interpreter its group may write") << QStringList{u"group "_s + interpreter} << false;
        QTest::addRow("installed, its folder owned by nobody") << QStringList{u"nobody app/python"_s} << false;
        QTest::addRow("installed, interpreter a link to root's copy")
            << QStringList{u"link "_s + interpreter + u" elsewhere/python3"_s} << false;
        QTest::addRow("installed, no interpreter") << QStringList{u"remove "_s + interpreter} << false;
        // Whoever may replace the interpreter may replace the program.
        QTest::addRow("build folder: program owned by nobody") << QStringList{u"nobody app/zafrela"_s} << true;
        QTest::addRow("build folder owned by nobody")
            << QStringList{u"nobody app"_s, u"nobody "_s + interpreter} << true;
        QTest::addRow("build folder, interpreter a link elsewhere")
            << QStringList{u"nobody app/zafrela"_s, u"link "_s + interpreter + u" elsewhere/python3"_s,
                           u"nobody elsewhere/python3"_s}
            << false;
        QTest::addRow("build folder, its python folder a link elsewhere")
            << QStringList{u"nobody app/zafrela"_s, u"link app/python elsewhere"_s, u"nobody elsewhere"_s} << false;
    }

    void interpreterPlaces()
    {
        // Trusted trees are root's alone, and they are made in the build folder.
        if (::geteuid() != 0)
            QSKIP("only root can make files of other owners");
        QFETCH(QStringList, changes);
        QFETCH(bool, trusted);
        QTemporaryDir tree(QDir(TestSupport::rootTreeBase()).filePath(u"zafrela-peer-tree-XXXXXX"_s));
        const QString root = QFileInfo(tree.path()).canonicalFilePath();
        QVERIFY(plant(root, u"app/zafrela"_s, u"/bin/true"_s));
        QVERIFY(plant(root, u"app/python/bin/python3"_s, python));
        QVERIFY(plant(root, u"elsewhere/python3"_s, python));
        QVERIFY(plant(root, u"elsewhere/bin/python3"_s, python));
        for (const QString &change : changes)
            QVERIFY2(alter(root, change), qPrintable(change));
        const QString found = VaultBrowserPeer::executables(root + u"/app/zafrela"_s).interpreter;
        QCOMPARE(found, trusted ? root + u"/app/python/bin/python3"_s : QString());
    }

    void vexoPlaces_data()
    {
        QTest::addColumn<QString>("dataHome"); // "unset", or @ for the tree
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("found");
        const QString data = u"data/Programs/vexo-browser/vexo"_s;
        const QString fallback = u"home/.local/share/Programs/vexo-browser/vexo"_s;
        QTest::addRow("root's Vexo in the data folder") << u"@/data"_s << QStringList() << data;
        QTest::addRow("data folder unset: the default") << u"unset"_s << QStringList() << fallback;
        QTest::addRow("data folder empty: the default") << QString() << QStringList() << fallback;
        QTest::addRow("data folder relative: the default") << u"data"_s << QStringList() << fallback;
        QTest::addRow("Vexo owned by nobody") << u"@/data"_s << QStringList{u"nobody "_s + data} << QString();
        QTest::addRow("Vexo its group may write") << u"@/data"_s << QStringList{u"group "_s + data} << QString();
        QTest::addRow("data folder owned by nobody") << u"@/data"_s << QStringList{u"nobody data"_s} << QString();
        QTest::addRow("home owned by nobody, data folder unset")
            << u"unset"_s << QStringList{u"nobody home"_s} << QString();
        QTest::addRow("data folder through a link") << u"@/link"_s << QStringList{u"link link data"_s} << QString();
        QTest::addRow("Vexo a link to root's shell")
            << u"@/data"_s << QStringList{u"link "_s + data + u" /usr/bin/dash"_s} << QString();
    }

    void vexoPlaces()
    {
        // Trusted trees are root's alone, and they are made in the build folder.
        if (::geteuid() != 0)
            QSKIP("only root can make files of other owners");
        QFETCH(QString, dataHome);
        QFETCH(QStringList, changes);
        QFETCH(QString, found);
        QTemporaryDir tree(QDir(TestSupport::rootTreeBase()).filePath(u"zafrela-peer-tree-XXXXXX"_s));
        const QString root = QFileInfo(tree.path()).canonicalFilePath();
        QVERIFY(plant(root, u"data/Programs/vexo-browser/vexo"_s, u"/bin/true"_s));
        QVERIFY(plant(root, u"home/.local/share/Programs/vexo-browser/vexo"_s, u"/bin/true"_s));
        for (const QString &change : changes)
            QVERIFY2(alter(root, change), qPrintable(change));
        const QByteArray savedData = qgetenv("XDG_DATA_HOME");
        const QByteArray savedHome = qgetenv("HOME");
        if (dataHome == u"unset"_s)
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.replace(u'@', root)));
        qputenv("HOME", QFile::encodeName(root + u"/home"_s));
        const QString vexo = VaultBrowserPeer::executables().vexo;
        qputenv("XDG_DATA_HOME", savedData);
        qputenv("HOME", savedHome);
        QCOMPARE(vexo, found.isEmpty() ? QString() : root + u'/' + found);
    }

    void inspectsItself()
    {
        const PeerProcess self = VaultBrowserPeer::inspect(ulong(::getpid()));
        QCOMPARE(self.processId, quint32(::getpid()));
        QCOMPARE(self.parentProcessId, quint32(::getppid()));
        QCOMPARE(self.imagePath, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QVERIFY(self.creationTime != 0);
        const PeerProcess parent = VaultBrowserPeer::inspect(self.parentProcessId);
        QVERIFY(parent.creationTime != 0);
        // The order that the chain check relies on: a real creator is never younger than its
        // child, though both may share a clock tick.
        QVERIFY(parent.creationTime <= self.creationTime);
    }

    void inspectsNothing_data()
    {
        QTest::addColumn<qulonglong>("pid");
        QTest::addRow("zero") << qulonglong(0);
        // Fits a signed process id but lies far above the highest id Linux hands out.
        QTest::addRow("largest") << qulonglong(INT_MAX);
        // UINT_MAX + 5 is 4294967300. Cut down to 32 bits it would be 4, and the record of an
        // unrelated process could come back.
        QTest::addRow("beyond a process id") << qulonglong(UINT_MAX) + 5;
        QTest::addRow("ended") << qulonglong(endedProcess());
    }

    void inspectsNothing()
    {
        QFETCH(qulonglong, pid);
        const PeerProcess record = VaultBrowserPeer::inspect(static_cast<unsigned long>(pid));
        QCOMPARE(record.processId, 0u);
        QCOMPARE(record.parentProcessId, 0u);
        QVERIFY(record.imagePath.isEmpty());
        QCOMPARE(record.creationTime, 0ull);
    }

    void inspectsImages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("readable");
        // Linux puts the name in parentheses in the stat file of a process, so a name with
        // parentheses and spaces of its own must not shift the fields read after it.
        QTest::addRow("parentheses and spaces in the name") << u"a) b (c) d"_s << QString() << true;
        QTest::addRow("deleted") << u"sleeper"_s << u"delete"_s << false;
        QTest::addRow("replaced") << u"sleeper"_s << u"replace"_s << false;
        // Linux adds " (deleted)" to the image link of a removed file. A file really called that
        // still exists, so its path has to be reported in full.
        QTest::addRow("named as deleted") << u"sleeper (deleted)"_s << QString() << true;
    }

    void inspectsImages()
    {
        QFETCH(QString, name);
        QFETCH(QString, change);
        QFETCH(bool, readable);
        const QString path = dir.filePath(name);
        QVERIFY(copyExecutable(QFileInfo(u"/bin/sleep"_s).canonicalFilePath(), path));
        QProcess sleeper;
        sleeper.start(path, {u"30"_s});
        QVERIFY(sleeper.waitForStarted());
        if (change == u"delete"_s) {
            QVERIFY(QFile::remove(path));
        } else if (change == u"replace"_s) {
            const QString other = path + u".new"_s;
            QVERIFY(copyExecutable(QFileInfo(u"/bin/sleep"_s).canonicalFilePath(), other));
            // After the rename the path exists again but names another file than the one running,
            // so it must not be reported as the image. Renaming also works where writing into the
            // running executable would be refused.
            QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        }
        const qint64 pid = sleeper.processId();
        const PeerProcess record = VaultBrowserPeer::inspect(ulong(pid));
        // The record had to be read while the sleeper was alive. It is ended before the
        // comparisons, since a failing one leaves the function at once.
        sleeper.kill();
        sleeper.waitForFinished();
        QCOMPARE(record.processId, quint32(pid));
        QCOMPARE(record.parentProcessId, quint32(::getpid()));
        QVERIFY(record.creationTime >= VaultBrowserPeer::inspect(ulong(::getpid())).creationTime);
        QCOMPARE(record.imagePath, readable ? path : QString());
        QFile::remove(path);
    }

    void clientOfSocket()
    {
        int pair[2];
        // Linux names the process that made a socket pair as the peer of both ends, so the
        // expected client is this test itself.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        unsigned long pid = 0;
        QVERIFY(VaultBrowserPeer::Platform::client(pair[0], pid));
        QCOMPARE(pid, ulong(::getpid()));
        ::close(pair[0]);
        ::close(pair[1]);
        int pipes[2];
        QCOMPARE(::pipe(pipes), 0);
        // A pipe is an open descriptor but not a socket, so it has no peer to report.
        QVERIFY(!VaultBrowserPeer::Platform::client(pipes[0], pid));
        ::close(pipes[0]);
        ::close(pipes[1]);
        QVERIFY(!VaultBrowserPeer::Platform::client(-1, pid));
        // Too large for a descriptor: cut down to 32 bits it would be 0, the standard input.
        QVERIFY(!VaultBrowserPeer::Platform::client(1LL << 40, pid));
    }

    void clientOfAnotherUserRefused()
    {
        // Only root can switch the child to another user id.
        if (::geteuid() != 0)
            QSKIP("needs root to connect as another user");
        // An abstract socket: no file permissions stand in the way.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The process id in the name keeps test runs at the same time apart.
        const QByteArray name = "zafrela-peer-test-" + QByteArray::number(::getpid());
        // The first byte of sun_path stays zero, which makes the address abstract; the name
        // follows without a terminator.
        std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
        // Every byte counted here belongs to an abstract name, so the length must be exact. For
        // process 1234 the name has 22 bytes and the length is 2 + 1 + 22 = 25.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr *>(&address), length), 0);
        QCOMPARE(::listen(listener, 1), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, changing the group would be
            // refused. The exit codes 1 and 2 tell a failed switch from a failed connect.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0)
                ::_exit(2);
            // Waits until the parent closes the connection, so the child is still alive while its
            // credentials are looked up.
            char byte;
            (void)::read(fd, &byte, 1);
            ::_exit(0);
        }
        pollfd ready{listener, POLLIN, 0};
        // accept alone would wait for ever if the child failed before connecting; this gives up
        // after ten seconds and leaves accepted at -1.
        const bool connected = ::poll(&ready, 1, 10000) == 1;
        const int accepted = connected ? ::accept(listener, nullptr, nullptr) : -1;
        unsigned long pid = 0;
        const bool admitted = VaultBrowserPeer::Platform::client(accepted, pid);
        if (accepted >= 0)
            ::close(accepted);
        ::close(listener);
        int status = 0;
        // Both sockets are closed by now, which ends the read of a connected child. One that never
        // connected may be stuck elsewhere and is killed, so that waitpid returns.
        if (!connected)
            ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        // Checked only after the cleanup, as a failure returns at once. Without the first two
        // checks a child that never connected would pass as a refused one.
        QVERIFY(connected);
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(!admitted);
    }

    // Real processes reach a real server whose peer check reads the real
    // process table; "this test as browser" adds this program to the list.
    void realChains_data()
    {
        QTest::addColumn<QString>("launch");
        QTest::addColumn<bool>("testAsBrowser");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("reply");
        const QString none;
        const QString handled = u"{\"ok\":true}\n"_s;
        const QString refused
            = QString::fromUtf8(QJsonDocument(VaultBrowser::refusal()).toJson(QJsonDocument::Compact)) + u'\n';
        QTest::addRow("interpreter started by this test as browser") << u"direct"_s << true << u"fill"_s << handled;
        QTest::addRow("through sh") << u"sh"_s << true << u"fill"_s << handled;
        QTest::addRow("through bash") << u"bash"_s << true << u"password_save"_s << handled;
        QTest::addRow("through a host script") << u"script"_s << true << u"fill"_s << handled;
        QTest::addRow("through two shells") << u"two shells"_s << true << u"fill"_s << none;
        QTest::addRow("another interpreter") << u"system python"_s << true << u"fill"_s << none;
        QTest::addRow("interpreter started by this test") << u"direct"_s << false << u"fill"_s << none;
        QTest::addRow("interpreter started by a plain shell script") << u"script"_s << false << u"fill"_s << none;
        // The user's own data folder: any program of the user could put it there.
        QTest::addRow("Vexo dropped in the data folder") << u"vexo"_s << false << u"fill"_s << none;
        QTest::addRow("dropped Vexo saving") << u"vexo"_s << false << u"password_save"_s << none;
        QTest::addRow("Vexo through a shell") << u"vexo shell"_s << false << u"fill"_s << none;
        // Installed where only root can change it, and with threads of its own.
        QTest::addRow("root's Vexo starts the interpreter") << u"root vexo"_s << false << u"fill"_s << handled;
        QTest::addRow("root's Vexo may only fill") << u"root vexo"_s << false << u"password_save"_s << refused;
        QTest::addRow("root's Vexo through a shell") << u"root vexo shell"_s << false << u"fill"_s << none;
    }

    void realChains()
    {
        QFETCH(QString, launch);
        QFETCH(bool, testAsBrowser);
        QFETCH(QString, op);
        QFETCH(QString, reply);
        // Only root can install a Vexo that the check trusts.
        if (launch.startsWith(u"root vexo"_s) && ::geteuid() != 0)
            QSKIP("only root can make files of other owners");
        VaultBrowserPeer::Checker checker = VaultBrowserPeer::checker();
        QCOMPARE(checker.executables.interpreter, python);
        if (testAsBrowser)
            checker.executables.browsers = {QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()};
        server.peerCheck = [checker](qintptr pipe) { return checker.trusted(pipe); };

        const QString request = u"{\"op\":\"%1\",\"origin\":\"https://example.com\"}"_s.arg(op);
        const QStringList host{python, client, address, request};
        QString program;
        QStringList arguments;
        if (launch == u"direct"_s) {
            program = python;
            arguments = {client, address, request};
        } else if (launch == u"sh"_s || launch == u"bash"_s) {
            program = u"/bin/"_s + launch;
            arguments = QStringList{runner} + host;
        } else if (launch == u"two shells"_s) {
            program = u"/bin/sh"_s;
            arguments = QStringList{runner, u"/bin/bash"_s, runner} + host;
        } else if (launch == u"script"_s) {
            program = hostScript;
            arguments = {address, request};
        } else if (launch == u"system python"_s) {
            program = u"/usr/bin/python3"_s;
            arguments = {client, address, request};
        } else if (launch == u"vexo"_s) {
            program = vexo;
            arguments = QStringList{runner} + host;
        } else if (launch == u"vexo shell"_s) {
            program = vexo;
            arguments = QStringList{runner, u"/bin/sh"_s, runner} + host;
        } else if (launch.startsWith(u"root vexo"_s)) {
            program = rootVexo;
            arguments = QStringList{u"-I"_s, u"-c"_s, QString::fromLatin1(VexoCode)};
            if (launch.endsWith(u"shell"_s))
                arguments += QStringList{u"/bin/sh"_s, runner};
            arguments += host;
        }
        const QByteArray savedData = qgetenv("XDG_DATA_HOME");
        const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", savedData); });
        if (launch.startsWith(u"root vexo"_s))
            qputenv("XDG_DATA_HOME", QFile::encodeName(rootTree.path() + u"/data"_s));
        QProcess process;
        process.start(program, arguments);
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20000);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), reply);
    }

    // A process starts the interpreter (directly, or a shell that starts
    // it) and then becomes Chromium by exec: the interpreter's creator is
    // Chromium when it connects, but the interpreter is older than
    // Chromium's run. The second form runs its own code through -c.
    void execTrickRefused_data()
    {
        QTest::addColumn<QString>("script");
        const QString chromium = u" & exec \"$7\" --headless=new --no-sandbox --disable-gpu --no-first-run "
                                 u"--user-data-dir=\"$8\" about:blank"_s;
        QTest::addRow("interpreter, then exec Chromium") << u"\"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$7\" 1"_s + chromium;
        QTest::addRow("shell and interpreter with its own code, then exec Chromium")
            << u"PYTHONPATH=\"${2%/*}\" /bin/sh \"$6\" \"$1\" -c 'import late; late.main()' \"$3\" \"$4\" \"$5\" "
               u"\"$7\" 2"_s
                + chromium;
    }

    void execTrickRefused()
    {
        QFETCH(QString, script);
        QVERIFY2(QFileInfo(Chromium).isFile(), "Chromium is not installed");
        server.peerCheck = &VaultBrowserPeer::trusted;
        const QString output = dir.filePath(u"exec-reply"_s);
        QFile::remove(output);
        const QString profile
            = dir.filePath(u"chromium-%1"_s.arg(QString::fromLatin1(QTest::currentDataTag())).replace(u' ', u'-'));
        const QString request = u"{\"op\":\"fill\",\"origin\":\"https://example.com\"}"_s;
        QProcess browser;
        // Its own process group: Chromium's helpers end with it.
        browser.setChildProcessModifier([] { ::setpgid(0, 0); });
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        browser.start(u"/bin/sh"_s,
                      {u"-c"_s, script, u"sh"_s, python, late, output, address, request, runner, Chromium, profile});
        QVERIFY(browser.waitForStarted());
        const bool done = QTest::qWaitFor([&] { return QFile::exists(output); }, 30000);
        ::kill(-pid_t(browser.processId()), SIGKILL);
        browser.waitForFinished();
        QVERIFY(done);
        QFile reply(output);
        QVERIFY(reply.open(QIODevice::ReadOnly));
        QCOMPARE(reply.readAll(), QByteArray());
    }

    // With the program's own checks, a connection from anything but the
    // interpreter is aborted at once and never answered.
    void ownProcessRefused()
    {
        // Set anew because the server is shared and may still hold the checker of the last
        // realChains row.
        server.peerCheck = &VaultBrowserPeer::trusted;
        ChannelClient connection(address);
        QVERIFY(connection.connected());
        connection.send("{\"op\":\"fill\",\"origin\":\"https://example.com\"}\n");
        QCOMPARE(connection.reply(), QByteArray());
        // An empty reply could also come from waiting in vain; this makes sure that the server
        // ended the connection.
        QVERIFY(!connection.timedOut);
        // The server must also let go of its socket object, which may take another turn of the
        // event loop.
        QTRY_VERIFY(server.localServer.findChildren<QLocalSocket *>().isEmpty());
    }

private:
    // A child that has ended and been reaped: its id names nothing now.
    static pid_t endedProcess()
    {
        const pid_t child = ::fork();
        // Leaves with _exit so that the child does not run the exit handlers copied from the test
        // program.
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        // The ended row stores this id when the test data is built, before inspectsNothing reads
        // it.
        return child;
    }

    QTemporaryDir dir;
    QTemporaryDir rootTree{QDir(TestSupport::rootTreeBase()).filePath(u"zafrela-peer-tree-XXXXXX"_s)};
    QThread threads;
    QString rootVexo;
    QString python;
    QString client;
    QString runner;
    QString late;
    QString hostScript;
    QString vexo;
    QString address;
    VaultBrowser::Server server;
};

// Runs the tests with a QCoreApplication: the sockets and processes need an event loop but no
// display.
QTEST_GUILESS_MAIN(TestBrowserPeer)
#include "tst_browserpeer.moc"
