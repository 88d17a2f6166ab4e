/*
 * Checks the one-time move of settings and sync files from an earlier product's stores into this
 * program's own. Most tests pass their own ini files and folders inside a temporary directory to
 * run, while the later ones call run without arguments and work on the real per-user locations.
 * The flag migration/kovra ties the runs together: once it is set, nothing more is copied. The
 * tests on the real locations share that state, so they have to remove or clear what an earlier
 * one left.
 */
#include "app/vaultmigration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A failed open marks the test as failed but returns from this helper only; the calling test goes
// on. The bytes reach the disk when file is destroyed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The marker text for an unreadable file keeps a missing file apart from an empty one in
// comparisons.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Flattens a store into a map with full keys such as vault/lastPath, so two stores can be compared
// in one step.
QVariantMap contents(QSettings &settings)
{
    QVariantMap map;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        map.insert(key, settings.value(key));
    return map;
}

} // namespace

class TestVaultMigration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Default QSettings objects and AppLocalDataLocation are derived from these two names, so they
    // must be set before any test uses them.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
    }

    // Assigning the new directory deletes the previous one with its files, so each data row starts
    // empty.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    void keys_data()
    {
        QTest::addColumn<QVariantMap>("source");
        QTest::addColumn<QVariantMap>("target");
        QTest::addColumn<QVariantMap>("expected");

        // The last four entries must stay behind. Two of them differ from a carried key prefix in
        // case alone, which pins that the match is case sensitive. The byte arrays carry a length
        // because one of them starts with a zero byte.
        const QVariantMap kovra{
            {u"vault/lastPath"_s, u"/home/ana/vieja.kovault"_s},
            {u"vaultHello/1234/key"_s, u"k"_s},
            {u"vaultHello/1234/nonce"_s, QByteArray("\x01\x02", 2)},
            {u"ZafrelaSync/server"_s, u"https://relay.example"_s},
            {u"ZafrelaSync/token"_s, QByteArray("\x00\xff", 2)},
            {u"darkTheme"_s, true},
            {u"vault/other"_s, u"x"_s},
            {u"zafrelasync/server"_s, u"lower case"_s},
            {u"VaultHello/1/key"_s, u"capital"_s},
        };
        QVariantMap carried = kovra;
        carried.remove(u"darkTheme"_s);
        carried.remove(u"vault/other"_s);
        carried.remove(u"zafrelasync/server"_s);
        carried.remove(u"VaultHello/1/key"_s);
        // The run adds its flag to whatever it copied.
        carried.insert(u"migration/kovra"_s, true);
        QTest::addRow("fresh target takes the selected keys only") << kovra << QVariantMap() << carried;

        QVariantMap own{{u"vault/lastPath"_s, u"/home/ana/nueva.kovault"_s},
                        {u"ZafrelaSync/token"_s, QByteArray("mine")},
                        {u"darkTheme"_s, false}};
        QVariantMap merged = carried;
        // Inserting own last lets its values win: lastPath stays nueva.kovault and the token stays
        // "mine", while the server address still comes from the source.
        merged.insert(own);
        QTest::addRow("existing values are never overwritten") << kovra << own << merged;

        QVariantMap flagged = own;
        flagged.insert(u"migration/kovra"_s, true);
        QTest::addRow("empty source still sets the flag") << QVariantMap() << own << flagged;
        // Serves as target and as expected result, so the full source must not change a single
        // key.
        QVariantMap done = own;
        done.insert(u"migration/kovra"_s, true);
        QTest::addRow("nothing happens once the flag is set") << kovra << done << done;
    }

    void keys()
    {
        QFETCH(QVariantMap, source);
        QFETCH(QVariantMap, target);
        QFETCH(QVariantMap, expected);
        QSettings from(dir->filePath(u"kovra.ini"_s), QSettings::IniFormat);
        QSettings to(dir->filePath(u"zafrela.ini"_s), QSettings::IniFormat);
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            from.setValue(it.key(), it.value());
        for (auto it = target.cbegin(); it != target.cend(); ++it)
            to.setValue(it.key(), it.value());

        // Neither folder exists, so the keys alone are at work here.
        VaultMigration::run(from, to, dir->filePath(u"none"_s), dir->filePath(u"sync"_s));
        QCOMPARE(contents(to), expected);
        // A missing source folder must not leave an empty target folder behind.
        QVERIFY(!QFileInfo::exists(dir->filePath(u"sync"_s)));
    }

    void syncFiles()
    {
        const QString from = dir->filePath(u"Kovra/Kovra/ZafrelaSync"_s);
        const QString to = dir->filePath(u"Brandolix/Zafrela/ZafrelaSync"_s);
        // A folder whose name ends in .json. With the link and the text file below it shows that
        // only regular files with that ending are copied.
        QVERIFY(QDir().mkpath(from + "/nested.json"_L1));
        writeFile(from + "/state.json"_L1, "old state");
        writeFile(from + "/base.json"_L1, "old base");
        writeFile(from + "/notes.txt"_L1, "not sync");
        QVERIFY(QFile::link(from + "/state.json"_L1, from + "/link.json"_L1));
        QVERIFY(QDir().mkpath(to));
        // base.json exists on both sides, and the target's version has to survive.
        writeFile(to + "/base.json"_L1, "new base");

        QSettings source(dir->filePath(u"kovra.ini"_s), QSettings::IniFormat);
        QSettings target(dir->filePath(u"zafrela.ini"_s), QSettings::IniFormat);
        VaultMigration::run(source, target, from, to);

        QCOMPARE(readFile(to + "/state.json"_L1), QByteArray("old state"));
        QCOMPARE(readFile(to + "/base.json"_L1), QByteArray("new base"));
        QVERIFY(!QFileInfo::exists(to + "/notes.txt"_L1));
        QVERIFY(!QFileInfo::exists(to + "/nested.json"_L1));
        QVERIFY(!QFileInfo::exists(to + "/link.json"_L1));
        QVERIFY(target.value(u"migration/kovra"_s).toBool());
    }

    void missingParentsOfTheTargetAreCreated()
    {
        const QString from = dir->filePath(u"src"_s);
        QVERIFY(QDir().mkpath(from));
        writeFile(from + "/a.json"_L1, "a");
        // None of the three levels exists yet, so the run has to create the parents as well.
        const QString to = dir->filePath(u"deep/er/ZafrelaSync"_s);
        QSettings source(dir->filePath(u"kovra.ini"_s), QSettings::IniFormat);
        QSettings target(dir->filePath(u"zafrela.ini"_s), QSettings::IniFormat);
        VaultMigration::run(source, target, from, to);
        QCOMPARE(readFile(to + "/a.json"_L1), QByteArray("a"));
    }

    // The real stores: native settings of the earlier product, the standard
    // data folders of this test's own HOME.
    void runsOnceForReal()
    {
        const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // The data folder has to lie below the home folder, unless XDG_DATA_HOME places it
        // elsewhere.
        QVERIFY(dataHome.startsWith(QDir::homePath()) || qEnvironmentVariableIsSet("XDG_DATA_HOME"));
        const QString from = dataHome + "/Kovra/Kovra/ZafrelaSync"_L1;
        const QString to = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/ZafrelaSync"_L1;
        QVERIFY(QDir().mkpath(from));
        writeFile(from + "/pairing.json"_L1, "p");
        {
            // Kept in a block of its own: the destructor writes the values out before the
            // migration reads the store.
            QSettings kovra(QSettings::NativeFormat, QSettings::UserScope, u"Kovra"_s, u"Kovra"_s);
            kovra.setValue(u"vault/lastPath"_s, u"/home/ana/a.kovault"_s);
            kovra.setValue(u"ZafrelaSync/vaultId"_s, u"id"_s);
        }

        VaultMigration::run();
        QSettings own;
        QCOMPARE(own.value(u"vault/lastPath"_s).toString(), u"/home/ana/a.kovault"_s);
        QCOMPARE(own.value(u"ZafrelaSync/vaultId"_s).toString(), u"id"_s);
        QVERIFY(own.value(u"migration/kovra"_s).toBool());
        QCOMPARE(readFile(to + "/pairing.json"_L1), QByteArray("p"));

        // Deleted copies do not come back.
        own.remove(u"vault/lastPath"_s);
        // Writes the removal out, so the second run starts from a store without the key.
        own.sync();
        QFile::remove(to + "/pairing.json"_L1);
        // The source still holds both the key and the file; the flag from the first run is what
        // keeps them from being copied again.
        VaultMigration::run();
        QSettings again;
        QVERIFY(!again.contains(u"vault/lastPath"_s));
        QVERIFY(!QFileInfo::exists(to + "/pairing.json"_L1));
    }

    // The program's data folder and its sync state folder are the user's
    // alone, whatever the umask, and folders left open by earlier runs are
    // closed again.
    void dataFoldersArePrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addRow("created by the migration") << false;
        QTest::addRow("left open before") << true;
    }

    void dataFoldersArePrivate()
    {
        QFETCH(bool, existing);
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        const QString sync = data + "/ZafrelaSync"_L1;
        // Earlier tests leave folders and the flag in the same real locations; without this the
        // first row would find its migration already done.
        QDir(data).removeRecursively();
        QSettings().clear();
        const QString from
            = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kovra/Kovra/ZafrelaSync"_L1;
        QVERIFY(QDir().mkpath(from));
        writeFile(from + "/state.json"_L1, "s");
        // Under 022 an ordinary mkpath gives 0777 minus 022 = 0755, so a result of 0700 cannot
        // come from the mask. The variable hides the function's name, hence the leading colons.
        const mode_t umask = ::umask(022);
        if (existing) {
            QVERIFY(QDir().mkpath(sync));
            // With the flag set no copying takes place, yet the folders still have to be closed.
            QSettings().setValue(u"migration/kovra"_s, true);
        }
        VaultMigration::run();
        ::umask(umask);
        for (const QString &folder : {data, sync}) {
            struct stat info
            {
            };
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
            // Keeps the nine permission bits: everything for the owner, nothing for group and
            // others.
            QCOMPARE(info.st_mode & 0777, 0700u);
        }
        // Shows which path was taken: the file was copied in the first row and left out in the
        // second.
        QCOMPARE(readFile(sync + "/state.json"_L1), existing ? QByteArray("<missing>") : QByteArray("s"));
    }

    void privateFolderLeavesWhatIsNotAFolderAlone()
    {
        const QString file = dir->filePath(u"file"_s);
        writeFile(file, "x");
        QVERIFY(!VaultMigration::privateFolder(file));
        QVERIFY(QFileInfo(file).isFile());
        // A link is refused even though it leads to a real folder.
        const QString link = dir->filePath(u"link"_s);
        QVERIFY(QDir().mkpath(dir->filePath(u"open"_s)));
        QVERIFY(QFile::link(dir->filePath(u"open"_s), link));
        QVERIFY(!VaultMigration::privateFolder(link));
        // Two missing levels: the call creates the parent too and reports success.
        QVERIFY(VaultMigration::privateFolder(dir->filePath(u"new/inner"_s)));
        // In QFile's flags 0x0070 covers the group and 0x0007 everyone else; both must be empty.
        QCOMPARE(QFileInfo(dir->filePath(u"new/inner"_s)).permissions() & 0x0077, QFile::Permissions());
    }

private:
    // Holds the files of the current test and is replaced by init().
    std::unique_ptr<QTemporaryDir> dir;
};

QTEST_GUILESS_MAIN(TestVaultMigration)
#include "tst_vaultmigration.moc"
