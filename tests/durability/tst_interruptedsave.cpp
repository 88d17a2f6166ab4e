#include "storage/vaultfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A container whose envelope carries `bytes` of seeded random ciphertext:
// incompressible, so file sizes follow `bytes`, and each seed is distinct.
QJsonObject container(quint32 seed, qsizetype bytes)
{
    QByteArray cipher(bytes, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : cipher)
        c = char(random.bounded(256));
    const QJsonObject envelope{{u"format"_s, u"kovra-encrypted-1"_s},
                               {u"seed"_s, qint64(seed)},
                               {u"ciphertext"_s, QString::fromLatin1(cipher.toBase64())}};
    return QJsonObject{{u"model"_s, u"kovra-vault-container-1"_s},
                       {u"vaultId"_s, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s},
                       {u"envelope"_s, envelope}};
}

// The seed of the container at path, or -1 when it does not read.
qint64 seedAt(const QString &path)
{
    QJsonObject read;
    QString error;
    if (!VaultFile::read(path, read, error))
        return -1;
    return read.value(u"envelope"_s).toObject().value(u"seed"_s).toInteger(-1);
}

void say(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Child processes, started by the test from this same program.
namespace Child {

// Writes containers of seeds 1, 2, 3, 1, 2, ... to path until killed,
// naming each seed once its write returned.
int loop(const QString &path, qsizetype bytes)
{
    const QJsonObject rotation[3] = {container(1, bytes), container(2, bytes), container(3, bytes)};
    say("ready");
    for (int i = 0;; i = (i + 1) % 3) {
        QString error;
        if (!VaultFile::write(path, rotation[i], error))
            return 3;
        std::printf("%d\n", i + 1);
        std::fflush(stdout);
    }
}

// Writes one container under a file size limit: writes past it fail
// with EFBIG instead of raising SIGXFSZ.
int limited(const QString &path, rlim_t limit, qsizetype bytes)
{
    const QJsonObject next = container(2, bytes);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
        return 4;
    QString error;
    const bool ok = VaultFile::write(path, next, error);
    std::printf("%s\n", ok ? "written" : qPrintable(u"refused "_s + error));
    return 0;
}

qint64 freeBytes(const QString &dir)
{
    struct statvfs fs
    {
    };
    statvfs(QFile::encodeName(dir).constData(), &fs);
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// Fills the file system at dir until nothing more fits.
bool fill(const QString &dir)
{
    QFile filler(dir + u"/filler"_s);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray chunk(4096, 'f');
    while (filler.write(chunk) == chunk.size()) { }
    // Whatever partial page is left over, take it byte by byte.
    while (filler.write("f", 1) == 1) { }
    return freeBytes(dir) == 0;
}

// A full and then a read-only file system: a small tmpfs in a mount
// namespace of its own, gone with this process. The new container has
// `bytes` of ciphertext; small ones only fail once the disk is filled up.
int smallDisk(const QString &dir, qsizetype bytes)
{
    const QByteArray where = QFile::encodeName(dir);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", where.constData(), "tmpfs", 0, "size=256k") != 0) {
        std::printf("skip %s\n", std::strerror(errno));
        return 0;
    }
    const QString path = dir + u"/vault.kovault"_s;
    QString error;
    if (!VaultFile::write(path, container(1, 16 * 1024), error))
        return 5;
    say("old written");
    if (bytes < 64 * 1024 && !fill(dir))
        return 7;
    const qint64 before = freeBytes(dir);
    const QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    if (!VaultFile::write(path, container(2, bytes), error))
        std::printf("full refused %s\n", qPrintable(error));
    if (seedAt(path) == 1)
        say("full kept old");
    if (freeBytes(dir) == before && QDir(dir).entryList(QDir::Files | QDir::Hidden) == files)
        say("full left nothing");
    QFile::remove(dir + u"/filler"_s);
    if (VaultFile::write(path, container(3, 16 * 1024), error) && seedAt(path) == 3)
        say("small written");
    if (mount(nullptr, where.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return 6;
    if (!VaultFile::write(path, container(4, 16 * 1024), error))
        std::printf("read-only refused %s\n", qPrintable(error));
    if (seedAt(path) == 3)
        say("read-only kept old");
    return 0;
}

int run(const QStringList &arguments)
{
    const QString mode = arguments.value(2);
    if (mode == u"loop"_s)
        return loop(arguments.value(3), arguments.value(4).toLongLong());
    if (mode == u"limited"_s)
        return limited(arguments.value(3), rlim_t(arguments.value(4).toULongLong()), arguments.value(5).toLongLong());
    if (mode == u"small-disk"_s)
        return smallDisk(arguments.value(3), arguments.value(4).toLongLong());
    return 2;
}

} // namespace Child

QStringList runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{u"--child"_s} + arguments);
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {u"child failed %1"_s.arg(child.exitCode())};
    return QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

// A save interrupted at any point leaves the old file or the new one,
// never a mix, and nothing that passes for the vault.
class TestInterruptedSave : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(dir.isValid());
        QFile::setPermissions(dir.filePath(u"locked"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(dir.path()));
    }

    void unwritablePlaces_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addRow("parent is a regular file") << u"file/vault.kovault"_s;
        QTest::addRow("folder missing") << u"missing/vault.kovault"_s;
        QTest::addRow("target is a folder") << u"folder"_s;
        QTest::addRow("read-only folder") << u"locked/vault.kovault"_s;
    }

    void unwritablePlaces()
    {
        QFETCH(QString, place);
        const QString root = dir.path();
        QVERIFY(QDir(root).mkdir(u"folder"_s));
        QVERIFY(QDir(root).mkdir(u"locked"_s));
        QFile regular(root + u"/file"_s);
        QVERIFY(regular.open(QIODevice::WriteOnly) && regular.write("keep") == 4);
        regular.close();
        QString error;
        QVERIFY(VaultFile::write(root + u"/locked/vault.kovault"_s, container(1, 1024), error));
        QVERIFY(QFile::setPermissions(root + u"/locked"_s, QFile::ReadOwner | QFile::ExeOwner));
        if (QTest::currentDataTag() == QByteArrayLiteral("read-only folder") && geteuid() == 0)
            QSKIP("root writes into read-only folders; the read-only file system case covers it");

        const QString path = root + u'/' + place;
        error.clear();
        QVERIFY(!VaultFile::write(path, container(2, 1024), error));
        QVERIFY(!error.isEmpty());

        QCOMPARE(seedAt(root + u"/locked/vault.kovault"_s), 1);
        QVERIFY(regular.open(QIODevice::ReadOnly));
        QCOMPARE(regular.readAll(), QByteArrayLiteral("keep"));
        QVERIFY(QFileInfo(root + u"/folder"_s).isDir());
        QCOMPARE(QDir(root + u"/folder"_s).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList());
        QCOMPARE(QDir(root + u"/locked"_s).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList{u"vault.kovault"_s});
    }

    // The write fails with EFBIG after `limit` bytes, wherever that falls:
    // inside the magic, the header, the stream or its very last byte. Small
    // files never leave the write buffer before the commit, large ones do.
    void fileSizeLimit_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("written");
        const struct
        {
            const char *name;
            qint64 bytes;
        } sizes[] = {{"few hundred bytes", 300}, {"8 KiB", 8 * 1024}, {"192 KiB", 192 * 1024}};
        for (const auto &container : sizes) {
            const qint64 size = newFileSize(container.bytes);
            const auto row = [&](const char *where, qint64 limit, bool written) {
                QTest::addRow("%s, %s", container.name, where) << container.bytes << limit << written;
            };
            row("nothing", 0, false);
            row("inside the magic", 5, false);
            row("before the digest", 16, false);
            row("header without prefix", 48, false);
            row("header only", 52, false);
            row("half the stream", size / 2, false);
            row("one byte short", size - 1, false);
            row("exactly the file", size, true);
        }
    }

    void fileSizeLimit()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, limit);
        QFETCH(bool, written);
        const QString path = dir.filePath(u"vault.kovault"_s);
        QString error;
        QVERIFY(VaultFile::write(path, container(1, bytes), error));
        const QStringList out = runChild({u"limited"_s, path, QString::number(limit), QString::number(bytes)});
        QCOMPARE(out.size(), 1);
        if (written) {
            QCOMPARE(out.first(), u"written"_s);
            QCOMPARE(seedAt(path), 2);
        } else {
            QVERIFY2(out.first().startsWith(u"refused "_s) && out.first().size() > 8, qPrintable(out.first()));
            QCOMPARE(seedAt(path), 1);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"vault.kovault"_s});
    }

    void fullAndReadOnlyFileSystem_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addRow("few hundred bytes") << qint64(300);
        QTest::addRow("8 KiB") << qint64(8 * 1024);
        QTest::addRow("1 MiB") << qint64(1024 * 1024);
    }

    void fullAndReadOnlyFileSystem()
    {
        QFETCH(qint64, bytes);
        const QStringList out = runChild({u"small-disk"_s, dir.path(), QString::number(bytes)});
        QVERIFY(!out.isEmpty());
        if (out.first().startsWith(u"skip"_s))
            QSKIP(qPrintable(u"no tmpfs mount in a private namespace here ("_s + out.first().mid(5) + u')'));
        QCOMPARE(out.value(0), u"old written"_s);
        QVERIFY2(out.value(1).startsWith(u"full refused "_s), qPrintable(out.join(u'|')));
        QCOMPARE(out.value(2), u"full kept old"_s);
        QCOMPARE(out.value(3), u"full left nothing"_s);
        QCOMPARE(out.value(4), u"small written"_s);
        QVERIFY2(out.value(5).startsWith(u"read-only refused "_s), qPrintable(out.join(u'|')));
        QCOMPARE(out.value(6), u"read-only kept old"_s);
    }

    // A writer killed at random moments: the target is always a complete
    // container, the last one written or the one being written, and no
    // leftover carries the vault's extension.
    void killedWriter()
    {
        const QString path = dir.filePath(u"vault.kovault"_s);
        QRandomGenerator random(20240607);
        int strays = 0;
        int outcomes[4] = {};
        for (int round = 0; round < 40; ++round) {
            // Now and then the first save of a new vault is the one killed.
            const bool fresh = round % 8 == 0;
            if (fresh)
                QFile::remove(path);
            const qint64 previous = seedAt(path);
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {u"--child"_s, u"loop"_s, path, QString::number(ContainerBytes)});
            QVERIFY(child.waitForReadyRead(20000));
            QVERIFY(child.canReadLine());
            QCOMPARE(child.readLine(), QByteArrayLiteral("ready\n"));
            // A fresh vault's first save takes a few milliseconds.
            QTest::qSleep(int(random.bounded(fresh ? 6 : 60)));
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(20000));
            const QList<QByteArray> done = child.readAllStandardOutput().split('\n');
            int last = 0;
            for (const QByteArray &line : done)
                if (!line.isEmpty())
                    last = line.toInt();

            // The one last reported (before the first report: what was there
            // before), or the next in the rotation.
            const qint64 seed = seedAt(path);
            const qint64 before = last == 0 ? previous : last;
            const int next = last % 3 + 1;
            if (before < 0 && seed < 0 && !QFile::exists(path)) {
                ++outcomes[0];
            } else {
                QVERIFY2(
                    seed == before || seed == next,
                    qPrintable(
                        u"round %1: file holds %2, expected %3 or %4"_s.arg(round).arg(seed).arg(before).arg(next)));
                ++outcomes[seed];
            }
            const QStringList entries = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
            for (const QString &name : entries) {
                if (name == u"vault.kovault"_s)
                    continue;
                QVERIFY2(!name.endsWith(u".kovault"_s), qPrintable(name));
                ++strays;
                QFile::remove(dir.filePath(name));
            }
        }
        qInfo("no file %d, seeds 1/2/3: %d/%d/%d, leftover temporary files %d", outcomes[0], outcomes[1], outcomes[2],
              outcomes[3], strays);
    }

private:
    static constexpr qsizetype ContainerBytes = 192 * 1024;

    static qint64 newFileSize(qint64 bytes)
    {
        QTemporaryDir scratch;
        const QString path = scratch.filePath(u"size.kovault"_s);
        QString error;
        if (!VaultFile::write(path, container(2, bytes), error))
            return -1;
        return QFileInfo(path).size();
    }

    QTemporaryDir dir;
};

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return Child::run(arguments);
    }
    QCoreApplication app(argc, argv);
    TestInterruptedSave test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_interruptedsave.moc"
