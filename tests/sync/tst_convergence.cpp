#include "syncfixture.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSet>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

const QString UpToDate = u"Móvil y ordenador al día · versión "_s;

// Random edits on one side. Every edit writes a fresh marker into
// "password"; a marker the side itself replaced or deleted is superseded,
// every other one must survive somewhere (in its record or a conflict copy).
class Editing
{
public:
    explicit Editing(quint32 seed) : random(seed) {}

    bool edit(Side &side)
    {
        QJsonArray next = side.entries;
        const int choice = next.isEmpty() ? 0 : int(random.bounded(3));
        const QString marker = u"m%1"_s.arg(++count);
        if (choice == 0) {
            next.append(record(VaultDocument::newId(), u"Nueva %1"_s.arg(count), marker));
            created.append(marker);
        } else {
            const int at = int(random.bounded(int(next.size())));
            QJsonObject entry = next.at(at).toObject();
            superseded.insert(entry.value("password"_L1).toString());
            if (choice == 1) {
                entry.insert("password"_L1, marker);
                entry.insert("notes"_L1, u"cambio %1"_s.arg(count));
                next.replace(at, entry);
                created.append(marker);
            } else {
                next.removeAt(at);
            }
        }
        return side.seal(next);
    }

    QStringList lost(const QJsonArray &entries) const
    {
        QSet<QString> present;
        for (const QJsonValue &entry : entries)
            present.insert(entry.toObject().value("password"_L1).toString());
        QStringList missing;
        for (const QString &marker : created) {
            if (!superseded.contains(marker) && !present.contains(marker))
                missing << marker;
        }
        return missing;
    }

    QRandomGenerator random;

private:
    int count = 0;
    QStringList created;
    QSet<QString> superseded;
};

bool idle(Side &a, Side &b)
{
    return QTest::qWaitFor([&] { return !a.client->isBusy() && !b.client->isBusy(); }, 60000);
}

} // namespace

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
        for (const quint32 seed : {3u, 11u, 29u, 47u, 83u, 101u, 131u, 173u})
            QTest::addRow("seed %u", seed) << seed;
    }

    void converge()
    {
        QFETCH(quint32, seed);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        Editing editing(seed);
        QRandomGenerator &random = editing.random;

        Side pc;
        QVERIFY(pc.seal({}));
        for (int i = 0; i < 3; ++i)
            QVERIFY(editing.edit(pc));
        pc.connect(relay.address());
        QVERIFY(pc.cycle());
        Side phone;
        phone.vaultId = pc.vaultId;
        phone.envelope = pc.envelope;
        QVERIFY(phone.unlock());
        phone.connect(relay.address());

        for (int step = 0; step < 16; ++step) {
            switch (random.bounded(12)) {
            case 0:
            case 1:
                if (pc.unlocked())
                    QVERIFY(editing.edit(pc));
                break;
            case 2:
            case 3:
                QVERIFY(editing.edit(phone));
                break;
            case 4:
            case 5:
                pc.client->sync();
                break;
            case 6:
            case 7:
                phone.client->sync();
                break;
            case 8:
                relay.command({{"cmd"_L1, "bump"_L1}}); // a third device: the next upload meets 409
                break;
            case 9:
                if (pc.unlocked())
                    pc.lock();
                else
                    QVERIFY(pc.unlock());
                break;
            case 10:
                QVERIFY(idle(pc, phone));
                break;
            default:
                QTest::qWait(int(random.bounded(40)));
            }
        }

        QVERIFY(idle(pc, phone));
        if (!pc.unlocked())
            QVERIFY(pc.unlock());
        bool settled = false;
        for (int round = 0; round < 8 && !settled; ++round) {
            QVERIFY(pc.cycle());
            QVERIFY(phone.cycle());
            settled = pc.lastStatus().startsWith(UpToDate) && phone.lastStatus().startsWith(UpToDate)
                && pc.content() == phone.content();
        }
        QVERIFY2(settled, qPrintable(pc.lastStatus() + u" | "_s + phone.lastStatus()));
        QCOMPARE(pc.entries, phone.entries);
        QCOMPARE(relay.state().value("document"_L1).toObject(), pc.content());
        QVERIFY(VaultMobile::same(VaultMobile::merge(pc.entries, pc.entries, pc.entries), pc.entries));
        const QStringList lost = editing.lost(pc.entries);
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u' ')));
    }
};

QTEST_GUILESS_MAIN(TestConvergence)
#include "tst_convergence.moc"
