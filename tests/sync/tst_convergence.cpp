/*
 * Runs a seeded convergence scenario for each data row through a relay of its own. The shared
 * convergeThrough() helper does the work and gets two callbacks: one bumps the relay, the other
 * reads its stored document back.
 */
#include "syncfixture.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

class TestConvergence : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir certificates;
    std::unique_ptr<EngineCounter> engine;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
    }

    void converge_data()
    {
        QTest::addColumn<quint32>("seed");
        // The row name carries the seed, so a failing scenario can be run again alone.
        for (const quint32 seed : {3u, 11u, 29u, 47u, 83u, 101u, 131u, 173u})
            QTest::addRow("seed %u", seed) << seed;
    }

    void converge()
    {
        QFETCH(quint32, seed);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        convergeThrough(
            seed, relay.address(), Token,
            [&] {
                relay.command({{"cmd"_L1, "bump"_L1}});
            },
            [&] { return relay.state().value("document"_L1).toObject(); });
    }
};

QTEST_GUILESS_MAIN(TestConvergence)
#include "tst_convergence.moc"
