/*
 * Runs sync cycles against a local relay over HTTPS and checks the copies a cycle can touch: the
 * container held by the computer, the base stored beside it and the document on the server. A test
 * usually builds a Side with computer(), sometimes a second one with phoneOf(), changes one of
 * them or the relay, runs a cycle and compares the status text and the contents. Certificates and
 * the engine counter last for the whole run, while the relay is made anew for each test, so
 * versions start again at 1. Tests about timing hold the upload in the relay, act while it is in
 * flight and then release it.
 */
#include "syncfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

// Compared letter for letter with what the client reports. The texts that end in a blank are
// prefixes: the tests append the version, as in Synced + "1", or the reason.
const QString Synced = u"Móvil y ordenador sincronizados · versión "_s;
const QString UpToDate = u"Móvil y ordenador al día · versión "_s;
const QString LockedUpdated = u"Actualizada desde el móvil · Zafrela bloqueada"_s;
const QString UnlockToMerge = u"Desbloquea Zafrela para combinar los cambios del móvil."_s;
const QString UnlockToValidate = u"Desbloquea para validar los cambios del móvil"_s;
const QString OtherVault = u"El servidor contiene otra zafrela; no se sobrescribe."_s;
const QString Concurrent = u"Cambios simultáneos; se reintentará sin sobrescribir."_s;
const QString Pending = u"Sincronización pendiente: "_s;
const QString Rollback = u"El servidor devolvió una versión anterior; no se aplica."_s;

// The first digits rise from 1 to 4, so A, B, C, D is also the id order. Tests that expect a list
// sorted by id rely on this.
const QString IdA = u"1a6f0c56-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;
const QString IdB = u"2b7a1d67-1e4f-4b66-8e1c-7b4a3c2d0f12"_s;
const QString IdC = u"3c8b2e78-2f50-4c77-9f2d-8c5b4d3e1a23"_s;
const QString IdD = u"4d9c3f89-3061-4d88-8a3e-9d6c5e4f2b34"_s;

// The relay wraps the container together with its version number; this takes out the container
// alone. Without one the result is an empty object, which equals no sealed container.
QJsonObject document(const QJsonObject &state)
{
    return state.value("document"_L1).toObject();
}

// Counts the log entries that contain "PUT". The log goes on over several cycles and devices of
// one test, so expected numbers are totals since the relay was made and not per cycle.
int puts(Relay &relay)
{
    return int(relay.requests().filter(u"PUT"_s).size());
}

} // namespace

class TestClient : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir certificates;
    // Tests read runs() before and after a cycle: an equal count shows that the cycle got by
    // without the encryption engine.
    std::unique_ptr<EngineCounter> engine;
    std::unique_ptr<Relay> relay;

    // A computer holding [A, B], sealed and unlocked, linked to the relay.
    std::unique_ptr<Side> computer()
    {
        auto side = std::make_unique<Side>();
        // B comes before A on purpose. A cycle that seals again leaves A, B, while an untouched
        // container still reads B, A, so the order alone tells the two cases apart.
        if (!side->seal({record(IdB, u"Banco"_s), record(IdA, u"Correo"_s)}))
            return {};
        side->connect(relay->address());
        return side;
    }

    // The phone: the same vault, its own client and sync state.
    std::unique_ptr<Side> phoneOf(const Side &computer)
    {
        // Only the vault id and the envelope are copied; the entries come from unlocking that
        // envelope. The new side has no base yet, so its first cycle has no common ancestor to
        // compare with. The result is null if the unlock fails, which callers must check.
        auto side = std::make_unique<Side>();
        side->vaultId = computer.vaultId;
        side->envelope = computer.envelope;
        side->connect(relay->address());
        return side->unlock() ? std::move(side) : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt builds the settings location and the per-user data folder from these two names, so
        // they are set before a client or a settings object exists.
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
        engine = std::make_unique<EngineCounter>();
    }

    void init()
    {
        // QtTest calls this before each test and each data row, and cleanup() after it even when
        // the test failed. A relay left holding an upload therefore cannot reach the next test.
        relay = std::make_unique<Relay>(certificates.path());
        QVERIFY(relay->running());
    }

    void cleanup() { relay.reset(); }

    // With nothing on the server the cycle uploads and receives version 1. Afterwards server,
    // computer and base must hold the same container, and the base carries the version it was
    // agreed under.
    void firstLinkToEmptyServer()
    {
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Synced + u"1"_s);
        const QJsonObject state = relay->state();
        QCOMPARE(state.value("version"_L1).toInt(), 1);
        QCOMPARE(document(state), pc->content());
        // Sealed again in id order and taken over by the editor.
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB}));
        const QJsonObject base = QJsonDocument::fromJson(pc->baseBytes()).object();
        QCOMPARE(base, (QJsonObject{{"version"_L1, 1}, {"document"_L1, pc->content()}}));
        // The first 37 characters are the 36 of the vault id and the hyphen after it. The rest of
        // the name depends on the server and the pairing code.
        QCOMPARE(QFileInfo(pc->client->basePath()).fileName().left(37), pc->vaultId + u"-"_s);
    }

    // The server took the upload but the base could not be written: the
    // cycle says the local copy is pending, never that both are in step.
    void baseThatCannotBeWrittenIsReported()
    {
        auto pc = computer();
        QVERIFY(pc);
        // A directory standing where the base file belongs makes writing that file fail, while the
        // upload itself still works.
        QVERIFY(QDir().mkpath(pc->client->basePath()));
        QVERIFY(pc->cycle());
        QVERIFY2(pc->lastStatus().startsWith(u"Nube guardada; copia local pendiente: "_s),
                 qPrintable(pc->lastStatus()));
        // rmdir() removes only an empty directory, so it also shows that nothing was left inside.
        // The server already holds this container as version 1, so the next cycle just catches up
        // on the base and the version stays the same.
        QVERIFY(QDir().rmdir(pc->client->basePath()));
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UpToDate + u"1"_s);
    }

    void linkToServerThePhoneFilled()
    {
        auto pc = computer();
        QVERIFY(pc);
        auto phone = phoneOf(*pc);
        QVERIFY(phone);
        // The phone gives A another password and has C in place of B. The computer has no base, so
        // B missing on the phone must not be read as a deletion there.
        QVERIFY(phone->seal({record(IdA, u"Correo"_s, u"otra"_s), record(IdC, u"Foro"_s)}));
        // The phone's container goes straight into the relay as version 3, so the computer's
        // merged upload becomes version 4.
        relay->store(3, phone->content());

        QVERIFY(pc->cycle());
        // Both sides changed A: the phone's keeps it, this computer's is a copy.
        QCOMPARE(pc->lastStatus(), Synced + u"4 · 1 conflicto: se guardó una copia"_s);
        QCOMPARE(relay->requests().filter(u"PUT"_s).size(), 1);
        const QStringList ids = idsOf(pc->entries);
        QCOMPARE(ids.size(), 4);
        // Three ids from the union of both lists plus one copy make four. The copy comes last
        // because "conflict-" sorts after ids that start with a digit.
        QCOMPARE(ids.mid(0, 3), (QStringList{IdA, IdB, IdC}));
        QVERIFY(ids.at(3).startsWith("conflict-"_L1));
        QCOMPARE(pc->entries.at(0).toObject().value("password"_L1).toString(), u"otra"_s);
        QCOMPARE(pc->entries.at(3).toObject().value("title"_L1).toString(), u"Correo (conflicto)"_s);
        QCOMPARE(document(relay->state()), pc->content());

        // The phone takes the union over.
        QVERIFY(phone->cycle());
        // The union already contains what the phone holds, so merging adds nothing and the phone
        // uploads nothing: the version stays 4.
        QCOMPARE(phone->lastStatus(), UpToDate + u"4"_s);
        QCOMPARE(phone->entries, pc->entries);
    }

    // Three quiet cycles in a row: unlocked, locked and unlocked again. None may upload again,
    // rewrite the base with other bytes or run the engine, since the container equals the one
    // agreed on.
    void nothingChanged()
    {
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        const QByteArray base = pc->baseBytes();
        const int before = engine->runs();

        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UpToDate + u"1"_s);
        pc->lock();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), LockedUpdated);
        // The single upload is the one of the first cycle above.
        QCOMPARE(puts(*relay), 1);
        QCOMPARE(pc->baseBytes(), base);
        QCOMPARE(engine->runs(), before);
        QJsonArray remembered;
        QVERIFY(!pc->client->known(pc->envelope, Master, remembered)); // forgotten at the lock

        // After an unlock the editor's own records stand for its envelope.
        QVERIFY(pc->unlock());
        // Counted after unlock(), so that the engine runs of the unlock itself do not blur the
        // result of the cycle.
        const int unlocked = engine->runs();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UpToDate + u"1"_s);
        QCOMPARE(engine->runs(), unlocked);
    }

    void lockedUploadsUnchanged()
    {
        // Changed here while the server stayed at the base's version: the
        // locked computer uploads its container as it is.
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        QVERIFY(pc->seal({record(IdA, u"Correo"_s), record(IdC, u"Foro"_s)}));
        pc->lock();
        const QJsonObject held = pc->content();
        // Merging needs the engine and an open vault, but sending the sealed container does not.
        // The unchanged count proves that nothing was decrypted or sealed on the way.
        const int before = engine->runs();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Synced + u"2"_s);
        QCOMPARE(document(relay->state()), held);
        QCOMPARE(pc->content(), held);
        QCOMPARE(engine->runs(), before);
        // The base moves on to version 2 with exactly the uploaded container. Had it stayed at
        // version 1, the next cycle would take the computer's own upload for a change from
        // elsewhere.
        QCOMPARE(QJsonDocument::fromJson(pc->baseBytes()).object(),
                 (QJsonObject{{"version"_L1, 2}, {"document"_L1, held}}));
    }

    void lockedDuringUpload()
    {
        auto pc = computer();
        QVERIFY(pc);
        relay->setMode(u"hold-put"_s);
        // Old events are cleared first, so that waitEvent() below answers to this upload and not
        // to an earlier one.
        relay->clearEvents();
        // sync() only starts the cycle, which lets the test act while the reply is held back. The
        // wait for "put-body" makes sure the lock falls after the upload left and before its
        // answer arrives.
        pc->client->sync();
        QVERIFY(relay->waitEvent(u"put-body"_s));
        pc->lock();
        relay->command({{"cmd"_L1, "release"_L1}});
        QVERIFY(QTest::qWaitFor([&] { return !pc->client->isBusy(); }, 30000));
        // The server has the upload, but taking its container over has to be validated with the
        // vault open. So the message joins both facts: stored in the cloud, local copy pending
        // until an unlock.
        QCOMPARE(pc->lastStatus(), u"Nube guardada; copia local pendiente: "_s + UnlockToValidate);

        // Unlocked, the next cycle takes the stored upload over.
        relay->setMode(u"normal"_s);
        QVERIFY(pc->unlock());
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UpToDate + u"1"_s);
        QCOMPARE(pc->content(), document(relay->state()));
    }

    // The vault id matches but the envelope opens with another password. The cycle must stop at
    // the failed decryption: an upload here would replace a container this computer cannot read,
    // and a base would claim an agreement that never took place.
    void serverSealedWithAnotherPassword()
    {
        auto pc = computer();
        QVERIFY(pc);
        QJsonObject reply;
        QString error;
        QVERIFY(bridge({{"op"_L1, "native_encrypt"_L1},
                        {"password"_L1, u"otra contraseña distinta"_s},
                        {"document"_L1, QJsonObject{{"model"_L1, "kovra-vault-1"_L1}, {"entries"_L1, QJsonArray()}}}},
                       reply, error));
        // Starting from the computer's own container keeps the vault id, so the identity check
        // lets it through and the failure really comes from the password.
        QJsonObject foreign = pc->content();
        foreign.insert("envelope"_L1, reply.value("envelope"_L1));
        relay->store(7, foreign);
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(),
                 u"No se pudo descifrar la zafrela vinculada: "
                 "Contraseña incorrecta, archivo alterado o cifrado no disponible."_s);
        QCOMPARE(puts(*relay), 0);
        QVERIFY(pc->baseBytes().isEmpty());
    }

    void storedConfiguration()
    {
        const QString server = u"https://relay.example:8443"_s;
        const QString vault = VaultDocument::newId();
        {
            const auto store = VaultMobile::settings();
            store->setValue(QLatin1StringView(VaultMobile::ServerKey), server);
            store->setValue(QLatin1StringView(VaultMobile::TokenKey), VaultMobile::protect(Token));
            store->setValue(QLatin1StringView(VaultMobile::VaultIdKey), vault);
        }
        VaultMobile::Client client(nullptr, vault, {});
        QCOMPARE(client.configuration(),
                 (QJsonObject{{"server"_L1, server}, {"token"_L1, Token}, {"vaultId"_L1, vault}}));

        // The state file's name: the vault id and 16 hex digits of SHA-256
        // over server and code, checked against sha256sum.
        QProcess digest;
        digest.start(u"sha256sum"_s);
        QVERIFY(digest.waitForStarted());
        digest.write((server + Token).toUtf8());
        // sha256sum reads until its input ends; without closing the channel it would go on waiting
        // and never print the digest.
        digest.closeWriteChannel();
        QVERIFY(digest.waitForFinished());
        const QString hex = QString::fromLatin1(digest.readAllStandardOutput().left(16));
        const QString folder
            = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u"/ZafrelaSync"_s;
        // Removed before basePath() is called, so that the check for the folder below proves
        // basePath() creates it.
        QDir(folder).removeRecursively();
        QCOMPARE(client.basePath(), folder + u'/' + vault + u'-' + hex + u".json"_s);
        QVERIFY(QFileInfo(folder).isDir());

        const QNetworkRequest request = client.request();
        QCOMPARE(request.url(), QUrl(server + u"/v1/vault"_s));
        QCOMPARE(request.rawHeader("Authorization"), "Bearer " + Token.toUtf8());
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toString(), u"application/json"_s);
        // A redirect is not followed, so the bearer code in the header goes only to the configured
        // address.
        QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                 int(QNetworkRequest::ManualRedirectPolicy));
        QCOMPARE(request.transferTimeout(), 25000);
        VaultMobile::settings()->clear();
    }

    // Server and computer hold the very same container here, yet without a base the locked client
    // asks for an unlock. It neither uploads nor writes a base, so no agreement is recorded before
    // the user opens the vault.
    void lockedWithoutBase()
    {
        auto pc = computer();
        QVERIFY(pc);
        relay->store(2, pc->content());
        pc->lock();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UnlockToMerge);
        QCOMPARE(puts(*relay), 0);
        QVERIFY(pc->baseBytes().isEmpty());
    }

    void phoneChangedWhileLocked()
    {
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        pc->lock();
        auto phone = phoneOf(*pc);
        QVERIFY(phone);
        QJsonArray more = phone->entries;
        more.append(record(IdC, u"Foro"_s));
        QVERIFY(phone->seal(more));
        QVERIFY(phone->cycle());
        QCOMPARE(phone->lastStatus(), Synced + u"2"_s);

        const QJsonObject held = pc->content();
        const QByteArray base = pc->baseBytes();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->label, UnlockToValidate);
        QCOMPARE(pc->content(), held);
        QCOMPARE(pc->baseBytes(), base);
        // One upload from the computer's first cycle and one from the phone; the locked cycle adds
        // none.
        QCOMPARE(puts(*relay), 2);

        QVERIFY(pc->unlock());
        QVERIFY(pc->cycle());
        // Only the phone changed since the base, so the computer takes version 2 as it stands and
        // has nothing to send back.
        QCOMPARE(pc->lastStatus(), UpToDate + u"2"_s);
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB, IdC}));
        QCOMPARE(pc->content(), document(relay->state()));
    }

    void conflictBetweenGetAndPut()
    {
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        QJsonArray edited = pc->entries;
        edited.append(record(IdC, u"Foro"_s));
        QVERIFY(pc->seal(edited));
        const QJsonObject held = pc->content();
        const QByteArray base = pc->baseBytes();

        relay->setMode(u"hold-put"_s);
        relay->clearEvents();
        pc->client->sync();
        QVERIFY(relay->waitEvent(u"put-body"_s));
        // The bump has to come before the release: the upload was prepared against version 1, and
        // the relay must already be at version 2 when it decides on it.
        relay->command({{"cmd"_L1, "bump"_L1}}); // another device stored meanwhile
        relay->command({{"cmd"_L1, "release"_L1}});
        QVERIFY(QTest::qWaitFor([&] { return !pc->client->isBusy(); }, 30000));
        QCOMPARE(pc->lastStatus(), Concurrent);
        // Neither the edited container nor the base may change, since the retry compares against
        // the same ancestor as the failed attempt.
        QCOMPARE(pc->content(), held);
        QCOMPARE(pc->baseBytes(), base);

        relay->setMode(u"normal"_s);
        QVERIFY(pc->cycle());
        // Version 1 was the first upload, 2 the bump and 3 the retry.
        QCOMPARE(pc->lastStatus(), Synced + u"3"_s);
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB, IdC}));
    }

    void editDuringUpload()
    {
        // The phone added C, this computer changed A; while the merged upload
        // is in flight the user adds D.
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        auto phone = phoneOf(*pc);
        QVERIFY(phone);
        QJsonArray phones = phone->entries;
        phones.append(record(IdC, u"Foro"_s));
        QVERIFY(phone->seal(phones));
        QVERIFY(phone->cycle());
        QVERIFY(pc->seal({record(IdA, u"Correo"_s, u"nueva"_s), record(IdB, u"Banco"_s)}));

        relay->setMode(u"hold-put"_s);
        relay->clearEvents();
        pc->client->sync();
        QVERIFY(relay->waitEvent(u"put-body"_s));
        // The merge is not taken over yet, so these entries are still A and B without the phone's
        // C.
        QJsonArray edited = pc->entries;
        edited.append(record(IdD, u"Tienda"_s));
        QVERIFY(pc->seal(edited));
        const QJsonObject users = pc->content();
        relay->command({{"cmd"_L1, "release"_L1}});
        QVERIFY(QTest::qWaitFor([&] { return !pc->client->isBusy(); }, 30000));
        QCOMPARE(pc->lastStatus(), Synced + u"3"_s);
        // The upload succeeded as version 3, but the edit made meanwhile wins locally: the merged
        // container must not replace it, or D would be lost.
        QCOMPARE(pc->content(), users);
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB, IdD}));

        relay->setMode(u"normal"_s);
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Synced + u"4"_s);
        // C is on the server and missing here, which must not count as a deletion by this
        // computer. It comes back, D goes up, and the version becomes 4.
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB, IdC, IdD}));
        QCOMPARE(pc->entries.at(0).toObject().value("password"_L1).toString(), u"nueva"_s);
        QCOMPARE(document(relay->state()), pc->content());
    }

    void serverOfAnotherVault()
    {
        auto pc = computer();
        QVERIFY(pc);
        Side stranger;
        QVERIFY(stranger.seal({record(IdC, u"Ajena"_s)}));
        relay->store(5, stranger.content());
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), OtherVault);
        QCOMPARE(puts(*relay), 0);
        // Still B before A: the list was not even sealed again, let alone merged with the other
        // vault.
        QCOMPARE(idsOf(pc->entries), (QStringList{IdB, IdA}));
        QCOMPARE(document(relay->state()), stranger.content());
    }

    void guards_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<bool>("dialog");
        // %1 receives the port in guards(), since it is known only once the relay runs. Each row
        // spoils a single condition and keeps the others good, so a row that starts a cycle points
        // at one guard.
        const QString good = u"https://localhost:%1"_s;
        QTest::addRow("plain http") << u"http://localhost:%1"_s << Token << true << false;
        QTest::addRow("trailing slash") << good + u"/"_s << Token << true << false;
        QTest::addRow("path") << good + u"/v1"_s << Token << true << false;
        QTest::addRow("user information") << u"https://me@localhost:%1"_s << Token << true << false;
        QTest::addRow("no pairing code") << good << QString() << true << false;
        QTest::addRow("another vault linked") << good << Token << false << false;
        QTest::addRow("a dialog open") << good << Token << true << true;
    }

    void guards()
    {
        QFETCH(QString, server);
        QFETCH(QString, code);
        QFETCH(bool, linked);
        QFETCH(bool, dialog);
        const QString port = relay->address().section(u':', -1);
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s)}));
        pc.connect(server.arg(port), code);
        if (!linked)
            pc.client->vaultId = VaultDocument::newId(); // the editor opened another vault
        pc.client->dialogOpen = [dialog] { return dialog; };
        QVERIFY(!pc.cycle());
        // cycle() is false when no cycle started. The short wait gives a request sent late the
        // time to reach the relay, so that the empty lists below mean something.
        QTest::qWait(200);
        QVERIFY(pc.statuses.isEmpty());
        QVERIFY(relay->requests().isEmpty());
    }

    void timerEveryTwentySeconds()
    {
        VaultMobile::Client client(nullptr, VaultDocument::newId(), {});
        // The timer is looked up by its interval, which is therefore part of what is tested. It
        // has to run from construction on and keep repeating.
        const auto timers = client.findChildren<QTimer *>();
        const auto cycle
            = std::find_if(timers.cbegin(), timers.cend(), [](QTimer *timer) { return timer->interval() == 20000; });
        QVERIFY(cycle != timers.cend());
        QVERIFY((*cycle)->isActive());
        QVERIFY(!(*cycle)->isSingleShot());
    }

    void destroyedDuringEngineRun()
    {
        // The editor goes while the cycle waits for the engine.
        auto pc = computer();
        QVERIFY(pc);
        // With the lookup of known entries gone and the remembered documents forgotten, the cycle
        // has no shortcut left and must run the engine.
        pc->client->knownEntries = nullptr;
        pc->client->forget();
        bool scheduled = false;
        pc->client->currentContainer = [&] {
            // exchange() returns the old value, so only the first call schedules the deletion. The
            // zero timer fires once events are processed again, which happens while the cycle
            // waits for the engine and not inside this callback.
            if (!std::exchange(scheduled, true))
                QTimer::singleShot(0, [&] { pc->client.reset(); });
            return pc->content();
        };
        pc->client->sync();
        QVERIFY(QTest::qWaitFor([&] { return !pc->client; }, 30000));
        // Leaves time for a continuation of the dead cycle to show itself by a crash or an upload.
        QTest::qWait(300);
        QCOMPARE(puts(*relay), 0);
    }

    // URL schemes ignore case, so HTTPS must pass the guard that turns plain http away.
    void capitalSchemeIsAccepted()
    {
        auto pc = computer();
        QVERIFY(pc);
        pc->connect(relay->address().replace(u"https"_s, u"HTTPS"_s));
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Synced + u"1"_s);
    }

    // A state file of an earlier release knows no agreed version: the
    // first agreement records it, and an older container is refused from
    // then on.
    void stateWithoutAgreedVersion()
    {
        auto pc = computer();
        QVERIFY(pc);
        // Sealed again in id order. The order B, A of computer() would make the cycle upload a
        // sorted list, as serverInAnotherOrder() shows, and this test expects no upload.
        QVERIFY(pc->seal({record(IdA, u"Correo"_s), record(IdB, u"Banco"_s)}));
        const QJsonObject held = pc->content();
        Side older;
        older.vaultId = pc->vaultId;
        QVERIFY(older.seal({record(IdA, u"Correo"_s)}));
        relay->store(4, held);
        QString error;
        // Writing the base directly leaves one file in the folder, a state with a base but no
        // separate record of the agreed version.
        QVERIFY(pc->client->storeBase({{"version"_L1, 4}, {"document"_L1, held}}, error));
        const QStringList before = QDir(QFileInfo(pc->client->basePath()).path()).entryList(QDir::Files);
        QCOMPARE(before.size(), 1);

        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), UpToDate + u"4"_s);
        // Recorded beside the base, for this user only.
        const QDir folder(QFileInfo(pc->client->basePath()).path());
        const QStringList after = folder.entryList(QDir::Files);
        QCOMPARE(after.size(), 2);
        for (const QString &name : after) {
            // The mask leaves out the bits for the current user, which Qt reports in addition to
            // those of the owner.
            if (!before.contains(name))
                QCOMPARE(QFile::permissions(folder.filePath(name)) & 0x7077, // owner, group, other
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        // The older container comes under the same number 4, so the number alone does not give it
        // away. It must still be refused, with container, base and server left as they were.
        relay->store(4, older.content());
        const QByteArray base = pc->baseBytes();
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Rollback);
        QCOMPARE(pc->content(), held);
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB}));
        QCOMPARE(pc->baseBytes(), base);
        QCOMPARE(puts(*relay), 0);
    }

    // An upload answered with a version that did not advance cannot be the
    // relay's: it is neither taken over nor agreed on.
    void uploadAnsweredWithOlderVersion()
    {
        auto pc = computer();
        QVERIFY(pc);
        QVERIFY(pc->cycle());
        QVERIFY(pc->seal({record(IdA, u"Correo"_s), record(IdB, u"Banco"_s), record(IdC, u"Foro"_s)}));
        const QJsonObject held = pc->content();
        const QByteArray base = pc->baseBytes();
        relay->setMode(u"stale-put"_s);
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Rollback);
        // The new record C stays in the local container, and the base stays at version 1, so the
        // edit is still there to be sent later.
        QCOMPARE(pc->content(), held);
        QCOMPARE(pc->baseBytes(), base);
    }

    void serverInAnotherOrder()
    {
        // Entries out of id order on the server: merged differs, so the
        // sorted list is sealed and uploaded.
        auto pc = computer();
        QVERIFY(pc);
        relay->store(1, pc->content());
        // Base, server and computer hold the same container, so neither side has a change to
        // merge. The order B, A is the only reason for the upload that makes version 2.
        QJsonObject base{{"version"_L1, 1}, {"document"_L1, pc->content()}};
        QString error;
        QVERIFY(pc->client->storeBase(base, error));
        QVERIFY(pc->cycle());
        QCOMPARE(pc->lastStatus(), Synced + u"2"_s);
        QCOMPARE(idsOf(pc->entries), (QStringList{IdA, IdB}));
    }
};

// A QCoreApplication is enough: timers and network need an event loop but no windows. The moc
// output is included after the class because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
