/*
 * Plays two holders of one vault that sync through a relay, with real engine seals, to show that
 * their edits converge. The relay child process takes JSON commands line by line, and its output
 * is sorted into replies and events. A Side keeps one container, seals and opens it through the
 * bridge, and lends its state to a VaultMobile::Client through callbacks, so connect() has to come
 * before cycle(). Editing changes a Side at random and remembers which markers must survive.
 * convergeThrough() joins these parts and compares the final state of both sides and the server.
 */
#pragma once

#include "support/fakeengine.h"
#include "support/testpaths.h"

#include "storage/bridge.h"
#include "storage/vaultjson.h"
#include "sync/vaultmobile.h"
#include "sync/vaultmobileclient.h"
#include "vault/vaultdocument.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

// The sync tests' world: an HTTPS relay in a child process, a test
// authority that only this process trusts, and fake editors standing for
// the computer and the phone.
namespace SyncFixture {

using namespace Qt::StringLiterals;

inline const QString Token = u"Zk3v_9QmT-2pLx8cWb4nR7yH1dF6gJ0sA5eUoViKqMz"_s;
// One password for every side, so that one side can open what another sealed.
inline const QString Master = u"contraseña maestra de prueba"_s;

inline QString relayScript()
{
    return TestSupport::sourceDir() + u"/tests/sync/relay.py"_s;
}

// Certificates made afresh for each run; the authority joins this
// process's default TLS configuration only, and only when trusted.
// Authorities of one process need names of their own.
inline bool makeCertificates(const QString &folder, bool trusted = true,
                             const QString &authority = u"Zafrela test authority"_s)
{
    QProcess maker;
    maker.start(TestSupport::realPython(), {relayScript(), u"certs"_s, folder, authority});
    if (!maker.waitForFinished(30000) || maker.exitCode() != 0)
        return false;
    if (!trusted)
        return true;
    // Starts from the current default, so the authorities already in it stay. Connections take the
    // default when they are set up, so this has to run before a side connects.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(folder + u"/ca.pem"_s));
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

// Owns the relay process. A command waits for the next reply, while events queue apart until
// waitEvent() or clearEvents() takes them, so an announcement never passes for an answer.
class Relay
{
public:
    // `stem` picks the certificate and key in the folder: the default gives localhost.pem and
    // localhost.key.
    Relay(const QString &certificates, const QString &stem = u"localhost"_s)
    {
        process.start(TestSupport::realPython(),
                      {relayScript(), u"serve"_s, certificates + u'/' + stem + u".pem"_s,
                       certificates + u'/' + stem + u".key"_s, Token});
        // waitEvent() leaves this one event in the queue so that its port can be read here. After
        // a timeout the port stays 0 and running() is false.
        if (waitEvent(u"listening"_s))
            port = events.takeFirst().value("port"_L1).toInt();
    }
    ~Relay() { kill(); }

    bool running() const { return port > 0 && process.state() == QProcess::Running; }
    QString address() const { return u"https://localhost:%1"_s.arg(port); }

    QJsonObject command(const QJsonObject &message)
    {
        process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        // Waiting this way keeps the event loop turning, so clients in this process go on working
        // meanwhile. A timeout gives an empty object.
        if (!QTest::qWaitFor(
                [this] {
                    pump();
                    return !replies.isEmpty();
                },
                10000))
            return {};
        return replies.takeFirst();
    }
    QJsonObject state() { return command({{"cmd"_L1, "state"_L1}}); }
    void setMode(const QString &mode) { command({{"cmd"_L1, "mode"_L1}, {"mode"_L1, mode}}); }
    void store(qint64 version, const QJsonObject &document)
    {
        command({{"cmd"_L1, "set"_L1}, {"version"_L1, version}, {"document"_L1, document}});
    }
    QStringList requests() { return QVariant(state().value("requests"_L1).toVariant()).toStringList(); }

    // Drops the announcements so far, so that a wait sees only new ones.
    void clearEvents()
    {
        // Reads what the process has already written first; otherwise those old lines would turn
        // up as new events in the next wait.
        pump();
        events.clear();
    }

    // Waits, with the event loop running, until the relay announces `name`.
    bool waitEvent(const QString &name, int timeoutMs = 15000)
    {
        return QTest::qWaitFor(
            [&] {
                pump();
                for (qsizetype i = 0; i < events.size(); ++i) {
                    if (events.at(i).value("event"_L1).toString() == name) {
                        // Drops the match and all events before it: with a, b, c queued, waiting
                        // for b leaves only c. A test must therefore wait for events in the order
                        // they come.
                        if (name != "listening"_L1)
                            events.remove(0, i + 1);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

    void kill()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

private:
    // Output arrives in arbitrary pieces, so only text up to a line break is parsed. One and a
    // half lines give one object, and the half stays in the buffer until the rest comes.
    void pump()
    {
        buffer += process.readAllStandardOutput();
        for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            (line.contains("reply"_L1) ? replies : events).append(line);
        }
    }

    QProcess process;
    QByteArray buffer;
    QList<QJsonObject> events;
    QList<QJsonObject> replies;
    int port = 0;
};

// Counts engine processes: the interpreter named for the tests notes each
// start, then runs the real engine.
class EngineCounter
{
public:
    // The script notes the start before it hands over to the engine, so a run that fails later
    // still counts. The exec keeps the same process, with its arguments and standard streams.
    EngineCounter()
        : script(TestSupport::writeScript(
            dir.path(), u"counting-python"_s,
            u"echo run >> \"%1/runs\"\nexec \"%2\" \"$@\""_s.arg(dir.path(), TestSupport::realPython())))
        , override(script)
    {
    }
    int runs() const
    {
        // No file means that no engine has started yet, hence 0.
        QFile file(dir.path() + u"/runs"_s);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

private:
    // The order of these fields matters: the folder must exist before the script is written into
    // it, and the script before the override names it. Destruction runs backwards, so the
    // interpreter setting is restored before the folder goes.
    QTemporaryDir dir;
    QString script;
    TestSupport::EngineOverride override;
};

inline QJsonObject record(const QString &id, const QString &title, const QString &password = u"clave"_s)
{
    return {{"id"_L1, id}, {"title"_L1, title}, {"password"_L1, password}};
}

// An entry without an id gives an empty string, so the list matches the entries in length and
// order.
inline QStringList idsOf(const QJsonArray &entries)
{
    QStringList ids;
    for (const QJsonValue &entry : entries)
        ids << entry.toObject().value("id"_L1).toString();
    return ids;
}

// Stands for the vault editor on one side: holds the container and, while
// unlocked, the password and records; takes over containers as the
// editor's acceptContainer does.
struct Side
{
    // Each side starts with an id of its own; to share a vault, copy the id before connect(),
    // which hands it to the client.
    QString vaultId = VaultDocument::newId();
    QJsonObject envelope;
    QString password;
    QJsonArray entries;
    // Counts locks, so that accept() can tell whether one happened during its engine call.
    quint64 generation = 0;
    QStringList statuses;
    QString label;
    int takeovers = 0;
    bool sealing = false;
    // Declared before the client that keeps its state here, so the client is destroyed first.
    std::unique_ptr<QTemporaryDir> folder = std::make_unique<QTemporaryDir>();
    std::unique_ptr<VaultMobile::Client> client;

    QJsonObject content() const
    {
        return {{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                {"vaultId"_L1, vaultId},
                {"envelope"_L1, envelope}};
    }

    // Seals `next` as the whole content of the vault. Envelope, records and password change only
    // after the engine succeeds, so a failure leaves the old state whole. Success also unlocks a
    // locked side.
    bool seal(const QJsonArray &next)
    {
        QJsonObject reply;
        QString error;
        const QJsonObject document{{"model"_L1, QLatin1StringView(VaultDocument::DocumentModel)}, {"entries"_L1, next}};
        // Like the editor, it takes nothing over while its own seal runs.
        sealing = true;
        const bool ok = bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, Master}, {"document"_L1, document}},
                               reply, error);
        sealing = false;
        if (!ok)
            return false;
        envelope = reply.value("envelope"_L1).toObject();
        entries = next;
        password = Master;
        return true;
    }

    bool unlock()
    {
        QJsonObject reply;
        QString error;
        if (!bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, Master}, {"envelope"_L1, envelope}}, reply, error))
            return false;
        entries = reply.value("document"_L1).toObject().value("entries"_L1).toArray();
        password = Master;
        return true;
    }

    // The envelope stays, so unlock() can open it again. The new generation makes an accept()
    // still waiting for the engine drop its result.
    void lock()
    {
        password.clear();
        entries = {};
        ++generation;
        if (client)
            client->forget();
    }

    bool unlocked() const { return !password.isEmpty(); }

    // The editor's acceptContainer.
    bool accept(const QJsonObject &container, QString &error)
    {
        if (container.value("vaultId"_L1) != QJsonValue(vaultId)) {
            error = u"Identidad distinta"_s;
            return false;
        }
        const QJsonObject offered = container.value("envelope"_L1).toObject();
        // Refuses without setting an error, unlike the refusals that have something to tell the
        // user.
        if (sealing)
            return false;
        if (!unlocked()) {
            // A locked side cannot open an envelope to check it. The one it already holds needs no
            // check, so it is accepted without counting a takeover.
            if (offered == envelope)
                return true;
            error = label = u"Desbloquea para validar los cambios del móvil"_s;
            return false;
        }
        QJsonArray opened;
        // Records the client already has for this envelope and password spare an engine run.
        if (!client || !client->known(offered, password, opened)) {
            const quint64 before = generation;
            QJsonObject reply;
            if (!bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, offered}}, reply,
                        error))
                return false;
            // Comparing generations also catches a lock followed by an unlock: 4 before and 5
            // after means the records belong to an earlier session, even if a password is set
            // again.
            if (generation != before || !unlocked()) {
                error.clear();
                return false;
            }
            opened = reply.value("document"_L1).toObject().value("entries"_L1).toArray();
        }
        // Past the last possible refusal, so records and envelope change together or not at all.
        entries = opened;
        envelope = offered;
        ++takeovers;
        return true;
    }

    // `authority`: the relay's own certificate authority (PEM), if any.
    VaultMobile::Client &connect(const QString &server, const QString &code = Token, const QString &authority = {})
    {
        QJsonObject configuration{{"server"_L1, server}, {"token"_L1, code}, {"vaultId"_L1, vaultId}};
        if (!authority.isEmpty())
            configuration.insert("ca"_L1, authority);
        // Replaces any earlier client. The callbacks below hold this Side's address, so it must
        // not be moved while the client lives.
        client = std::make_unique<VaultMobile::Client>(nullptr, vaultId, configuration);
        client->stateFolder = folder->path();
        // Cycles run when a test asks for them, however slow the machine.
        for (QTimer *timer : client->findChildren<QTimer *>()) {
            // The timer is recognised by its interval alone; timers with another interval keep
            // running. A change of that interval in the client has to be repeated here.
            if (timer->interval() == 20000)
                timer->stop();
        }
        client->currentContainer = [this] { return content(); };
        client->masterPassword = [this] { return password; };
        client->acceptContainer
            = [this](const QJsonObject &container, QString &error) { return accept(container, error); };
        client->reportStatus = [this](const QString &text) { statuses << text; };
        client->knownEntries = [this](const QJsonObject &offered, QJsonArray &out) {
            // Records are lent only for the very envelope this side holds, and not while it is
            // locked or sealing.
            if (!unlocked() || sealing || offered != envelope)
                return false;
            out = entries;
            return true;
        };
        return *client;
    }

    // One whole cycle; false when the guards did not let it start.
    bool cycle()
    {
        client->sync();
        if (!client->isBusy())
            return false;
        // True means only that the cycle ended within a minute; how it ended is in lastStatus().
        return QTest::qWaitFor([this] { return !client->isBusy(); }, 60000);
    }

    QString lastStatus() const { return statuses.isEmpty() ? QString() : statuses.last(); }

    QByteArray baseBytes() const
    {
        QFile file(client->basePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Random edits on one side. Every edit writes a fresh marker into
// "password"; a marker the side itself replaced or deleted is superseded,
// every other one must survive somewhere (in its record or a conflict copy).
class Editing
{
public:
    explicit Editing(quint32 seed)
        : random(seed)
    {
    }

    bool edit(Side &side)
    {
        QJsonArray next = side.entries;
        // 0 adds a record, 1 changes one and 2 deletes one; an empty list allows only adding.
        const int choice = next.isEmpty() ? 0 : int(random.bounded(3));
        const QString marker = u"m%1"_s.arg(++count);
        if (choice == 0) {
            next.append(record(VaultDocument::newId(), u"Nueva %1"_s.arg(count), marker));
            created.append(marker);
        } else {
            const int at = int(random.bounded(int(next.size())));
            QJsonObject entry = next.at(at).toObject();
            // The marker being overwritten or deleted is no longer owed. If m1 is replaced by m2,
            // both are in `created` but m1 is also here, so lost() looks for m2 alone.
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

    // Returns the markers still owed but found in no record's password, in the order they were
    // made.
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

    // Public because convergeThrough() draws its steps from it too, so one seed governs both the
    // edits and the steps.
    QRandomGenerator random;

private:
    int count = 0;
    QStringList created;
    QSet<QString> superseded;
};

// Both clients must be idle at the same moment, and both sides must have been connected.
inline bool idle(Side &a, Side &b)
{
    return QTest::qWaitFor([&] { return !a.client->isBusy() && !b.client->isBusy(); }, 60000);
}

// Two sides (computer and phone) make random edits, cycles, locks and
// third-device uploads through the relay at `server`; afterwards both hold
// the same records in the merge's order and no edit is lost.
inline void convergeThrough(quint32 seed, const QString &server, const QString &code,
                            const std::function<void()> &otherDevice,
                            const std::function<QJsonObject()> &serverDocument)
{
    // Compared as a prefix, since the version number follows it.
    const QString upToDate = u"Móvil y ordenador al día · versión "_s;
    Editing editing(seed);
    QRandomGenerator &random = editing.random;

    Side pc;
    // A failed check returns from this function only, so a caller with further steps has to ask
    // QTest::currentTestFailed().
    QVERIFY(pc.seal({}));
    for (int i = 0; i < 3; ++i)
        QVERIFY(editing.edit(pc));
    pc.connect(server, code);
    QVERIFY(pc.cycle());
    Side phone;
    // The phone joins with the computer's id and envelope; unlocking then fills in its records and
    // password.
    phone.vaultId = pc.vaultId;
    phone.envelope = pc.envelope;
    QVERIFY(phone.unlock());
    phone.connect(server, code);

    for (int step = 0; step < 16; ++step) {
        // Draws 0 to 11, so only 11 reaches the default, a pause of 0 to 39 ms.
        switch (random.bounded(12)) {
        case 0:
        case 1:
            // Sealing sets the password, so an edit would unlock a locked computer.
            if (pc.unlocked())
                QVERIFY(editing.edit(pc));
            break;
        case 2:
        case 3: QVERIFY(editing.edit(phone)); break;
        case 4:
        // Started without waiting for the end, so later edits, locks and uploads can fall in the
        // middle of a cycle.
        case 5: pc.client->sync(); break;
        case 6:
        case 7: phone.client->sync(); break;
        case 8:
            otherDevice(); // a third device: the next upload meets 409
            break;
        case 9:
            if (pc.unlocked())
                pc.lock();
            else
                QVERIFY(pc.unlock());
            break;
        case 10: QVERIFY(idle(pc, phone)); break;
        default: QTest::qWait(int(random.bounded(40)));
        }
    }

    // A cycle still running would be mistaken by cycle() for the one it asked for.
    QVERIFY(idle(pc, phone));
    // While locked, the computer would refuse every new envelope and the rounds could not settle.
    if (!pc.unlocked())
        QVERIFY(pc.unlock());
    bool settled = false;
    // One round may not do: what the phone uploads reaches the computer only in the next round.
    // Equal content means the same envelope on both sides, not merely equal records.
    for (int round = 0; round < 8 && !settled; ++round) {
        QVERIFY(pc.cycle());
        QVERIFY(phone.cycle());
        settled = pc.lastStatus().startsWith(upToDate) && phone.lastStatus().startsWith(upToDate)
            && pc.content() == phone.content();
    }
    QVERIFY2(settled, qPrintable(pc.lastStatus() + u" | "_s + phone.lastStatus()));
    QCOMPARE(pc.entries, phone.entries);
    QCOMPARE(serverDocument(), pc.content());
    // Merging a list with itself must change nothing, which shows that the records already stand
    // in the merge's order.
    QVERIFY(VaultMobile::same(VaultMobile::merge(pc.entries, pc.entries, pc.entries), pc.entries));
    // The computer's records are enough here, as they were just found equal to the phone's.
    const QStringList lost = editing.lost(pc.entries);
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u' ')));
}

} // namespace SyncFixture
