/*
 * Puts VaultKeeper through restore, unlock, change, seal, changePassword, accept and lock, and
 * compares the records, the envelope, the message and the open or locked state with what each case
 * expects. Two records are sealed once at the start, and the resulting envelope serves both as the
 * container the tests restore and as the yardstick for "nothing changed". Tests of a wait swap in
 * a gated engine just before the operation under test; a zero timer then acts on the keeper from
 * within that call and opens the gate. Sealing of test data and the first unlock must come before
 * the swap, or they would wait at a gate that is still shut.
 */
#include "support/fakeengine.h"

#include "storage/bridge.h"
#include "vault/vaultkeeper.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The accented letter makes the password non-ASCII, so sealing through the bridge and unlocking
// through the keeper have to encode it alike.
const QString Password = u"correcto-caballo-batería"_s;
const QString SomeId = u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s;

// The password follows from the title, "Banco" giving "clave-Banco", so two calls with the same
// arguments compare equal in whole-array checks.
QJsonObject record(const QString &id, const QString &title)
{
    return QJsonObject{{u"id"_s, id}, {u"title"_s, title}, {u"password"_s, u"clave-"_s + title}};
}

// Goes to the bridge without a VaultKeeper, so the test data does not depend on the class under
// test. A refusal is only logged and yields an empty object, which initTestCase checks for.
QJsonObject sealWithEngine(const QJsonArray &records)
{
    const QJsonObject request{
        {u"op"_s, u"native_encrypt"_s},
        {u"password"_s, Password},
        {u"document"_s, QJsonObject{{u"model"_s, u"kovra-vault-1"_s}, {u"entries"_s, records}}},
    };
    QJsonObject reply;
    QString error;
    if (!bridge(request, reply, error))
        qWarning("engine refused to seal: %s", qPrintable(error));
    return reply.value(u"envelope"_s).toObject();
}

// The container has a model of its own, different from that of the document sealed inside the
// envelope; restoreAndUnlock puts the inner one here to provoke a refusal.
QJsonObject container(const QJsonObject &envelope)
{
    return {{u"model"_s, u"kovra-vault-container-1"_s}, {u"envelope"_s, envelope}, {u"vaultId"_s, SomeId}};
}

// An edit for change(): returning true lets the change go on to the seal. It adds one record to
// the usual two, so a count of 3 means the change held and 2 that it was undone.
bool append(QJsonArray &entries, QString &)
{
    entries.append(record(u"c3"_s, u"Nube"_s));
    return true;
}

} // namespace

// The open vault without widgets, against the real engine and against an
// engine held at a gate while the test locks (and perhaps reopens) the vault.
class TestVaultKeeper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. If a check fails here Qt Test runs none of them, so they can
    // rely on good being a real envelope.
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        records = {record(u"a1"_s, u"Banco"_s), record(u"b2"_s, u"Correo"_s)};
        good = sealWithEngine(records);
        QVERIFY(!good.isEmpty());
    }

    // Qt Test calls this before every data row, not just every function, so the five rows of
    // lockDuringWait get five different gate paths and a gate opened in one row cannot let the
    // next one through.
    void init() { gate = scratch.filePath(u"gate-%1"_s.arg(++gates)); }

    void restoreAndUnlock_data()
    {
        QTest::addColumn<QJsonObject>("container");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("unlocked");
        QTest::addRow("good") << container(good) << Password << QString() << true;
        QTest::addRow("wrong password") << container(good) << u"otra contraseña larga"_s
                                        << u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s
                                        << false;
        // The last two rows keep the right password and spoil one field of the container, so the
        // password cannot be what causes the refusal.
        QJsonObject wrongId = container(good);
        wrongId.insert(u"vaultId"_s, u"abc"_s);
        QTest::addRow("vault id not a UUID") << wrongId << Password << u"Identificador de zafrela inválido."_s << false;
        QJsonObject wrongModel = container(good);
        wrongModel.insert(u"model"_s, u"kovra-vault-1"_s);
        QTest::addRow("wrong model") << wrongModel << Password << u"Zafrela inválida."_s << false;
    }

    void restoreAndUnlock()
    {
        // From here on the fetched object hides the helper function of the same name.
        QFETCH(QJsonObject, container);
        QFETCH(QString, password);
        QFETCH(QString, error);
        QFETCH(bool, unlocked);

        VaultKeeper keeper(bridge);
        QString message;
        // Unlocking is tried only on a restored container, so a refusal by restore stays in
        // message. In the good row message must still be empty after both calls.
        if (keeper.restore(container, message))
            keeper.unlock(password, message);
        QCOMPARE(message, error);
        QCOMPARE(keeper.isUnlocked(), unlocked);
        QCOMPARE(keeper.records(), unlocked ? records : QJsonArray());
    }

    // A change seals at once; a failed write or a late cancel brings back
    // the records and the envelope as they were.
    void change_data()
    {
        QTest::addColumn<bool>("writes");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<int>("outcome");
        // The cancelled row lets the write succeed, so only the cancel can account for its
        // rollback.
        QTest::addRow("sealed") << true << false << int(VaultKeeper::Change::Sealed);
        QTest::addRow("write fails") << false << false << int(VaultKeeper::Change::Failed);
        QTest::addRow("cancelled after the seal") << true << true << int(VaultKeeper::Change::Cancelled);
    }

    void change()
    {
        QFETCH(bool, writes);
        QFETCH(bool, cancel);
        QFETCH(int, outcome);

        VaultKeeper keeper(bridge);
        QString error;
        QVERIFY(keeper.restore(container(good), error));
        QVERIFY(keeper.unlock(Password, error));
        QJsonObject written;
        // The message is set even when the write succeeds; the outcome has to follow from the
        // returned value, not from the text.
        keeper.persist = [&](QString &message) {
            written = keeper.content();
            message = u"No se pudo escribir."_s;
            return writes;
        };

        QCOMPARE(int(keeper.change(append, error, [cancel] { return cancel; })), outcome);
        const bool kept = outcome == int(VaultKeeper::Change::Sealed);
        QCOMPARE(keeper.records().size(), kept ? 3 : 2);
        // Compares two truths: a kept change must have replaced the envelope, and an undone one
        // must leave exactly the envelope restored at the start.
        QCOMPARE(keeper.sealedEnvelope() == good, !kept);
        // Only persist fills written, so this shows that the write is reached in all three rows,
        // the cancelled one included.
        QVERIFY(!written.isEmpty());
        QVERIFY(keeper.isUnlocked());

        // Whatever the outcome, the envelope in memory opens to the records in memory.
        const QJsonArray now = keeper.records();
        // Locking empties the records, so those compared below can only come from opening the
        // envelope again.
        keeper.lock();
        QVERIFY(keeper.unlock(Password, error));
        QCOMPARE(keeper.records(), now);
    }

    // Every sealed record has an id: those opened without one get theirs at
    // the first seal, a record a change makes or brings back gets its own,
    // and an id once given stays. A first change whose write fails leaves
    // the records as opened, so the next one still looks at every record.
    void idsForEveryRecord_data()
    {
        QTest::addColumn<int>("at"); // where the second change puts a record without id; -1 appends
        QTest::addColumn<bool>("firstWrites");
        QTest::addRow("appended") << -1 << true;
        QTest::addRow("inserted first") << 0 << true;
        QTest::addRow("inserted in the middle") << 1 << true;
        QTest::addRow("after a failed first write") << -1 << false;
    }

    void idsForEveryRecord()
    {
        QFETCH(int, at);
        QFETCH(bool, firstWrites);

        // Covers both ways to lack an id: the first record has no such field and the third has an
        // empty one. The one between them has b2 from the start.
        const QJsonArray opened{QJsonObject{{u"title"_s, u"Sin id"_s}}, record(u"b2"_s, u"Correo"_s),
                                QJsonObject{{u"title"_s, u"Otro sin id"_s}, {u"id"_s, QString()}}};
        VaultKeeper keeper(bridge);
        QString error;
        QVERIFY(keeper.restore(container(sealWithEngine(opened)), error));
        QVERIFY(keeper.unlock(Password, error));
        // Captured by reference, so setting it to true further down makes the same persist
        // callback succeed for the second change.
        bool writes = firstWrites;
        keeper.persist = [&writes](QString &) { return writes; };
        // Asks the keeper anew on each call, so it reflects the latest change; a missing id comes
        // back as an empty string.
        const auto idOf
            = [&keeper](qsizetype i) { return keeper.records().at(i).toObject().value(u"id"_s).toString(); };

        // Touches only the record that already has an id, so the ids the other two receive come
        // from sealing and not from the edit. The object taken from the array is a copy and has to
        // be put back with replace.
        const auto rename = [](QJsonArray &entries, QString &) {
            QJsonObject changed = entries.at(1).toObject();
            changed.insert(u"title"_s, u"Correo nuevo"_s);
            entries.replace(1, changed);
            return true;
        };
        const VaultKeeper::Change first = keeper.change(rename, error);
        QCOMPARE(first, firstWrites ? VaultKeeper::Change::Sealed : VaultKeeper::Change::Failed);
        // The comparison takes in the missing and the empty id, so ids handed out for the failed
        // seal must be gone again too.
        if (!firstWrites)
            QCOMPARE(keeper.records(), opened);
        writes = true;
        // After a failed first write the first and third entries here are still empty, which is
        // why the loop below compares them only if that write succeeded.
        const QStringList before{idOf(0), idOf(1), idOf(2)};

        const auto add = [at](QJsonArray &entries, QString &) {
            const QJsonObject made{{u"title"_s, u"Nuevo"_s}};
            if (at < 0)
                entries.append(made);
            else
                entries.insert(at, made);
            return true;
        };
        QCOMPARE(keeper.change(add, error), VaultKeeper::Change::Sealed);
        QCOMPARE(keeper.records().size(), 4);
        // Four non-empty ids that still number four in a set are all different.
        QSet<QString> ids;
        for (qsizetype i = 0; i < 4; ++i) {
            QVERIFY2(!idOf(i).isEmpty(), qPrintable(QString::number(i)));
            ids.insert(idOf(i));
        }
        QCOMPARE(ids.size(), 4);
        const qsizetype added = at < 0 ? 3 : at;
        // Walks the four records beside the three earlier ids, skipping the added one. With at =
        // 1, positions 0, 2 and 3 are compared with earlier ids 0, 1 and 2.
        for (qsizetype i = 0, old = 0; i < 4; ++i) {
            if (i == added)
                continue;
            if (firstWrites)
                QCOMPARE(idOf(i), before.at(old));
            ++old;
        }
        // This record stood at position 1: an insertion at 0 or 1 pushes it to 2, while an append,
        // which makes added 3, leaves it there. It is checked in the failed-write row as well, as
        // its id was there from the start.
        QCOMPARE(idOf(added <= 1 ? 2 : 1), u"b2"_s);

        // As sealed: the envelope opens to these very records.
        const QJsonArray now = keeper.records();
        keeper.lock();
        QVERIFY(keeper.unlock(Password, error));
        QCOMPARE(keeper.records(), now);
    }

    void refusedEditChangesNothing()
    {
        VaultKeeper keeper(bridge);
        QString error;
        QVERIFY(keeper.restore(container(good), error));
        QVERIFY(keeper.unlock(Password, error));
        // A call to persist would abort the whole test program, so a refused edit must end before
        // any write. The return only gives the lambda its type.
        keeper.persist = [](QString &) {
            qFatal("nothing to write");
            return false;
        };
        // Removes a record before refusing, so the test fails if the keeper lets a half-done edit
        // through to its own records.
        const auto refuse = [](QJsonArray &entries, QString &message) {
            entries.removeAt(0);
            message = u"No."_s;
            return false;
        };
        QCOMPARE(keeper.change(refuse, error), VaultKeeper::Change::Failed);
        QCOMPARE(error, u"No."_s);
        QCOMPARE(keeper.records(), records);
        QCOMPARE(keeper.sealedEnvelope(), good);
    }

    // The engine is held until the test has locked (and perhaps reopened)
    // the vault; the ticket taken before the wait no longer holds.
    void lockDuringWait_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("reopen");
        QTest::addColumn<QString>("error");
        const QString sealing = u"La zafrela se bloqueó durante el cifrado."_s;
        QTest::addRow("unlock") << u"unlock"_s << false << u"La sesión se bloqueó durante el desbloqueo."_s;
        QTest::addRow("seal") << u"seal"_s << false << sealing;
        QTest::addRow("change") << u"change"_s << false << sealing;
        // Here the vault is open again when the seal comes back, so asking only whether it is
        // unlocked would not notice the lock; the change must still be refused.
        QTest::addRow("change, reopened meanwhile") << u"change"_s << true << sealing;
        QTest::addRow("new password") << u"password"_s << false << sealing;
    }

    void lockDuringWait()
    {
        QFETCH(QString, operation);
        QFETCH(bool, reopen);
        QFETCH(QString, error);

        VaultKeeper keeper(bridge);
        QString message;
        QVERIFY(keeper.restore(container(good), message));
        if (operation != "unlock"_L1)
            QVERIFY(keeper.unlock(Password, message));
        int persisted = 0;
        // Counts the calls and always reports success, so a count of 0 at the end means the lock
        // stopped the operation before the write, not that a write failed.
        keeper.persist = [&](QString &) { return ++persisted > 0; };
        const VaultKeeper::Ticket ticket = keeper.ticket();

        const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
        // The timer fires only once events are processed, which happens while the operation below
        // waits for the engine. The lock has to come before the gate opens, or the engine could
        // answer a vault that is still open.
        QTimer::singleShot(0, [&] {
            keeper.lock();
            QVERIFY(!ticket.holds());
            QVERIFY(TestSupport::openGate(gate));
            if (reopen) {
                // The nested unlock gets the real engine while the outer operation has yet to
                // return.
                const TestSupport::EngineOverride real(TestSupport::realPython());
                QString nested;
                QVERIFY(keeper.unlock(Password, nested));
            }
        });
        bool done = false;
        if (operation == "unlock"_L1) {
            done = keeper.unlock(Password, message);
        } else if (operation == "seal"_L1) {
            done = keeper.seal(message);
        } else if (operation == "change"_L1) {
            done = keeper.change(append, message) == VaultKeeper::Change::Sealed;
        } else {
            done = keeper.changePassword(VaultSecret::Text(u"una contraseña nueva y larga"_s), message);
        }
        QVERIFY(!done);
        QCOMPARE(message, error);
        QCOMPARE(persisted, 0);
        // Holds for every row: a seal that arrives after the lock, under the old or the new
        // password, must not replace the envelope.
        QCOMPARE(keeper.sealedEnvelope(), good);
        QCOMPARE(keeper.isUnlocked(), reopen);
        // A reopened vault shows the two records of the envelope, without the one the interrupted
        // change appended.
        QCOMPARE(keeper.records(), reopen ? records : QJsonArray());
        QVERIFY(!ticket.holds());
        // A ticket taken now holds although the earlier one does not: it belongs to one unlocking,
        // not to the vault being open in general.
        if (reopen)
            QVERIFY(keeper.ticket().holds());
    }

    // A synchronised container of this vault: taken over while unlocked,
    // never by a locked vault unless it is the envelope already held.
    void accept_data()
    {
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("vaultId");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("error");
        const QString other = u"Identidad distinta"_s;
        QTest::addRow("newer, unlocked") << true << SomeId << true << true << QString();
        QTest::addRow("same, locked") << false << SomeId << false << true << QString();
        QTest::addRow("newer, locked") << false << SomeId << true << false
                                       << u"Desbloquea para validar los cambios del móvil"_s;
        QTest::addRow("other vault, unlocked")
            << true << u"1b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s << true << false << other;
        // Carries the very envelope the vault holds, which a locked vault would accept under its
        // own id, so the differing id alone causes the refusal.
        QTest::addRow("other vault, locked")
            << false << u"1b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s << false << false << other;
    }

    void accept()
    {
        QFETCH(bool, unlocked);
        QFETCH(QString, vaultId);
        QFETCH(bool, newer);
        QFETCH(bool, accepted);
        QFETCH(QString, error);

        VaultKeeper keeper(bridge);
        QString message;
        QVERIFY(keeper.restore(container(good), message));
        if (unlocked)
            QVERIFY(keeper.unlock(Password, message));
        // Shares a1 with the vault, lacks b2 and adds d4. Finding exactly these records afterwards
        // shows that a takeover replaces the old ones and does not merge them.
        const QJsonArray phone{record(u"a1"_s, u"Banco"_s), record(u"d4"_s, u"Móvil"_s)};
        QJsonObject synced = container(newer ? sealWithEngine(phone) : good);
        synced.insert(u"vaultId"_s, vaultId);

        QCOMPARE(keeper.accept(synced, message), accepted);
        QCOMPARE(message, error);
        const bool taken = accepted && newer;
        // With an envelope that is not newer both sides are good, so equality is expected even
        // after a refusal. With a newer one, equality must come from a takeover and from nothing
        // else.
        QCOMPARE(keeper.sealedEnvelope() == synced.value(u"envelope"_s).toObject(), taken || !newer);
        // In the "same, locked" row the container is accepted but the records stay empty:
        // accepting does not open the vault.
        QCOMPARE(keeper.records(), taken ? phone : unlocked ? records : QJsonArray());
        QCOMPARE(keeper.isUnlocked(), unlocked);
    }

    // A lock or the vault's own seal while the engine opens the incoming
    // envelope wins: the takeover is refused without a message.
    void acceptDuringWait_data()
    {
        QTest::addColumn<bool>("lock");
        QTest::addRow("lock") << true;
        QTest::addRow("own seal") << false;
    }

    void acceptDuringWait()
    {
        QFETCH(bool, lock);

        VaultKeeper keeper(bridge);
        QString message;
        QVERIFY(keeper.restore(container(good), message));
        QVERIFY(keeper.unlock(Password, message));
        // The envelope expected at the end: good after a lock, or the one the vault's own change
        // seals inside the timer.
        QJsonObject sealed = good;
        const QJsonObject synced = container(sealWithEngine({record(u"d4"_s, u"Móvil"_s)}));
        const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
        QTimer::singleShot(0, [&] {
            if (lock) {
                keeper.lock();
            } else {
                // The vault's own change is sealed by the real engine while the incoming envelope
                // still waits at the gate, so it is certain to finish first.
                const TestSupport::EngineOverride real(TestSupport::realPython());
                QString nested;
                QVERIFY(keeper.change(append, nested) == VaultKeeper::Change::Sealed);
                sealed = keeper.sealedEnvelope();
                QVERIFY(sealed != good);
            }
            QVERIFY(TestSupport::openGate(gate));
        });
        QVERIFY(!keeper.accept(synced, message));
        QCOMPARE(message, QString());
        QCOMPARE(keeper.sealedEnvelope(), sealed);
        QCOMPARE(keeper.isUnlocked(), !lock);
        // Three are the two original records and the appended one; the incoming envelope holds a
        // single record, so taking it over would show here.
        QCOMPARE(keeper.records().size(), lock ? 0 : 3);
        QVERIFY(!keeper.isChanging());
    }

    // While a change waits for its seal nothing is taken over: the seal
    // would replace it. The change then ends as if nothing came in.
    void acceptWhileChanging()
    {
        VaultKeeper keeper(bridge);
        QString message;
        QVERIFY(keeper.restore(container(good), message));
        QVERIFY(keeper.unlock(Password, message));
        QVERIFY(!keeper.isChanging());
        const QJsonObject synced = container(sealWithEngine({record(u"d4"_s, u"Móvil"_s)}));
        const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
        bool refused = false;
        // Starts with some text so that finding it empty later proves accept cleared it.
        QString nested = u"sin tocar"_s;
        QTimer::singleShot(0, [&] {
            QVERIFY(keeper.isChanging());
            // The gate is still shut at this point, so accept has to refuse without an answer from
            // the gated engine.
            refused = !keeper.accept(synced, nested);
            QVERIFY(TestSupport::openGate(gate));
        });
        QCOMPARE(keeper.change(append, message), VaultKeeper::Change::Sealed);
        QVERIFY(refused);
        QCOMPARE(nested, QString());
        QVERIFY(!keeper.isChanging());
        QCOMPARE(keeper.records().size(), 3);
        QVERIFY(keeper.sealedEnvelope() != synced.value(u"envelope"_s).toObject());
    }

    // Follows a single ticket through a seal, a lock and a second unlock to see which of them ends
    // it.
    void ticketHolds()
    {
        VaultKeeper keeper(bridge);
        QString error;
        QVERIFY(!keeper.ticket().holds()); // an empty vault is not unlocked
        QVERIFY(keeper.restore(container(good), error));
        QVERIFY(keeper.unlock(Password, error));
        const VaultKeeper::Ticket ticket = keeper.ticket();
        QVERIFY(ticket.holds());
        QVERIFY(keeper.seal(error));
        QVERIFY(ticket.holds()); // sealing is no lock
        keeper.lock();
        QVERIFY(keeper.unlock(Password, error));
        QVERIFY(!ticket.holds()); // locked and opened again
        // The seal above has replaced the first envelope, so there is no known value to compare
        // with; the check is that locking and reopening leave an envelope and the id in place.
        QCOMPARE(keeper.sealedEnvelope().isEmpty(), false);
        QCOMPARE(keeper.vaultIdentifier(), SomeId);
    }

private:
    // Holds the gate files and is deleted with its contents when the test object goes.
    QTemporaryDir scratch;
    QString gate;
    int gates = 0;
    // Compared as a whole array, so the order matters as well as the contents.
    QJsonArray records;
    QJsonObject good;
};

// Gives the test a QCoreApplication, which the timers need, without requiring a display.
QTEST_GUILESS_MAIN(TestVaultKeeper)
#include "tst_vaultkeeper.moc"
