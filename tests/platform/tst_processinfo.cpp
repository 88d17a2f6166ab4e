/*
 * Checks VaultProcessInfo from three sides: parsing the text of a process's stat line, judging
 * whether root alone can change what a path names, and reading live processes. The path verdicts
 * are compared with what the user nobody manages to do to a fixture tree, which needs root; other
 * tests use fixed system paths or start child processes. Children are killed and reaped before the
 * checks that a finished process yields nothing.
 */
#include "platform/processinfo.h"
#include "support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Run as nobody: exit status 0 when it could change what the path names,
// by writing the file or renaming anything on the way to it below the
// fixture's root (taking write permission where it owns something first).
const char *const Replace = R"(f=$1 root=$2
p=$f
while [ "$p" != "$root" ]; do [ -O "$p" ] && chmod u+w "$p"; p=${p%/*}; done 2>/dev/null
[ -f "$f" ] && { printf x >>"$f"; } 2>/dev/null && exit 0
p=$f
while [ "$p" != "$root" ]; do mv "$p" "$p.moved" 2>/dev/null && exit 0; p=${p%/*}; done
exit 1
)";

// Runs the script through runuser; the argument "sh" becomes $0, so path is $1 and root is $2. A
// success really alters the fixture, so the tree is of no use for checks afterwards.
bool nobodyReplaces(const QString &path, const QString &root)
{
    QProcess process;
    process.start(
        u"runuser"_s,
        {u"-u"_s, u"nobody"_s, u"--"_s, u"/bin/sh"_s, u"-c"_s, QString::fromLatin1(Replace), u"sh"_s, path, root});
    // A process that does not start, takes more than ten seconds or crashes counts as "could not
    // replace".
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestProcessInfo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseStat_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<qlonglong>("parent");
        QTest::addColumn<qulonglong>("start");
        // The rows supply fields 1 to 9 and this tail goes on from field 10: eight zeros, then 20,
        // 0, 1 and 0 bring 987654 to field 22, the start time.
        const QByteArray tail = " 0 0 0 0 0 0 0 0 20 0 1 0 987654 12345 67 18446744073709551615\n";
        QTest::addRow("plain") << "42 (python3) S 7 42 42 0 -1 4194304" + tail << true << 7LL << 987654ULL;
        // The name here is "a) b (c": fields must be counted from the last closing parenthesis, or
        // the parent would not come out as 9.
        QTest::addRow("name with spaces and parentheses")
            << "42 (a) b (c) R 9 42 42 0 -1 4194304" + tail << true << 9LL << 987654ULL;
        // Digits followed by a letter must fail the whole line, not be read as 7.
        QTest::addRow("parent not a number") << "42 (python3) S 7x 42 42 0 -1 4194304" + tail << false << 0LL << 0ULL;
        // Ends at field 6: the parent is there, but the start time is not, and half a result is
        // refused.
        QTest::addRow("cut short") << QByteArray("42 (python3) S 7 42 42") << false << 0LL << 0ULL;
        QTest::addRow("no name") << QByteArray("42 S 7") << false << 0LL << 0ULL;
        QTest::addRow("empty") << QByteArray() << false << 0LL << 0ULL;
    }

    void parseStat()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, parsed);
        QFETCH(qlonglong, parent);
        QFETCH(qulonglong, start);
        VaultProcessInfo::Stat stat;
        QCOMPARE(VaultProcessInfo::parseStat(line.toStdString(), stat), parsed);
        // Refused lines expect 0 here and below, so a failed parse must not leave a parent or
        // start time behind.
        QCOMPARE(qlonglong(stat.parent), parent);
        QCOMPARE(qulonglong(stat.startTime), start);
    }

    // A fixture below the build folder (only root can change anything above
    // it) gets one change; the verdict is checked, and what nobody can
    // really do to it: the check may be stricter, never looser.
    void rootOnly_data()
    {
        // Written as a kind, a space and the entry to change, relative to the fixture's root;
        // empty means no change.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("rootOnly");
        QTest::addColumn<bool>("nobodyReplaces");
        const QString file = u"a/b/file"_s;
        QTest::addRow("root's file in root's folders") << QString() << file << true << false;
        QTest::addRow("file owned by nobody") << u"nobody a/b/file"_s << file << false << true;
        QTest::addRow("file its group may write") << u"group a/b/file"_s << file << false << true;
        QTest::addRow("file anyone may write") << u"all a/b/file"_s << file << false << true;
        QTest::addRow("folder owned by nobody") << u"nobody a"_s << file << false << true;
        // Write permission on a folder is enough to rename its entries, whoever owns the file
        // inside.
        QTest::addRow("folder its group may write") << u"group a/b"_s << file << false << true;
        QTest::addRow("folder anyone may write") << u"all a"_s << file << false << true;
        // Root's entries stay, but anyone may add others: not trusted.
        QTest::addRow("sticky folder anyone may write") << u"sticky a/b"_s << file << false << false;
        QTest::addRow("a link to root's file") << u"link a/b/file"_s << file << false << false;
        QTest::addRow("a folder reached through a link") << u"link a/b"_s << file << false << false;
        QTest::addRow("a folder, not a file") << QString() << u"a/b"_s << false << false;
        QTest::addRow("missing") << QString() << u"a/b/none"_s << false << false;
        // This and the next two rows name the unchanged good file, yet are refused for their
        // spelling alone.
        QTest::addRow("dot segment") << QString() << u"a/./b/file"_s << false << false;
        QTest::addRow("doubled slash") << QString() << u"a//b/file"_s << false << false;
        QTest::addRow("dot-dot segment") << QString() << u"a/b/../b/file"_s << false << false;
    }

    void rootOnly()
    {
        QFETCH(QString, change);
        QFETCH(QString, path);
        QFETCH(bool, rootOnly);
        QFETCH(bool, nobodyReplaces);
        if (::geteuid() != 0)
            QSKIP("only root can make files of other owners");
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QTemporaryDir tree(QDir(TestSupport::rootTreeBase()).filePath(u"zafrela-rootonly-XXXXXX"_s));
        QVERIFY(tree.isValid());
        const QString root = tree.path();
        QVERIFY(QDir().mkpath(root + u"/a/b"_s) && QDir().mkpath(root + u"/elsewhere/b"_s));
        // The empty name is the root itself, which QTemporaryDir makes with mode 0700; without
        // this, nobody could not even enter the tree and would fail in every row.
        for (const QString &folder : {u""_s, u"/a"_s, u"/a/b"_s, u"/elsewhere"_s, u"/elsewhere/b"_s})
            QCOMPARE(::chmod(QFile::encodeName(root + folder).constData(), 0755), 0);
        for (const QString &file : {u"/a/b/file"_s, u"/elsewhere/b/file"_s}) {
            QVERIFY(QFile::copy(u"/bin/true"_s, root + file));
            QCOMPARE(::chmod(QFile::encodeName(root + file).constData(), 0755), 0);
        }
        // "group a/b" gives the kind "group" and the target a/b below the root. An empty change
        // gives an empty kind, which matches no branch.
        const QString kind = change.section(u' ', 0, 0);
        const QByteArray target = QFile::encodeName(root + u'/' + change.section(u' ', 1));
        if (kind == u"nobody"_s) {
            QCOMPARE(::lchown(target.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        } else if (kind == u"group"_s) {
            // Root stays the owner; nobody gets in through its own group and the group write bit
            // in 0775.
            QCOMPARE(::chown(target.constData(), 0, nobody->pw_gid), 0);
            QCOMPARE(::chmod(target.constData(), 0775), 0);
        } else if (kind == u"all"_s) {
            // 0757 lets others write but not the group, which keeps this case apart from the group
            // one.
            QCOMPARE(::chmod(target.constData(), 0757), 0);
        } else if (kind == u"sticky"_s) {
            // With the sticky bit, nobody may add entries but not rename or delete root's, so the
            // verdict is stricter than the attempt.
            QCOMPARE(::chmod(target.constData(), 01777), 0);
        } else if (kind == u"link"_s) {
            // The same thing, root's, reached through a link of root's.
            const QString name = QFile::decodeName(target);
            // symlink fails when the name exists, so the old entry has to go first.
            QVERIFY(QFileInfo(name).isDir() ? QDir(name).removeRecursively() : QFile::remove(name));
            const QString elsewhere = root + u"/elsewhere/"_s + QFileInfo(name).fileName();
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), target.constData()), 0);
        }
        const QString full = root + u'/' + path;
        // Has to come before the attempt below, which may write to the file or move parts of the
        // tree.
        QCOMPARE(VaultProcessInfo::rootOnly(QFile::encodeName(full).toStdString()), rootOnly);
        // The :: is needed because the fetched bool of the same name hides the function.
        QCOMPARE(::nobodyReplaces(full, root), nobodyReplaces);
    }

    void rootOnlyElsewhere_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("rootOnly");
        // canonicalFilePath resolves the links first, so this row passes the real file, while the
        // next passes the name as written.
        QTest::addRow("the system's shell") << QFileInfo(u"/bin/sh"_s).canonicalFilePath() << true;
        QTest::addRow("through the system's links") << u"/bin/sh"_s << false;
        QTest::addRow("root") << u"/"_s << false;
        QTest::addRow("relative") << u"usr/bin/dash"_s << false;
        QTest::addRow("empty") << QString() << false;
        QTest::addRow("trailing slash") << u"/usr/bin/"_s << false;
        // Anyone may write the temporary folder.
        QTest::addRow("below /tmp") << u"/tmp/zafrela-absent"_s << false;
    }

    void rootOnlyElsewhere()
    {
        QFETCH(QString, path);
        QFETCH(bool, rootOnly);
        QCOMPARE(VaultProcessInfo::rootOnly(QFile::encodeName(path).toStdString()), rootOnly);
    }

    // When a process's threads began, against its own start: a shell that
    // waits and then execs a threaded interpreter has threads younger than
    // itself.
    void firstThread_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("threads");
        QTest::addColumn<int>("laterBy"); // at least, in ticks
        // exec keeps the process id and start time of the shell. "ready" is printed after the
        // second thread has been started, so whoever reads it can count on that thread.
        const QString threaded = u"exec python3 -c 'import threading, time\n"
                                 u"threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
                                 u"print(\"ready\", flush=True)\ntime.sleep(30)'"_s;
        QTest::addRow("one thread") << u"echo ready; exec sleep 30"_s << false << 0;
        QTest::addRow("threads from its start") << threaded << true << 0;
        // At 100 ticks a second the pause of 0.3 s is 30 ticks and the row asks for at least 20,
        // which leaves room for rounding.
        QTest::addRow("threads after an exec")
            << u"sleep 0.3; "_s + threaded << true << int(::sysconf(_SC_CLK_TCK) / 5);
    }

    void firstThread()
    {
        QFETCH(QString, script);
        QFETCH(bool, threads);
        QFETCH(int, laterBy);
        QProcess child;
        child.start(u"/bin/sh"_s, {u"-c"_s, script});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(10000));
        const VaultProcessInfo::Process process(child.processId());
        VaultProcessInfo::Stat stat;
        std::uint64_t thread = 0;
        // Both values are taken while the child runs and checked once it is gone, so a failed
        // check does not leave it sleeping.
        const bool read = process.stat(stat);
        const bool found = process.firstThread(thread);
        child.kill();
        // Also reaps the child; until then a killed process keeps its entry in /proc.
        child.waitForFinished();
        QVERIFY(read);
        // With a single thread there is no further one to report, so false is the expected answer.
        QCOMPARE(found, threads);
        if (threads)
            QVERIFY2(thread >= stat.startTime + std::uint64_t(laterBy),
                     qPrintable(u"thread %1, process %2"_s.arg(thread).arg(stat.startTime)));
        // Gone: nothing to read.
        QVERIFY(!process.firstThread(thread));
    }

    // This process and a child of it, against what the system says otherwise.
    void liveProcesses()
    {
        VaultProcessInfo::Stat self;
        QVERIFY(VaultProcessInfo::stat(getpid(), self));
        QCOMPARE(self.id, std::uint64_t(getpid()));
        QCOMPARE(self.parent, std::uint64_t(getppid()));
        QVERIFY(self.startTime > 0);
        // The image is a path with its links resolved, hence the canonical form on the other side.
        QCOMPARE(QString::fromStdString(VaultProcessInfo::image(getpid())),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());

        QProcess child;
        child.start(u"/bin/sleep"_s, {u"5"_s});
        QVERIFY(child.waitForStarted());
        // Saved now because QProcess reports 0 once the child has finished, and the last checks
        // still need the number.
        const qint64 pid = child.processId();
        const auto children = VaultProcessInfo::children(getpid());
        QVERIFY(std::find(children.begin(), children.end(), pid) != children.end());
        // waitForStarted returns after the exec, so the image is already sleep and no longer this
        // test program.
        QCOMPARE(QString::fromStdString(VaultProcessInfo::image(pid)), QFileInfo(u"/bin/sleep"_s).canonicalFilePath());
        child.kill();
        child.waitForFinished();

        VaultProcessInfo::Stat gone;
        // The child has been reaped, so its id must give neither a stat nor an image.
        QVERIFY(!VaultProcessInfo::stat(pid, gone));
        QVERIFY(VaultProcessInfo::image(pid).empty());
    }
};

// Runs with a QCoreApplication, which QProcess needs, and without a display.
QTEST_GUILESS_MAIN(TestProcessInfo)
#include "tst_processinfo.moc"
