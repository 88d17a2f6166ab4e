/*
 * Checks that a sync that goes wrong loses nothing. Relays that misbehave on request, or present
 * the wrong certificate, interrupt a cycle that had something to upload, and the editor, the
 * records and the base file must come out as they went in. The other tests spoil the base, the
 * state both sides last agreed on, or empty the server, and expect the entries of both sides to
 * survive. A Side is the client with its records and a Relay the server, and the cases follow one
 * pattern: seal, connect, run a cycle, compare.
 */
#include "syncfixture.h"

#include <QCoreApplication>
#include <QSaveFile>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

const QString Pending = u"Sincronización pendiente: "_s;
// Built from Pending, which must stay defined above it: constants like these are initialised in
// the order in which they stand in the file.
const QString Invalid = Pending + u"respuesta no válida del servidor"_s;
const QString Timeout = Pending + u"tiempo de espera agotado"_s;

const QString IdA = u"1a6f0c56-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;
const QString IdB = u"2b7a1d67-1e4f-4b66-8e1c-7b4a3c2d0f12"_s;
const QString IdC = u"3c8b2e78-2f50-4c77-9f2d-8c5b4d3e1a23"_s;

// Replaces the whole file, so a shorter text leaves no tail of the old one. A file that cannot be
// opened is passed over in silence.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace

class TestSyncFaults : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir certificates;
    // Made in initTestCase and not with the test object, so that it comes after the application
    // names are set; it then lasts for the whole run.
    std::unique_ptr<EngineCounter> engine;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
        engine = std::make_unique<EngineCounter>();
    }

    // Each fault ends the cycle with its text and leaves the editor, its
    // records and the sync state as they were.
    void faults_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("status"); // a trailing "*" matches any rest
        QTest::addRow("garbage reply") << u"garbage"_s << u"localhost"_s << Invalid;
        QTest::addRow("garbage reply to the upload") << u"garbage-put"_s << u"localhost"_s << Invalid;
        // The empty status is a rule of its own: this cycle has to end without reporting a status
        // at all, which is not the same as "any text".
        QTest::addRow("body over 4 MiB") << u"huge"_s << u"localhost"_s << QString();
        QTest::addRow("redirect") << u"redirect"_s << u"localhost"_s << Pending + u"HTTP 302"_s;
        // Bytes that keep trickling in can hold off a limit on idle time, so a second limit on the
        // whole request is needed; the silent relay is the plainer case.
        QTest::addRow("trickling past the limit") << u"trickle"_s << u"localhost"_s << Timeout;
        QTest::addRow("silent past the limit") << u"silent"_s << u"localhost"_s << Timeout;
        QTest::addRow("killed during the upload") << u"stall-put"_s << u"localhost"_s << Pending + u"*"_s;
        QTest::addRow("certificate of another host") << u"normal"_s << u"wrong"_s << Pending + u"*"_s;
        QTest::addRow("certificate nobody vouches for") << u"normal"_s << u"selfsigned"_s << Pending + u"*"_s;
        QTest::addRow("wrong pairing code") << u"wrong-code"_s << u"localhost"_s << Pending + u"*"_s;
    }

    void faults()
    {
        QFETCH(QString, mode);
        QFETCH(QString, certificate);
        QFETCH(QString, status);

        // A first good cycle leaves an agreed base behind, so that the comparison at the end has
        // something to protect.
        Relay good(certificates.path());
        QVERIFY(good.running());
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s), record(IdB, u"Banco"_s)}));
        pc.connect(good.address());
        QVERIFY(pc.cycle());
        QJsonArray edited = pc.entries;
        edited.append(record(IdC, u"Foro"_s));
        QVERIFY(pc.seal(edited)); // so that the cycle would upload

        std::unique_ptr<Relay> other;
        // Points at whichever relay the faulty cycle will talk to. The owner, "other", is declared
        // outside the block below so that the second relay outlives it.
        Relay *relay = &good;
        if (certificate != "localhost"_L1) {
            other = std::make_unique<Relay>(certificates.path(), certificate);
            QVERIFY(other->running());
            relay = other.get();
            pc.connect(relay->address());
        }
        // This mode is not the relay's: the relay behaves and the client is given a code with its
        // first character changed.
        if (mode == "wrong-code"_L1)
            pc.connect(relay->address(), QString(Token).replace(0, 1, u'x'));
        else
            relay->setMode(mode);
        // Short limits let the timeout rows finish in about two seconds, well within the 30
        // seconds allowed for the cycle further down.
        pc.client->limits.transferTimeoutMs = 700;
        pc.client->limits.requestDeadlineMs = 2000;

        // The snapshots and the clearing of old events come right before the sync, so that what is
        // compared and counted later belongs to the faulty cycle alone.
        const QJsonObject held = pc.content();
        const QByteArray base = pc.baseBytes();
        const QJsonObject server = relay->state();
        pc.statuses.clear();
        relay->clearEvents();
        // Started directly and not through cycle(), because the upload row has to act while the
        // sync is still running.
        pc.client->sync();
        QVERIFY(pc.client->isBusy());
        if (mode == "stall-put"_L1) {
            // The relay may be killed only once it reports the stalled upload; earlier, the test
            // would meet a refused connection instead of one cut off midway.
            QVERIFY(relay->waitEvent(u"put-stalled"_s));
            relay->kill();
        }
        QVERIFY(QTest::qWaitFor([&] { return !pc.client->isBusy(); }, 30000));

        if (status.isEmpty()) {
            QVERIFY2(pc.statuses.isEmpty(), qPrintable(pc.statuses.join(u'|')));
        } else {
            // Exactly one status: a fault is reported once, neither repeated nor followed by a
            // success.
            QCOMPARE(pc.statuses.size(), 1);
            if (status.endsWith(u'*'))
                QVERIFY2(pc.lastStatus().startsWith(status.chopped(1)), qPrintable(pc.lastStatus()));
            else
                QCOMPARE(pc.lastStatus(), status);
        }
        QCOMPARE(pc.content(), held);
        QCOMPARE(pc.entries, edited);
        // An unchanged base lets the next cycle compare against the same agreed state, as if this
        // one had not run.
        QCOMPARE(pc.baseBytes(), base);
        // A killed relay has nothing left to ask. For the others, the request list shows that a
        // redirect was not followed.
        if (relay->running()) {
            QVERIFY(!relay->requests().contains(u"GET /v1/elsewhere"_s));
            // When the reply to an upload is garbage, the client cannot tell whether the upload
            // was stored, so the version is left open for that mode.
            if (mode != "garbage-put"_L1)
                QCOMPARE(relay->state().value("version"_L1), server.value("version"_L1));
        }
    }

    // A base that cannot be read back counts as none: both sides' entries
    // survive (the phone's deletion of B is not taken for one).
    void damagedBase_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addRow("empty file") << u"empty"_s;
        QTest::addRow("half written") << u"half"_s;
        QTest::addRow("not JSON") << u"garbage"_s;
        QTest::addRow("a JSON array") << u"array"_s;
        QTest::addRow("altered envelope") << u"envelope"_s;
        QTest::addRow("no document") << u"nodocument"_s;
    }

    void damagedBase()
    {
        QFETCH(QString, damage);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s), record(IdB, u"Banco"_s)}));
        pc.connect(relay.address());
        Side phone;
        phone.vaultId = pc.vaultId;
        // The phone lacks B and has C. Against an intact base holding A and B, the missing B would
        // read as a deletion; without a base it is merely an entry the phone does not have.
        QVERIFY(phone.seal({record(IdA, u"Correo"_s), record(IdC, u"Foro"_s)}));
        relay.store(5, phone.content());

        // What an intact base would look like, one version behind the 5 on the relay. Two of the
        // damaged forms are derived from it or from its parts.
        const QByteArray good = VaultJson::compact({{"version"_L1, 4}, {"document"_L1, pc.content()}});
        QByteArray bytes;
        if (damage == "half"_L1) {
            bytes = good.left(good.size() / 2);
        } else if (damage == "garbage"_L1) {
            // The length is given because the text starts with a zero byte, where a plain C string
            // would end: two control bytes and seven letters make 9.
            bytes = QByteArray("\x00\x01garbage", 9);
        } else if (damage == "array"_L1) {
            bytes = "[1,2]";
        } else if (damage == "envelope"_L1) {
            QJsonObject container = pc.content();
            QJsonObject envelope = container.value("envelope"_L1).toObject();
            QString ciphertext = envelope.value("ciphertext"_L1).toString();
            QVERIFY(ciphertext.size() > 20);
            // Swaps one character for a different letter, so the text is sure to change while its
            // length and the JSON around it stay good. This damage has to be noticed when the
            // envelope is opened, not when the file is parsed.
            ciphertext[10] = ciphertext.at(10) == u'A' ? u'B' : u'A';
            envelope.insert("ciphertext"_L1, ciphertext);
            container.insert("envelope"_L1, envelope);
            bytes = VaultJson::compact({{"version"_L1, 4}, {"document"_L1, container}});
        } else if (damage == "nodocument"_L1) {
            bytes = "{\"version\":4}";
        }
        // Written after both sides are set up and before the first cycle, which then finds the
        // damaged file in the place of its base.
        writeFile(pc.client->basePath(), bytes);

        QVERIFY(pc.cycle());
        // The relay stood at 5 and the merged upload makes 6.
        QCOMPARE(pc.lastStatus(), u"Móvil y ordenador sincronizados · versión 6"_s);
        QCOMPARE(idsOf(pc.entries), (QStringList{IdA, IdB, IdC}));
        // Both sides end up with the same document, so nothing is left to merge.
        QCOMPARE(relay.state().value("document"_L1).toObject(), pc.content());
    }

    // An empty server agreed on nothing: the entries of the base are not
    // taken for deleted there. Emptied back to version 0 it is older than
    // what this computer agreed with, and refused.
    void emptiedServerKeepsEntries_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("status");
        // The first cycle agrees on version 1. An empty server at 0 is behind that and refused; at
        // 2 it is ahead, so the computer uploads its entries again and the version becomes 3.
        QTest::addRow("back to version 0") << 0 << u"El servidor devolvió una versión anterior; no se aplica."_s;
        QTest::addRow("at a later version") << 2 << u"Móvil y ordenador sincronizados · versión 3"_s;
    }

    void emptiedServerKeepsEntries()
    {
        QFETCH(int, version);
        QFETCH(QString, status);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s), record(IdB, u"Banco"_s)}));
        pc.connect(relay.address());
        QVERIFY(pc.cycle());
        relay.store(version, {});
        QVERIFY(pc.cycle());
        QCOMPARE(pc.lastStatus(), status);
        QCOMPARE(idsOf(pc.entries), (QStringList{IdA, IdB}));
        // One upload comes from the first cycle. The refused row must add none, the other row adds
        // a second.
        QCOMPARE(relay.requests().filter(u"PUT"_s).size(), version == 0 ? 1 : 2);
    }
};

QTEST_GUILESS_MAIN(TestSyncFaults)
#include "tst_syncfaults.moc"
