/*
 * Checks the permission bits of the files and folders left by settings, the pairing key, vault
 * writes and sync. initTestCase() fixes the umask, the identity and one home for the whole
 * process, then init() clears that home so that each row really is a first write. A row carries a
 * function that writes and the modes expected afterwards, and firstWrite() runs the one and
 * compares the other. earlierRunsClosed() covers files that already exist with wider modes.
 */
#include "app/vaultmigration.h"
#include "storage/vaultfile.h"
#include "storage/vaultsettings.h"
#include "sync/vaultmobile.h"

#include "sync/syncfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

using Paths = QList<QPair<QString, int>>;

// Gives the mode of the entry itself, without following a link, or -1 when it is missing. No
// expected mode is -1, so a comparison also proves that the path exists.
int modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

// Every file and folder the program makes is the user's alone from its
// first write, whatever umask the session gave.
class TestPrivateFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(VaultSettings::Organization);
        QCoreApplication::setApplicationName(VaultSettings::Application);
        // The usual session umask, then what the program's start-up does.
        ::umask(022);
        VaultSettings::ownerOnlyFiles();
        // Qt finds the settings folder once per process: one home for all.
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(u"config"_s)));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(u"data"_s)));
        QVERIFY(certificates.isValid());
        QVERIFY(SyncFixture::makeCertificates(certificates.path()));
    }

    void init()
    {
        for (const QString &folder : {u"config"_s, u"data"_s, u"docs"_s})
            QVERIFY(QDir(home.filePath(folder)).removeRecursively());
    }

    void firstWrite_data()
    {
        // The function is stored here and called only in firstWrite(), after init() has cleared
        // the folders. A failed check inside it returns from the function alone, and the mode
        // checks still run.
        QTest::addColumn<std::function<void(const QString &)>>("write");
        QTest::addColumn<Paths>("expected");

        const QString config = u"config/Brandolix"_s;
        const QString data = u"data/Brandolix/Zafrela"_s;
        QTest::addRow("settings") << std::function<void(const QString &)>([](const QString &) {
            VaultSettings::Store store;
            store.setValue(VaultSettings::LastPath, u"/home/ana/caja.kovault"_s);
            store.setValue(VaultSettings::HelloGroup + "1234/envelope"_L1, QByteArray("sobre"));
            // status() can report a failed write only once sync() has gone to disk.
            store.sync();
            QCOMPARE(store.status(), QSettings::NoError);
        }) << Paths{{config, 0700}, {config + u"/Zafrela.conf"_s, 0600}};

        QTest::addRow("pairing key") << std::function<void(const QString &)>([](const QString &) {
            QVERIFY(!VaultMobile::protect(SyncFixture::Token).isEmpty());
        }) << Paths{{data, 0700}, {data + u"/pairing.key"_s, 0600}};

        QTest::addRow("vault file") << std::function<void(const QString &root)>([](const QString &root) {
            // The test makes this folder itself, so only the file's mode is expected below.
            QVERIFY(QDir().mkpath(root + u"/docs"_s));
            QString error;
            const QJsonObject container{{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                                        {"vaultId"_L1, VaultDocument::newId()},
                                        {"envelope"_L1, QJsonObject{{"format"_L1, "kovra-encrypted-1"_L1}}}};
            QVERIFY2(VaultFile::write(root + u"/docs/caja.kovault"_s, container, error), qPrintable(error));
        }) << Paths{{u"docs/caja.kovault"_s, 0600}};

        QTest::addRow("sync state") << std::function<void(const QString &root)>([this](const QString &root) {
            SyncFixture::Relay relay(certificates.path());
            QVERIFY(relay.running());
            SyncFixture::Side side;
            QVERIFY(side.seal({SyncFixture::record(VaultDocument::newId(), u"Banco"_s)}));
            side.connect(relay.address());
            side.client->stateFolder = root + u"/data/Brandolix/Zafrela"_s;
            QVERIFY(side.cycle());
            QVERIFY2(!side.baseBytes().isEmpty(), qPrintable(side.lastStatus()));
            const QString state = side.client->basePath();
            // The state file's name is known only through the client, so its mode is checked here
            // and not in the expected list.
            QCOMPARE(modeOf(state), 0600);
            QCOMPARE(modeOf(QFileInfo(state).path()), 0700);
        }) << Paths{{data, 0700}, {data + u"/ZafrelaSync"_s, 0700}};
    }

    void firstWrite()
    {
        QFETCH(std::function<void(const QString &)>, write);
        QFETCH(Paths, expected);
        write(home.path());
        // Octal text keeps a failure readable: 0600 would otherwise print as 384.
        for (const auto &[path, mode] : expected)
            QCOMPARE(QString::number(modeOf(home.filePath(path)), 8), QString::number(mode, 8));
    }

    // What earlier runs under the usual umask left is closed at start-up,
    // and later writes keep it closed.
    void earlierRunsClosed()
    {
        const QString folder = home.filePath(u"config/Brandolix"_s);
        {
            // The store has to be gone before the modes are changed, so that its file is on disk
            // and no later write comes from it.
            VaultSettings::Store store;
            store.setValue(VaultSettings::LastPath, u"/home/ana/caja.kovault"_s);
        }
        // Qt's flags hold one hex digit each for owner, user, group and others: 0x7755 gives mode
        // 0755, and 0x6644 below gives 0644.
        QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7755)));
        const QString file = folder + u"/Zafrela.conf"_s;
        QVERIFY(QFile::setPermissions(file, QFile::Permissions(0x6644)));
        QCOMPARE(modeOf(file), 0644);
        VaultMigration::run();
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(file), 0600);
        {
            VaultSettings::Store store;
            store.setValue(VaultSettings::DarkTheme, true);
        }
        // Saving again may replace the file, so its mode is checked a second time.
        QCOMPARE(modeOf(file), 0600);
    }

private:
    QTemporaryDir certificates;
    QTemporaryDir home;
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
