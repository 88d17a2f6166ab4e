/*
 * Checks the reading of process data, first on made-up stat lines and then on live processes.
 * parseStat() feeds fixed lines to the parser; liveProcesses() compares the answers for the test
 * itself and for a child with those of getpid(), getppid() and Qt.
 */
#include "app/processinfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <algorithm>

#include <unistd.h>

using namespace Qt::StringLiterals;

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
        // With the nine fields before it, this puts 987654 in field 22, the start time in
        // /proc/PID/stat.
        const QByteArray tail = " 0 0 0 0 0 0 0 0 20 0 1 0 987654 12345 67 18446744073709551615\n";
        QTest::addRow("plain") << "42 (python3) S 7 42 42 0 -1 4194304" + tail << true << 7LL << 987654ULL;
        // The name is a) b (c, so it ends at the last closing parenthesis; stopping at the first
        // would take b as the state and (c) as the parent.
        QTest::addRow("name with spaces and parentheses")
            << "42 (a) b (c) R 9 42 42 0 -1 4194304" + tail << true << 9LL << 987654ULL;
        // The start time is valid here, yet 0 is expected: a failed parse must not leave half a
        // result.
        QTest::addRow("parent not a number") << "42 (python3) S 7x 42 42 0 -1 4194304" + tail << false << 0LL << 0ULL;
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
        QCOMPARE(qlonglong(stat.parent), parent);
        QCOMPARE(qulonglong(stat.startTime), start);
    }

    // This process and a child of it, against what the system says otherwise.
    void liveProcesses()
    {
        VaultProcessInfo::Stat self;
        QVERIFY(VaultProcessInfo::stat(getpid(), self));
        QCOMPARE(self.id, std::uint64_t(getpid()));
        QCOMPARE(self.parent, std::uint64_t(getppid()));
        QVERIFY(self.startTime > 0);
        QCOMPARE(QString::fromStdString(VaultProcessInfo::image(getpid())),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());

        QProcess child;
        child.start(u"/bin/sleep"_s, {u"5"_s});
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        const auto children = VaultProcessInfo::children(getpid());
        QVERIFY(std::find(children.begin(), children.end(), pid) != children.end());
        // /bin/sleep may be a link, and the image is the file that really runs.
        QCOMPARE(QString::fromStdString(VaultProcessInfo::image(pid)), QFileInfo(u"/bin/sleep"_s).canonicalFilePath());
        child.kill();
        // Waiting also reaps the child; until then a killed process still has its stat entry.
        child.waitForFinished();

        VaultProcessInfo::Stat gone;
        QVERIFY(!VaultProcessInfo::stat(pid, gone));
        QVERIFY(VaultProcessInfo::image(pid).empty());
    }
};

QTEST_GUILESS_MAIN(TestProcessInfo)
#include "tst_processinfo.moc"
