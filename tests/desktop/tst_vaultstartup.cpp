/*
 * Checks that VaultStartup switches start at login on and off, and that it reports failure without
 * changing anything. Results are read back from two places: the text of the autostart entry and
 * the StartupDisabled setting. Both are wiped before each test row, so a row starts with neither
 * present and can tell an untouched setting from a written one.
 */
#include "desktop/vaultstartup.h"
#include "platform/platformtexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

using namespace Qt::StringLiterals;

// Start at login through the XDG autostart entry (the test's own config folder).
class TestVaultStartup : public QObject
{
    Q_OBJECT

    QString m_autostart;
    QString m_entry;

    // Gives an empty string when the entry cannot be opened, so searches for expected text simply
    // fail.
    QString entryText() const
    {
        QFile file(m_entry);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Creates the folder first, because init has removed it. An empty `exec` still writes the key,
    // as a bare "Exec=" line.
    void writeEntry(const QString &exec)
    {
        QDir().mkpath(m_autostart);
        QFile file(m_entry);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Desktop Entry]\nType=Application\nName=Zafrela\nExec=" + exec.toUtf8() + "\n");
    }

    // The variant is invalid while the key is absent, which differs from a stored 0 or 1.
    static QVariant startupDisabled()
    {
        QSettings settings;
        return settings.value(u"StartupDisabled"_s);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A default-constructed QSettings finds its file through these two names, so they are set
        // before init first clears it.
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        m_autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart"_L1;
        m_entry = m_autostart + "/zafrela.desktop"_L1;
        QVERIFY(m_autostart.startsWith(u'/'));
    }

    void init()
    {
        QFile::remove(m_entry);
        // A failure row leaves a file where the folder belongs, or a folder where the entry
        // belongs. This call clears a folder with all it holds; the remove after it takes the
        // file.
        QDir(m_autostart).removeRecursively();
        QFile::remove(m_autostart);
        QSettings().clear();
    }

    void expectedCommandQuotesTheProgram()
    {
        // The quotes keep a path with spaces together as one argument: /opt/my app/zafrela becomes
        // "/opt/my app/zafrela" --vault-background.
        QCOMPARE(VaultStartup::expectedCommand(),
                 u"\""_s + QCoreApplication::applicationFilePath() + "\" --vault-background"_L1);
    }

    void checkingWritesUncheckingRemoves()
    {
        QString error;
        QVERIFY(!VaultStartup::enabled());
        QVERIFY(VaultStartup::setEnabled(true, error));
        QVERIFY(VaultStartup::enabled());
        // The line breaks on both sides make this match a whole line, so extra arguments after the
        // command would fail.
        QVERIFY(entryText().contains("\nExec="_L1 + VaultStartup::expectedCommand() + u'\n'));
        QVERIFY(entryText().startsWith("[Desktop Entry]\n"_L1));
        // toInt gives 0 for an absent key as well, so enabling may either store 0 or drop the key.
        QCOMPARE(startupDisabled().toInt(), 0);

        QVERIFY(VaultStartup::setEnabled(false, error));
        QVERIFY(!QFile::exists(m_entry));
        QVERIFY(!VaultStartup::enabled());
        QCOMPARE(startupDisabled().toInt(), 1);
        QVERIFY(error.isEmpty());
    }

    // The expected command is built at run time because it contains the path of this test program.
    // Letter case may differ, but another path or a missing switch counts as not enabled.
    void entryIsReadAsTheSessionReadsIt_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<bool>("enabled");
        const QString expected = VaultStartup::expectedCommand();
        QTest::addRow("exact") << expected << true;
        QTest::addRow("other letter case") << expected.toUpper() << true;
        QTest::addRow("a moved copy") << u"\"/opt/old/zafrela\" --vault-background"_s << false;
        QTest::addRow("without the switch") << u"\""_s + QCoreApplication::applicationFilePath() + u'"' << false;
        QTest::addRow("empty") << QString() << false;
    }

    void entryIsReadAsTheSessionReadsIt()
    {
        QFETCH(QString, exec);
        QFETCH(bool, enabled);
        writeEntry(exec);
        QCOMPARE(VaultStartup::enabled(), enabled);
    }

    void checkingRewritesAMovedCopysEntry()
    {
        writeEntry(u"\"/opt/old/zafrela\" --vault-background"_s);
        QVERIFY(!VaultStartup::enabled());
        QString error;
        QVERIFY(VaultStartup::setEnabled(true, error));
        // Comes before the text check because a missing entry reads as empty text, which would not
        // contain the old path either.
        QVERIFY(VaultStartup::enabled());
        QVERIFY(!entryText().contains("/opt/old"_L1));
    }

    // The folder cannot take the entry: a file stands where the folder
    // belongs, or a folder where the entry belongs (both hold also for root).
    void unwritableFolderFailsAndKeepsTheState_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addRow("checking") << true;
        QTest::addRow("unchecking") << false;
    }

    void unwritableFolderFailsAndKeepsTheState()
    {
        QFETCH(bool, on);
        if (on) {
            QFile blocker(m_autostart);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            // The inner folder keeps the entry's path from being empty, so neither a file removal
            // nor a plain rmdir can clear it.
            QVERIFY(QDir().mkpath(m_entry + "/inside"_L1));
        }
        QString error;
        QVERIFY(!VaultStartup::setEnabled(on, error));
        QCOMPARE(error, QString::fromUtf8(VaultTexts::texts().startupFailed));
        QCOMPARE(error, u"No se pudo cambiar el inicio de Zafrela al iniciar sesión."_s);
        QVERIFY(!VaultStartup::enabled());
        // init cleared the settings, so a valid value here would mean that the failed call had
        // still recorded a choice.
        QVERIFY(!startupDisabled().isValid());
        QDir(m_entry).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TestVaultStartup)
#include "tst_vaultstartup.moc"
