/*
 * Checks that a computer never goes back to an older vault because the relay serves one. A real
 * editor with its vault file plays the computer and a bare sync client the phone; together they
 * build up a history of versions on the relay, which is then made to answer with an earlier state.
 * The computer must refuse it while locked, after unlocking and after a restart, leaving file,
 * records and sync state alone, and must follow the relay again once the agreed state is back.
 * Each row starts from cleared settings and an empty state folder.
 */
#include "syncfixture.h"

#include "support/editorfixture.h"

#include "storage/vaultfile.h"
#include "storage/vaultsettings.h"
#include "vault/vaulteditor.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QStandardPaths>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

// Shown after this computer has uploaded; UpToDate is shown after it has taken over what the phone
// uploaded. The version number is appended to both.
const QString Synced = u"Móvil y ordenador sincronizados · versión "_s;
const QString UpToDate = u"Móvil y ordenador al día · versión "_s;
const QString Rollback = u"El servidor devolvió una versión anterior; no se aplica."_s;

const QString IdA = u"1a6f0c56-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;
const QString IdB = u"2b7a1d67-1e4f-4b66-8e1c-7b4a3c2d0f12"_s;
const QString IdC = u"3c8b2e78-2f50-4c77-9f2d-8c5b4d3e1a23"_s;
const QString IdD = u"4d9c3f89-3061-4d88-8a3e-9d6c5e4f2b34"_s;

// The computer as the window runs it: every seal and takeover is written to
// the vault file, and a restart reads it back.
struct Computer
{
    // Has to be set before start(), because the callbacks installed there write to it.
    QString path;
    std::unique_ptr<VaultEditor> editor;
    // Owned by the editor: it dangles once the editor is reset, until start() looks it up again.
    QLabel *status = nullptr;

    bool start(const QJsonObject &container)
    {
        editor = std::make_unique<VaultEditor>();
        status = editor->findChild<QLabel *>(u"vaultSyncStatus"_s);
        // Stops the timer that fires every 20 seconds, so that it cannot start a sync between the
        // steps of a test; cycle() starts them by hand.
        for (QTimer *timer : editor->mobile()->findChildren<QTimer *>())
            if (timer->interval() == 20000)
                timer->stop();
        // Both callbacks keep this object's address and read the path at each write, so a Computer
        // must stay where it was made for as long as its editor lives.
        editor->persist = [this](QString &error) { return VaultFile::write(path, editor->content(), error); };
        editor->changed = [this] {
            QString error;
            // The macro returns from the lambda alone: the failure is recorded, but the editor
            // code that called it runs on.
            QVERIFY2(VaultFile::write(path, editor->content(), error), qPrintable(error));
        };
        QString error;
        // The order matters: the container has to be in place before the master password can open
        // it. The first step that fails ends the chain.
        return status && editor->restore(container, error) && editor->unlock(Master, error);
    }

    bool restart()
    {
        QJsonObject container;
        QString error;
        // The old editor goes before the file is read, so nothing it held in memory can help the
        // new one. If the read fails there is no editor at all, and the test has to stop.
        editor.reset();
        return VaultFile::read(path, container, error) && start(container);
    }

    bool cycle()
    {
        editor->mobile()->sync();
        // sync() must be busy by the time it returns. Without this check a sync that never started
        // would pass for one already finished.
        if (!editor->mobile()->isBusy())
            return false;
        return QTest::qWaitFor([this] { return !editor->mobile()->isBusy(); }, 60000);
    }

    bool add(const QJsonObject &entry)
    {
        QString error;
        return editor->keeper().change(
                   [&](QJsonArray &entries, QString &) {
                       entries.append(entry);
                       return true;
                   },
                   error)
            == VaultKeeper::Change::Sealed;
    }

    // The records in the vault file, opened with the master password.
    QJsonArray fileRecords() const
    {
        QJsonObject container;
        QString error;
        if (!VaultFile::read(path, container, error))
            return {};
        QJsonObject reply;
        if (!bridge({{"op"_L1, "native_decrypt"_L1},
                     {"password"_L1, Master},
                     {"envelope"_L1, container.value("envelope"_L1)}},
                    reply, error))
            return {};
        return reply.value("document"_L1).toObject().value("entries"_L1).toArray();
    }
};

// A snapshot to compare before and after a cycle. The names go in with the contents so that an
// added, removed or renamed file shows as well, and sorting them makes two snapshots of the same
// files equal. A missing folder gives empty bytes.
QByteArray stateFiles()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u"/ZafrelaSync"_s;
    QByteArray all;
    const auto names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(folder + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            all += name.toUtf8() + '\n' + file.readAll() + '\n';
    }
    return all;
}

} // namespace

class TestRollback : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir certificates;
    QTemporaryDir files;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
    }

    // Runs before each data row. The last agreed version lives outside the editor, so without this
    // a row would start with what the one before it had agreed.
    void init()
    {
        VaultSettings::Store().remove(u"ZafrelaSync"_s);
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u"/ZafrelaSync"_s)
            .removeRecursively();
    }

    // The relay answers with a state older than the one this computer last
    // agreed with: the cycle refuses it, whatever the lock did meanwhile.
    void olderServerState_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QString>("between"); // what the computer does before the next cycle
        // Four kinds of answer times three things done in between make twelve rows.
        for (const char *attack : {"replay", "rewind", "swap after PUT", "swap after PUT, older version"}) {
            for (const char *between : {"nothing", "lock and unlock", "restart"})
                QTest::addRow("%s, %s", attack, between) << QString::fromLatin1(attack) << QString::fromLatin1(between);
        }
    }

    void olderServerState()
    {
        QFETCH(QString, attack);
        QFETCH(QString, between);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        {
            VaultSettings::Store store;
            store.setValue(VaultSettings::SyncServer, relay.address());
            store.setValue(VaultSettings::SyncToken, VaultMobile::protect(Token));
        }

        // Version 1 holds A (this computer), 2 adds B and 3 adds C (the phone).
        Computer pc;
        // Each row gets a vault file of its own, named after its tag: "replay, lock and unlock"
        // becomes "replay,_lock_and_unlock.kovault".
        pc.path = files.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_') + u".kovault"_s);
        // One id for the container, the settings and the phone, so that both sides sync the same
        // vault.
        const QString vaultId = VaultDocument::newId();
        QVERIFY(pc.start(EditorFixture::container(EditorFixture::seal({record(IdA, u"Correo"_s)}, Master), vaultId)));
        VaultSettings::Store().setValue(VaultSettings::SyncVaultId, vaultId);
        QVERIFY(pc.cycle());
        QCOMPARE(pc.status->text(), Synced + u"1"_s);
        // The index is the version number: an empty object fills place 0, so states.at(2) is what
        // the relay held at version 2.
        QList<QJsonObject> states{{}, relay.state()};

        Side phone;
        phone.vaultId = vaultId;
        // The phone starts from the computer's own envelope, so the same master password opens it
        // and its first upload builds on version 1.
        phone.envelope = pc.editor->content().value("envelope"_L1).toObject();
        QVERIFY(phone.unlock());
        phone.connect(relay.address());
        for (const QJsonObject &added : {record(IdB, u"Banco"_s), record(IdC, u"Foro"_s)}) {
            QVERIFY(phone.seal(QJsonArray(phone.entries) << added));
            QVERIFY(phone.cycle());
            QVERIFY(pc.cycle());
            // Read before the new state is appended: with places 0 and 1 filled the size is 2, the
            // version the phone has just uploaded; the next time round it is 3.
            QCOMPARE(pc.status->text(), UpToDate + QString::number(states.size()));
            states << relay.state();
        }
        // In the swap rows the last agreed state comes from this computer's own upload, version 4,
        // and not from a download.
        const bool swap = attack.startsWith(u"swap"_s);
        if (swap) {
            QVERIFY(pc.add(record(IdD, u"Tienda"_s)));
            QVERIFY(pc.cycle());
            QCOMPARE(pc.status->text(), Synced + u"4"_s);
        }
        const QJsonArray held = pc.editor->records();
        QCOMPARE(idsOf(held).size(), swap ? 4 : 3);
        QCOMPARE(pc.fileRecords(), held);
        const QJsonObject agreed = relay.state();

        // The relay's answer: an older container under the agreed version, or
        // an older version with its container.
        const auto serve
            = [&](qint64 version, int of) { relay.store(version, states.at(of).value("document"_L1).toObject()); };
        // Replay keeps the agreed number 3 over the container of version 2, so C is missing, and a
        // look at the number alone would not notice. Rewind goes back to version 1 altogether. The
        // first swap puts container 3, without D, under the agreed 4; the last serves version 3 as
        // it was, one behind.
        if (attack == "replay"_L1)
            serve(3, 2);
        else if (attack == "rewind"_L1)
            serve(1, 1);
        else if (attack == "swap after PUT"_L1)
            serve(4, 3);
        else
            serve(3, 3);
        // Taken after the older state is in place and before the next cycle, as are the two
        // snapshots below, so that a change seen later comes from the refused cycles.
        const QJsonObject hostile = relay.state();
        const QByteArray state = stateFiles();
        const int requests = int(relay.requests().size());

        // A failed comparison leaves this lambda but not the test, which is why the callers ask
        // currentTestFailed() afterwards.
        const auto refused = [&] {
            QVERIFY(pc.cycle());
            QCOMPARE(idsOf(pc.fileRecords()), idsOf(held));
            QCOMPARE(pc.fileRecords(), held);
            // A locked editor shows no records, while the file must still hold them all.
            QCOMPARE(pc.editor->records(), pc.editor->isUnlocked() ? held : QJsonArray());
            QCOMPARE(pc.status->text(), Rollback);
            QCOMPARE(stateFiles(), state);
        };
        // Here the answer is refused twice, first while locked and then below with the vault open
        // again.
        if (between == "lock and unlock"_L1) {
            pc.editor->lock();
            refused();
            if (QTest::currentTestFailed())
                return;
            QString error;
            QVERIFY(pc.editor->unlock(Master, error));
        } else if (between == "restart"_L1) {
            QVERIFY(pc.restart());
        }
        refused();
        if (QTest::currentTestFailed())
            return;
        // Counts from the snapshot on, so the uploads that built the history are left out.
        // Refusing also means not overwriting the relay with the computer's own state.
        QCOMPARE(relay.requests().mid(requests).filter(u"PUT"_s), QStringList());
        QCOMPARE(relay.state().value("document"_L1), hostile.value("document"_L1));
        QCOMPARE(relay.state().value("version"_L1), hostile.value("version"_L1));

        // Back to the agreed state, the relay is followed again.
        relay.store(agreed.value("version"_L1).toInteger(), agreed.value("document"_L1).toObject());
        // The refusal must not stick. The agreed version is 4 in the swap rows and 3 in the
        // others.
        QVERIFY(pc.cycle());
        QCOMPARE(pc.status->text(), UpToDate + QString::number(agreed.value("version"_L1).toInteger()));
        QCOMPARE(pc.fileRecords(), held);
    }
};

// The editor is made of widgets, so this test needs a full QApplication, unlike its guiless
// neighbours.
QTEST_MAIN(TestRollback)
#include "tst_rollback.moc"
