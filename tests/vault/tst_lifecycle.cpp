/*
 * Drives a VaultEditor through creating, restoring, unlocking, sealing, locking and changing the
 * password of an encrypted vault, and compares what it holds, shows and saves afterwards. The
 * tests share one real sealed envelope and its two records, prepared once at the start, and put
 * them into fresh editors. Dialog answers are scripted, and callbacks such as persist and changed
 * are replaced by counters or by stubs that fail on purpose. Encryption runs in an external
 * engine, which some tests swap for a script with a fixed reply or for one that waits at a gate
 * file, so that a lock can land in the middle of a run.
 */
#include "support/editorfixture.h"

#include "vault/vaultdocument.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

// One text covers a wrong password, a refusal by the engine and an engine answer without a usable
// envelope, so the tests cannot tell these cases apart by message.
const QString EngineMessage = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;
const QString LockedStatus = u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s;
const QString OpenStatus = u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s;
// A valid lower-case UUID of 36 characters. Appending one more character to it gives the invalid
// 37-character id in the restore rows.
const QString SomeId = u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s;

// A missing or non-object envelope also comes out as an empty object here, so isEmpty() on the
// result means that nothing has been sealed yet.
QJsonObject envelopeOf(VaultEditor &editor)
{
    return editor.content().value(u"envelope"_s).toObject();
}

QStringList tabTitles(VaultEditor &editor)
{
    QStringList titles;
    auto *ribbon = editor.findChild<QTabWidget *>(u"ribbon"_s);
    // Without a ribbon the loop does not run and the list stays empty, so the caller's comparison
    // fails instead of the test crashing.
    for (int i = 0; ribbon && i < ribbon->count(); ++i)
        titles << ribbon->tabText(i);
    return titles;
}

QStringList commandsOf(VaultEditor &editor)
{
    QStringList names;
    // The command buttons share one object name and are told apart by their commandName property.
    // The result follows the widget tree, so callers should not rely on its order.
    const auto buttons = editor.findChildren<QPushButton *>(u"zafrelaCommand"_s);
    for (QPushButton *button : buttons)
        names << button->property("commandName").toString();
    return names;
}

} // namespace

class TestLifecycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase() once before the tests and cleanup() after each test function,
    // once per data row. A slot ending in _data supplies the rows for the slot of the same name.
    void initTestCase();
    void cleanup();

    void freshEditor();
    void creation_data();
    void creation();
    void creationWithoutLocation();
    void creationPersistFailure();
    void restoreContainer_data();
    void restoreContainer();
    void restoreRefusedKeepsUnlocked();
    void unlockPassword_data();
    void unlockPassword();
    void unlockDocument_data();
    void unlockDocument();
    void sealAssignsIds();
    void sealPersistFailure();
    void sealRefusals();
    void lockDuringEngine_data();
    void lockDuringEngine();
    void lockClosesDialogs();
    void lockWithPromptOpen_data();
    void lockWithPromptOpen();
    void idleLock();
    void changeMasterPassword_data();
    void changeMasterPassword();
    void changeRefused();
    void changeSealFailure();
    void messageAndPdf();

private:
    QString fakeEngine(const QString &reply);

    // Holds the generated engine scripts, the gate files and the PDF target. It is shared by the
    // whole run and deleted with the test object.
    QTemporaryDir scratch;
    QJsonObject good; // sealed by the real engine with Password: two records
    QJsonArray goodRecords;
    // Numbers the fake engine scripts so that a later one does not overwrite an earlier one.
    int scripts = 0;
};

// Writes a shell script that stands in for the engine and returns its path. The reply is placed
// between single quotes, so it must not contain one itself.
QString TestLifecycle::fakeEngine(const QString &reply)
{
    // The script reads its input to the end before answering, so the editor does not write into a
    // closed pipe. Passing the reply through '%s' keeps printf from interpreting percent signs or
    // backslashes in it.
    return TestSupport::writeScript(scratch.path(), u"fake-%1"_s.arg(++scripts),
                                    u"cat >/dev/null\nprintf '%s' '"_s + reply + u"'"_s);
}

void TestLifecycle::initTestCase()
{
    QVERIFY(scratch.isValid());
    // Later tests compare whole records in this order, so the number under "extra" must come back
    // from sealing and unlocking as a number.
    goodRecords = {QJsonObject{{u"id"_s, u"a1"_s}, {u"title"_s, u"Banco"_s}, {u"password"_s, u"uno"_s}},
                   QJsonObject{{u"id"_s, u"b2"_s}, {u"title"_s, u"Correo"_s}, {u"extra"_s, 7}}};
    good = seal(goodRecords);
    // If this check fails, Qt Test skips the test functions, which is right because they build on
    // this envelope.
    QCOMPARE(good.value(u"format"_s).toString(), u"kovra-encrypted-1"_s);
}

void TestLifecycle::cleanup()
{
    // Removes the whole group, including the pairing id that changeRefused() stores. It runs even
    // after a failed test, so that id cannot leak into the next one.
    QSettings(u"Brandolix"_s, u"Zafrela"_s).remove(u"ZafrelaSync"_s);
    // A dialog or window left open fails the test that caused it rather than disturbing a later
    // one.
    QCOMPARE(TestSupport::visibleTopLevels(), 0);
}

void TestLifecycle::freshEditor()
{
    VaultEditor editor;
    QCOMPARE(editor.statistics(), u"Zafrela bloqueada"_s);
    QVERIFY(!editor.isUnlocked());
    // The counter starts at zero, and the restore and lock tests measure their steps from there.
    QCOMPARE(editor.lockGeneration(), 0);

    const QJsonObject container = editor.content();
    // The three members are the model, the envelope and the vault id. Before creation the envelope
    // is present as an empty object, not left out.
    QCOMPARE(container.size(), 3);
    QCOMPARE(container.value(u"model"_s).toString(), u"kovra-vault-container-1"_s);
    QVERIFY(container.value(u"envelope"_s).isObject());
    QVERIFY(envelopeOf(editor).isEmpty());
    const QString id = container.value(u"vaultId"_s).toString();
    // 36 characters are 32 hexadecimal digits and four hyphens, so a generated id carries no
    // braces.
    QCOMPARE(id.size(), 36);
    QCOMPARE(id, id.toLower());
    QVERIFY(VaultDocument::acceptableVaultId(id));
    // A second editor must get another id, which shows that the id is generated per editor and is
    // not a constant.
    QVERIFY(VaultEditor().vaultIdentifier() != id);

    QCOMPARE(rowCount(editor), 0);
    QCOMPARE(list(editor)->accessibleName(), u"Credenciales"_s);
    QCOMPARE(editor.objectName(), u"vaultPremium"_s);
    QVERIFY(editor.findChild<QLabel *>(u"vaultTotpCode"_s));
    auto *search = editor.findChild<QLineEdit *>();
    QCOMPARE(search->placeholderText(), u"Buscar credenciales por nombre, usuario o dirección"_s);

    QTimer *idle = timer(editor, u"vaultIdle"_s);
    QTimer *clip = timer(editor, u"vaultClipboardClear"_s);
    QVERIFY(idle && clip);
    // The intervals are in milliseconds: five minutes without activity until the lock, and twenty
    // seconds for the clipboard timer.
    QCOMPARE(idle->interval(), 300000);
    QCOMPARE(clip->interval(), 20000);
    QVERIFY(idle->isSingleShot() && clip->isSingleShot());
    QVERIFY(!idle->isActive() && !clip->isActive());

    // Only commands whose features exist in the program; an integration the
    // build leaves out brings neither its tab nor its commands.
    QStringList tabs{u"Seguridad"_s, u"Credenciales"_s};
    QStringList expected{u"Crear o desbloquear"_s,
                         u"Bloquear"_s,
                         u"Cambiar contraseña maestra"_s,
                         u"Nueva credencial"_s,
                         u"Editar credencial"_s,
                         u"Eliminar credencial"_s,
                         u"Copiar contraseña"_s,
                         u"Importar Chrome / KeePass / Bitwarden"_s,
                         u"Exportar…"_s,
                         u"Copiar código TOTP"_s,
                         u"Copiar usuario"_s};
    // The optional tabs are appended at their place in the ribbon, because tab titles are compared
    // in order. The browser tab, for example, has to come before the authentication tab.
    if (ZAFRELA_WITH_BROWSER) {
        tabs << u"Navegador"_s;
        expected << u"Conectar navegador"_s << u"Desconectar navegador"_s << u"Estado de los navegadores"_s;
    }
    tabs << u"Autenticación"_s;
    if (ZAFRELA_WITH_DESKTOP) {
        tabs << u"Aplicaciones"_s;
        expected << u"Activar desbloqueo rápido"_s << u"Desbloquear sin contraseña"_s
                 << u"Desactivar desbloqueo rápido"_s << u"Activar en aplicaciones"_s
                 << u"Desactivar en aplicaciones"_s;
    }
    if (ZAFRELA_WITH_SYNC) {
        tabs << u"Móvil y Cloudflare"_s;
        expected << u"Configurar sincronización"_s << u"Vincular esta zafrela"_s << u"Copiar código móvil"_s
                 << u"Sincronizar ahora"_s << u"Desvincular"_s;
    }
    QCOMPARE(tabTitles(editor), tabs);
    // Both command lists are sorted before the comparison, so a moved button passes while a
    // missing, extra or duplicate one still fails.
    QStringList commands = commandsOf(editor);
    commands.sort();
    expected.sort();
    QCOMPARE(commands, expected);
}

void TestLifecycle::creation_data()
{
    // The first two columns are the answers typed into the two prompts, where QString() cancels
    // the prompt. An empty "shown" means that no message may appear, and "dialogs" is the number
    // of prompts expected.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<bool>("created");

    QTest::addRow("created") << Password << Password << QString() << 2 << true;
    // These two rows sit on either side of the length limit: twelve letters are accepted, while
    // eleven are refused after the first prompt, so the repeat is not asked for.
    QTest::addRow("twelve characters") << u"abcdefghijkl"_s << u"abcdefghijkl"_s << QString() << 2 << true;
    QTest::addRow("eleven characters") << u"abcdefghijk"_s << QString() << u"Usa al menos 12 caracteres."_s << 1
                                       << false;
    // Says why instead of closing silently.
    QTest::addRow("repeat differs") << u"abcdefghijkl"_s << u"abcdefghijkL"_s << u"Las contraseñas no coinciden."_s << 2
                                    << false;
    QTest::addRow("first cancelled") << QString() << QString() << QString() << 1 << false;
    QTest::addRow("repeat cancelled") << Password << QString() << QString() << 2 << false;
}

void TestLifecycle::creation()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, shown);
    QFETCH(int, dialogs);
    QFETCH(bool, created);

    VaultEditor editor;
    int locations = 0, persisted = 0, touched = 0;
    // Counts the call and returns true, because the incremented counter is above zero. The persist
    // stubs in later tests use the same idiom.
    editor.chooseLocation = [&] { return ++locations > 0; };
    editor.persist = [&](QString &) {
        ++persisted;
        // The window writes content(): it must already carry the new envelope.
        return !envelopeOf(editor).isEmpty();
    };
    editor.changed = [&] { ++touched; };
    {
        Dialogs answers({first, second});
        command(editor, u"Crear o desbloquear"_s)->click();
        // The number of prompts shows where creation stopped: one when the first answer is
        // cancelled or too short, two once the repeat has been asked for.
        QCOMPARE(answers.labels.size(), dialogs);
        QCOMPARE(answers.labels.first(), u"Crea una contraseña maestra (mínimo 12 caracteres)"_s);
        if (dialogs > 1)
            QCOMPARE(answers.labels.at(1), u"Repite la contraseña"_s);
        QCOMPARE(answers.messages, shown.isEmpty() ? QStringList() : QStringList{shown});
    }
    // The location is requested before the first password prompt, so the count is one even in the
    // rows where creation is then cancelled.
    QCOMPARE(locations, 1);
    QCOMPARE(editor.isUnlocked(), created);
    QCOMPARE(persisted, created ? 1 : 0);
    QCOMPARE(touched, created ? 1 : 0);
    // The idle countdown starts with a successful creation, since that leaves the vault open, and
    // stays off otherwise.
    QCOMPARE(timer(editor, u"vaultIdle"_s)->isActive(), created);
    if (!created) {
        QVERIFY(envelopeOf(editor).isEmpty());
        QCOMPARE(editor.statistics(), u"Zafrela bloqueada"_s);
        return;
    }
    QCOMPARE(editor.statistics(), u"Zafrela local abierta"_s);
    QVERIFY(editor.records().isEmpty());
    // An empty result means the envelope opens. Trying the same password with one extra letter
    // shows that the envelope really depends on the password.
    QCOMPARE(openError(envelopeOf(editor), first), QString());
    QCOMPARE(openError(envelopeOf(editor), first + u'x'), EngineMessage);
}

void TestLifecycle::creationWithoutLocation()
{
    VaultEditor editor;
    int locations = 0;
    // Returning false stands for a user who picks no file. Creation must then end before a
    // password is asked for.
    editor.chooseLocation = [&] {
        ++locations;
        return false;
    };
    // The first promptUnlock() uses neither answer, so the unlock prompt further down still
    // receives the first one.
    Dialogs answers({Password, Password});
    editor.promptUnlock();
    QCOMPARE(locations, 1);
    QVERIFY(answers.labels.isEmpty());
    QVERIFY(envelopeOf(editor).isEmpty());

    // A vault that already has an envelope needs no location.
    QString error;
    // Once an envelope is in place, the same promptUnlock() takes the unlocking path: one prompt
    // instead of two, and the location count stays at one.
    QVERIFY(editor.restore(container(good, SomeId), error));
    editor.promptUnlock();
    QCOMPARE(locations, 1);
    QCOMPARE(answers.labels, QStringList{u"Contraseña maestra"_s});
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.records(), goodRecords);
}

void TestLifecycle::creationPersistFailure()
{
    VaultEditor editor;
    // The failure comes after the envelope has been made, so the editor has to take the envelope
    // back as well as show this text to the user.
    editor.persist = [](QString &error) {
        error = u"No se pudo escribir el archivo."_s;
        return false;
    };
    {
        Dialogs answers({Password, Password});
        editor.promptUnlock();
        QCOMPARE(answers.messages, QStringList{u"No se pudo escribir el archivo."_s});
    }
    QVERIFY(!editor.isUnlocked());
    // A leftover envelope would send the next promptUnlock() down the unlocking path, for a vault
    // that was not saved.
    QVERIFY(envelopeOf(editor).isEmpty());

    // Still an empty vault: creation can be tried again.
    editor.persist = [](QString &) { return true; };
    Dialogs answers({Password, Password});
    editor.promptUnlock();
    QVERIFY(answers.messages.isEmpty());
    QVERIFY(editor.isUnlocked());
}

void TestLifecycle::restoreContainer_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("keptId"); // empty: a fresh id is generated

    // An acceptable id is kept exactly as given. The braces and capitals must survive, since the
    // test compares the text and not the UUID value.
    const QString braced = u"{0B0E5C1E-5D8C-4F7E-9A6B-2B1C3D4E5F60}"_s;
    QTest::addRow("plain id") << container(good, SomeId) << QString() << SomeId;
    QTest::addRow("braces and upper case") << container(good, braced) << QString() << braced;
    // A missing, empty or non-string id is replaced by a fresh one, whereas a non-empty string
    // that is not a UUID makes the whole restore fail.
    QTest::addRow("id missing") << container(good, QJsonValue::Undefined) << QString() << QString();
    QTest::addRow("id empty") << container(good, u""_s) << QString() << QString();
    QTest::addRow("id a number") << container(good, 7) << QString() << QString();

    const QString badId = u"Identificador de zafrela inválido."_s;
    const QString invalid = u"Zafrela inválida."_s;
    QTest::addRow("id not a uuid") << container(good, u"abc"_s) << badId << QString();
    QTest::addRow("id uuid with junk") << container(good, SomeId + u'0') << badId << QString();
    QJsonObject wrongModel = container(good, SomeId);
    wrongModel.insert(u"model"_s, u"kovra-vault-1"_s);
    QTest::addRow("model wrong") << wrongModel << invalid << QString();
    // The row above holds its own copy of the object, so changing it here does not affect that
    // row.
    wrongModel.remove(u"model"_s);
    QTest::addRow("model missing") << wrongModel << invalid << QString();
    // Everything but the format name still comes from the good envelope, so the refusal can be due
    // only to that name.
    QJsonObject wrongFormat = good;
    wrongFormat.insert(u"format"_s, u"kovra-encrypted-2"_s);
    QTest::addRow("format wrong") << container(wrongFormat, SomeId) << invalid << QString();
    QTest::addRow("envelope empty") << container(QJsonObject(), SomeId) << invalid << QString();
    QJsonObject notObject = container(good, SomeId);
    notObject.insert(u"envelope"_s, u"kovra-encrypted-1"_s);
    QTest::addRow("envelope not an object") << notObject << invalid << QString();
}

void TestLifecycle::restoreContainer()
{
    QFETCH(QJsonObject, input);
    QFETCH(QString, error);
    QFETCH(QString, keptId);

    VaultEditor editor;
    const QJsonObject before = editor.content();
    QString reported;
    const bool ok = editor.restore(input, reported);
    if (!error.isEmpty()) {
        QVERIFY(!ok);
        QCOMPARE(reported, error);
        // A refused container must leave no trace: the editor keeps its own id and envelope, and
        // the lock counter does not move.
        QCOMPARE(editor.content(), before);
        QCOMPARE(editor.lockGeneration(), 0);
        return;
    }
    QVERIFY2(ok, qPrintable(reported));
    QVERIFY(!editor.isUnlocked());
    // A successful restore counts as a lock even when the editor was locked already, so the
    // counter goes from 0 to 1.
    QCOMPARE(editor.lockGeneration(), 1);
    QCOMPARE(envelopeOf(editor), good);
    const QString id = editor.vaultIdentifier();
    if (keptId.isEmpty()) {
        QCOMPARE(id.size(), 36);
        QVERIFY(VaultDocument::acceptableVaultId(id));
        // The replacement id must also differ from the one the editor had before, otherwise two
        // different vaults would share an identity.
        QVERIFY(id != before.value(u"vaultId"_s).toString());
    } else {
        QCOMPARE(id, keptId);
    }
    QCOMPARE(editor.content().value(u"vaultId"_s).toString(), id);
    // Restoring decrypts nothing. The two rows appear after the unlock below.
    QCOMPARE(rowCount(editor), 0);

    QString unlockError;
    QVERIFY2(editor.unlock(Password, unlockError), qPrintable(unlockError));
    QCOMPARE(editor.records(), goodRecords);
    QCOMPARE(rowCount(editor), 2);
}

void TestLifecycle::restoreRefusedKeepsUnlocked()
{
    VaultEditor editor;
    QVERIFY(open(editor, goodRecords));
    // Taken after opening, because restoring a container raises the counter as well.
    const qint64 generation = editor.lockGeneration();
    const QJsonObject before = editor.content();

    QString error;
    // The id has to be checked before the open vault is touched, or a bad file would lock the user
    // out of the current one.
    QVERIFY(!editor.restore(container(good, u"abc"_s), error));
    QCOMPARE(error, u"Identificador de zafrela inválido."_s);
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.records(), goodRecords);
    QCOMPARE(editor.content(), before);
    QCOMPARE(editor.lockGeneration(), generation);
    QCOMPARE(rowCount(editor), 2);

    // A usable container replaces the open vault, locked.
    const QJsonObject other = seal({}, u"otra-contraseña-larga"_s);
    QVERIFY(editor.restore(container(other, SomeId), error));
    QVERIFY(!editor.isUnlocked());
    QVERIFY(editor.records().isEmpty());
    QCOMPARE(rowCount(editor), 0);
    // Replacing an open vault counts as one lock, not as one for closing the old vault and another
    // for loading the new one.
    QCOMPARE(editor.lockGeneration(), generation + 1);
}

void TestLifecycle::unlockPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("fromUnlocked");
    QTest::addColumn<QString>("shown");

    QTest::addRow("right") << Password << false << QString();
    QTest::addRow("wrong") << u"contraseña-equivocada"_s << false << EngineMessage;
    QTest::addRow("right again while unlocked") << Password << true << QString();
    QTest::addRow("wrong while unlocked") << u"contraseña-equivocada"_s << true << EngineMessage;
}

void TestLifecycle::unlockPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, fromUnlocked);
    QFETCH(QString, shown);

    VaultEditor editor;
    QString error;
    QVERIFY(editor.restore(container(good, SomeId), error));
    if (fromUnlocked) {
        QVERIFY(editor.unlock(Password, error));
        // Selecting the second row leaves a mark: rebuilding the list clears the selection to -1,
        // while an untouched list still reports 1.
        select(editor, 1);
    }
    {
        Dialogs answers({password});
        editor.promptUnlock();
        QCOMPARE(answers.labels, QStringList{u"Contraseña maestra"_s});
        QCOMPARE(answers.messages, shown.isEmpty() ? QStringList() : QStringList{shown});
    }
    // A wrong password does not close a vault that is already open. From the locked state the same
    // password gives false || false, so the vault stays locked.
    const bool unlocked = shown.isEmpty() || fromUnlocked;
    QCOMPARE(editor.isUnlocked(), unlocked);
    QCOMPARE(editor.records(), unlocked ? goodRecords : QJsonArray());
    QCOMPARE(rowCount(editor), unlocked ? 2 : 0);
    QCOMPARE(timer(editor, u"vaultIdle"_s)->isActive(), unlocked);
    // Unlocking reads the envelope without sealing it again, so it stays identical to the one
    // restored.
    QCOMPARE(envelopeOf(editor), good);

    // Reloading rebuilds the list; a failure leaves it as it was.
    if (fromUnlocked)
        QCOMPARE(currentRecord(editor), shown.isEmpty() ? -1 : 1);
}

void TestLifecycle::unlockDocument_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("records");

    const QString invalid = u"Zafrela inválida."_s;
    // Each reply is printed as it stands by the fake engine. It has to report success and carry a
    // document with the right model and an array of entries, or the unlock fails.
    QTest::addRow("entries an object") << uR"({"ok":true,"document":{"model":"kovra-vault-1","entries":{}}})"_s
                                       << invalid << 0;
    QTest::addRow("model wrong") << uR"({"ok":true,"document":{"model":"kovra-vault-2","entries":[]}})"_s << invalid
                                 << 0;
    QTest::addRow("no document") << uR"({"ok":true})"_s << invalid << 0;
    QTest::addRow("empty vault") << uR"({"ok":true,"document":{"model":"kovra-vault-1","entries":[]}})"_s << QString()
                                 << 0;
    // Entries are not filtered: the bare number 3 counts as a record too, which makes two records
    // and two rows.
    QTest::addRow("other members ignored")
        << uR"({"ok":true,"document":{"model":"kovra-vault-1","entries":[{"title":"x"},3],"more":1}})"_s << QString()
        << 2;
    // The engine's own error text is not passed on. The user sees the fixed message instead.
    QTest::addRow("engine refuses") << uR"({"ok":false,"error":"texto del motor"})"_s << EngineMessage << 0;
}

void TestLifecycle::unlockDocument()
{
    QFETCH(QString, reply);
    QFETCH(QString, error);
    QFETCH(int, records);

    VaultEditor editor;
    QString reported;
    QVERIFY(editor.restore(container(good, SomeId), reported));
    // From here on the engine gives the row's reply whatever the password is, so the outcome
    // depends only on how the editor checks the document.
    const TestSupport::EngineOverride engine(fakeEngine(reply));
    const bool ok = editor.unlock(Password, reported);
    QCOMPARE(ok, error.isEmpty());
    QCOMPARE(reported, error);
    QCOMPARE(editor.isUnlocked(), ok);
    QCOMPARE(editor.records().size(), records);
    QCOMPARE(rowCount(editor), records);
}

void TestLifecycle::sealAssignsIds()
{
    // The first four records have no usable id: a number, null, an empty string and none at all.
    // The last two have non-empty strings, which must be kept although they are not UUIDs.
    const QJsonArray input{
        QJsonObject{{u"id"_s, 5}, {u"title"_s, u"número"_s}},
        QJsonObject{{u"id"_s, QJsonValue::Null}, {u"title"_s, u"nulo"_s}},
        QJsonObject{{u"id"_s, u""_s}, {u"title"_s, u"vacío"_s}},
        QJsonObject{{u"title"_s, u"sin id"_s}, {u"urls"_s, QJsonArray{u"https://a.example"_s}}},
        QJsonObject{{u"id"_s, u"mío"_s}, {u"title"_s, u"propio"_s}, {u"appPath"_s, u"/usr/bin/x"_s}},
        QJsonObject{{u"id"_s, u"conflict-0123456789abcdef0123456789abcdef"_s}},
    };
    VaultEditor editor;
    QVERIFY(open(editor, input));
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    QString error;
    QVERIFY2(editor.seal(error), qPrintable(error));
    QCOMPARE(persisted, 1);

    const QJsonArray sealed = editor.records();
    QCOMPARE(sealed.size(), input.size());
    QStringList fresh;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject record = sealed.at(i).toObject();
        const QString id = record.value(u"id"_s).toString();
        QCOMPARE(id.size(), 36);
        QVERIFY(VaultDocument::acceptableVaultId(id));
        fresh << id;
        // With the ids taken out on both sides the records must be equal, so assigning an id may
        // not drop or change another member.
        QJsonObject rest = record;
        rest.remove(u"id"_s);
        QJsonObject original = input.at(i).toObject();
        original.remove(u"id"_s);
        QCOMPARE(rest, original);
    }
    // Four ids must remain once duplicates are removed, which proves that no id was handed out
    // twice.
    fresh.removeDuplicates();
    QCOMPARE(fresh.size(), 4);
    QCOMPARE(sealed.at(4), input.at(4));
    QCOMPARE(sealed.at(5), input.at(5));

    // What was sealed is exactly what the editor holds.
    editor.lock();
    // Unlocking again reads the records back from the envelope. This would fail if the new ids had
    // been set in memory but not sealed.
    QVERIFY(editor.unlock(Password, error));
    QCOMPARE(editor.records(), sealed);
}

void TestLifecycle::sealPersistFailure()
{
    VaultEditor editor;
    QVERIFY(open(editor, goodRecords));
    const QJsonObject before = editor.content();
    QJsonObject written;
    editor.persist = [&](QString &error) {
        // Captures what would reach the disk at the moment of writing. The new envelope must be in
        // place by then, and must be gone again once the write has failed.
        written = editor.content();
        error = u"Disco lleno."_s;
        return false;
    };
    QString error;
    QVERIFY(!editor.seal(error));
    QCOMPARE(error, u"Disco lleno."_s);
    QVERIFY(written.value(u"envelope"_s) != before.value(u"envelope"_s));
    QCOMPARE(editor.content(), before);
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.records(), goodRecords);

    editor.persist = [](QString &) { return true; };
    QVERIFY(editor.seal(error));
    // Sealing the same records with the same password still gives a different envelope, so a
    // change in content() is proof that a seal took place.
    QVERIFY(editor.content() != before);
    QCOMPARE(openError(envelopeOf(editor), Password), QString());
}

void TestLifecycle::sealRefusals()
{
    VaultEditor editor;
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    QString error;
    // A locked editor has neither records nor password to seal with, and must refuse before
    // anything is written.
    QVERIFY(!editor.seal(error));
    QCOMPARE(error, u"Zafrela bloqueada."_s);

    QVERIFY(open(editor, goodRecords));
    const QJsonObject before = editor.content();
    // An engine answer without a usable envelope must not replace the good one.
    for (const QString &reply :
         {uR"({"ok":true,"envelope":{}})"_s, uR"({"ok":true})"_s, uR"({"ok":false,"error":"x"})"_s}) {
        // The three replies are success with an empty envelope, success without one, and a
        // refusal. The vault stays open after each, so the next pass starts from the same state.
        const TestSupport::EngineOverride engine(fakeEngine(reply));
        QVERIFY(!editor.seal(error));
        QCOMPARE(error, EngineMessage);
        QCOMPARE(editor.content(), before);
        QVERIFY(editor.isUnlocked());
    }
    QCOMPARE(persisted, 0);
}

void TestLifecycle::lockDuringEngine_data()
{
    QTest::addColumn<bool>("sealing");
    QTest::addColumn<bool>("reopen");

    QTest::addRow("unlock") << false << false;
    QTest::addRow("seal") << true << false;
    // Here the vault is open again when the seal finishes, so checking isUnlocked() at the end
    // would not be enough. The seal must notice that a lock happened in between and discard its
    // result.
    QTest::addRow("seal, locked and opened again") << true << true;
}

void TestLifecycle::lockDuringEngine()
{
    QFETCH(bool, sealing);
    QFETCH(bool, reopen);

    VaultEditor editor;
    QString error;
    QVERIFY(editor.restore(container(good, SomeId), error));
    if (sealing)
        QVERIFY(editor.unlock(Password, error));
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };

    // The row's tag gives it a gate file of its own, so a gate opened by an earlier row cannot let
    // this engine through at once.
    const QString gate = scratch.filePath(u"gate-"_s + QString::fromLatin1(QTest::currentDataTag()));
    const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
    // The calls below do not return until the engine answers, yet they keep processing events
    // while waiting, and that is when this timer fires. The lock comes before the gate opens, so
    // the answer cannot arrive first.
    QTimer::singleShot(300, &editor, [&] {
        editor.lock();
        QVERIFY(TestSupport::openGate(gate));
        if (reopen) {
            QString nested;
            // This runs inside the outer seal's wait. The gate is already open, so the nested
            // unlock can finish before that seal returns.
            QVERIFY(editor.unlock(Password, nested));
        }
    });
    if (sealing) {
        QVERIFY(!editor.seal(error));
        QCOMPARE(error, u"La zafrela se bloqueó durante el cifrado."_s);
    } else {
        QVERIFY(!editor.unlock(Password, error));
        QCOMPARE(error, u"La sesión se bloqueó durante el desbloqueo."_s);
    }
    QCOMPARE(editor.isUnlocked(), reopen);
    QCOMPARE(editor.records(), reopen ? goodRecords : QJsonArray());
    QCOMPARE(rowCount(editor), reopen ? 2 : 0);
    // The late result may not replace the envelope, and persist must not have been called for it
    // either.
    QCOMPARE(envelopeOf(editor), good);
    QCOMPARE(persisted, 0);
}

void TestLifecycle::lockClosesDialogs()
{
    VaultEditor editor;
    QVERIFY(open(editor, goodRecords));

    // One dialog on the editor, one nested inside it, one under a child widget.
    auto *outer = new QDialog(&editor);
    auto *outerEdit = new QLineEdit(u"secreto"_s, outer);
    auto *inner = new QDialog(outer);
    auto *holder = new QWidget(inner);
    auto *innerEdit = new QLineEdit(u"otro secreto"_s, holder);
    auto *deep = new QDialog(list(editor));
    auto *deepEdit = new QLineEdit(u"más"_s, deep);
    deepEdit->setEchoMode(QLineEdit::Password);
    for (QDialog *dialog : {outer, inner, deep})
        dialog->show();

    editor.lock();
    // The lock hides and rejects the dialogs but does not delete them, so code waiting on one
    // still finds a valid object with a Rejected result.
    for (QDialog *dialog : {outer, inner, deep}) {
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }
    for (QLineEdit *edit : {outerEdit, innerEdit, deepEdit}) {
        QVERIFY(edit->text().isEmpty());
        // Empty text is not enough, because QLineEdit::clear() can be undone and would give the
        // secret back. The undo history has to be gone as well.
        QVERIFY(!edit->isUndoAvailable());
    }
    QVERIFY(!editor.isUnlocked());
    QVERIFY(editor.records().isEmpty());
    // Deleting the outer dialog also deletes the inner one and their fields. The third dialog
    // belongs to the list and is deleted separately.
    delete outer;
    delete deep;
}

void TestLifecycle::lockWithPromptOpen_data()
{
    QTest::addColumn<bool>("creating");
    QTest::addColumn<QString>("lockAt"); // the label of the dialog open at the lock

    QTest::addRow("unlock prompt") << false << u"Contraseña maestra"_s;
    QTest::addRow("creation prompt") << true << u"Crea una contraseña maestra (mínimo 12 caracteres)"_s;
    QTest::addRow("creation repeat") << true << u"Repite la contraseña"_s;
}

void TestLifecycle::lockWithPromptOpen()
{
    QFETCH(bool, creating);
    QFETCH(QString, lockAt);

    VaultEditor editor;
    QString error;
    if (!creating)
        QVERIFY(editor.restore(container(good, SomeId), error));
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    const qint64 generation = editor.lockGeneration();

    bool cleared = false;
    Dialogs answers({Password, Password});
    answers.during = [&](QWidget *modal) {
        auto *input = qobject_cast<QInputDialog *>(modal);
        // Prompts before the chosen one are answered normally. In the "creation repeat" row the
        // first password has therefore been accepted already when the lock comes.
        if (!input || input->labelText() != lockAt)
            return;
        auto *edit = input->findChild<QLineEdit *>();
        // Text is typed in first, so that an empty field afterwards shows that the lock cleared
        // it.
        edit->setText(Password);
        editor.lock();
        // Read inside the callback, while the prompt still exists. The flag also stays false if no
        // prompt with the expected label appeared.
        cleared = edit->text().isEmpty() && !input->isVisible() && input->result() == QDialog::Rejected;
    };
    editor.promptUnlock();
    QVERIFY(cleared);
    // A lock during a prompt ends the operation silently, without a cancelled or wrong password
    // notice.
    QVERIFY(answers.messages.isEmpty());
    QVERIFY(!editor.isUnlocked());
    QCOMPARE(envelopeOf(editor), creating ? QJsonObject() : good);
    QCOMPARE(editor.lockGeneration(), generation + 1);
    QCOMPARE(persisted, 0);
}

void TestLifecycle::idleLock()
{
    VaultEditor editor;
    editor.show();
    // A second window outside the editor, used to show that activity elsewhere in the application
    // also postpones the lock.
    QWidget other;
    other.show();
    QTimer *idle = timer(editor, u"vaultIdle"_s);
    QListView *rows = list(editor);

    // While locked nothing starts the countdown.
    QTest::keyClick(rows, Qt::Key_Down);
    QVERIFY(!idle->isActive());

    QVERIFY(open(editor, goodRecords));
    QVERIFY(idle->isActive());
    idle->setTimerType(Qt::PreciseTimer); // a coarse timer may be rescheduled by 5 %
    // Ten seconds make a restart measurable: after a 300 ms wait about 9700 ms remain, which is
    // below 9800, while a fresh start leaves more than 9900.
    idle->setInterval(10000);
    idle->start();
    QTest::qWait(300);
    const int waited = idle->remainingTime();
    QVERIFY(waited < 9800);

    // Moving the mouse without a button pressed does not count as activity, so the remaining time
    // may not go up.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(rows->viewport(), &move);
    QVERIFY(idle->remainingTime() <= waited);

    QTest::keyClick(rows, Qt::Key_Down);
    QVERIFY(idle->remainingTime() > 9900);

    // Lets the countdown fall below 9900 again. Without this wait the next check would pass even
    // if the click restarted nothing.
    QTest::qWait(300);
    QTest::mouseClick(&other, Qt::LeftButton);
    QVERIFY(idle->remainingTime() > 9900);

    QTest::qWait(300);
    QTest::keyClick(&other, Qt::Key_B);
    QVERIFY(idle->remainingTime() > 9900);

    // Shortened so that the timer runs out by itself. QTRY_VERIFY keeps handling events until the
    // lock has happened.
    idle->setInterval(200);
    idle->start();
    QTRY_VERIFY(!editor.isUnlocked());
    QVERIFY(editor.records().isEmpty());
    QCOMPARE(rowCount(editor), 0);
    // Once the vault has locked itself, further key presses must not start the countdown again.
    QTest::keyClick(&other, Qt::Key_B);
    QVERIFY(!idle->isActive());
    editor.hide();
    other.hide();
}

void TestLifecycle::changeMasterPassword_data()
{
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("repeated");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("shown"); // what the user is told

    const QString next = u"nueva-contraseña-segura"_s;
    QTest::addRow("changed") << next << next << 2 << true << u"Contraseña maestra cambiada."_s;
    // The repeat is valid here on purpose. With one dialog expected, the row shows that the length
    // is checked before the repeat is asked for.
    QTest::addRow("eleven characters") << u"abcdefghijk"_s << u"abcdefghijk"_s << 1 << false
                                       << u"Usa al menos 12 caracteres."_s;
    QTest::addRow("repeat differs") << next << next + u'!' << 2 << false << u"Las contraseñas no coinciden."_s;
    QTest::addRow("cancelled") << QString() << QString() << 1 << false << QString();
    QTest::addRow("repeat cancelled") << next << QString() << 2 << false << QString();
}

void TestLifecycle::changeMasterPassword()
{
    QFETCH(QString, fresh);
    QFETCH(QString, repeated);
    QFETCH(int, dialogs);
    QFETCH(bool, changed);
    QFETCH(QString, shown);

    VaultEditor editor;
    QVERIFY(open(editor, goodRecords));
    int persisted = 0, touched = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    editor.changed = [&] { ++touched; };
    select(editor, 1);
    // Compared with content() further down, to show that the envelope is replaced in the
    // successful row and left alone in the others.
    const QJsonObject before = editor.content();
    {
        Dialogs answers({fresh, repeated});
        command(editor, u"Cambiar contraseña maestra"_s)->click();
        QCOMPARE(answers.labels.size(), dialogs);
        QCOMPARE(answers.labels.first(), u"Nueva contraseña (mínimo 12 caracteres)"_s);
        if (dialogs > 1)
            QCOMPARE(answers.labels.at(1), u"Repite la nueva contraseña"_s);
        QCOMPARE(answers.messages, shown.isEmpty() ? QStringList() : QStringList{shown});
    }
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.records(), goodRecords);
    QCOMPARE(currentRecord(editor), 1); // the list is not rebuilt
    QCOMPARE(persisted, changed ? 1 : 0);
    QCOMPARE(touched, changed ? 1 : 0);
    QCOMPARE(editor.content() != before, changed);

    const QString inForce = changed ? fresh : Password;
    QString error;
    editor.lock();
    // Tries the password that must not work: the old one after a change, the proposed one
    // otherwise. In the "repeat differs" row, for example, that is the new password, which did not
    // take effect.
    QCOMPARE(editor.unlock(changed ? Password : u"nueva-contraseña-segura"_s, error), false);
    QVERIFY2(editor.unlock(inForce, error), qPrintable(error));
    QCOMPARE(editor.records(), goodRecords);
    // Later seals use the password in force.
    QVERIFY(editor.seal(error));
    QCOMPARE(openError(envelopeOf(editor), inForce), QString());
}

void TestLifecycle::changeRefused()
{
    VaultEditor editor;
    Dialogs answers; // every input cancelled

    // Locked: nothing is asked.
    command(editor, u"Cambiar contraseña maestra"_s)->click();
    QVERIFY(answers.labels.isEmpty() && answers.messages.isEmpty());

    QVERIFY(open(editor, goodRecords));
    const QJsonObject before = editor.content();
    QSettings settings(u"Brandolix"_s, u"Zafrela"_s);
    // Storing this editor's own id marks the vault as paired. The change is then refused with an
    // explanation before a password is asked for.
    settings.setValue(u"ZafrelaSync/vaultId"_s, editor.vaultIdentifier());
    settings.sync();
    command(editor, u"Cambiar contraseña maestra"_s)->click();
    QCOMPARE(answers.messages,
             QStringList{u"La renovación de la contraseña maestra de una zafrela vinculada requiere actualizar "
                         u"ambos dispositivos. Esta primera versión mantiene la actual para conservar el acceso."_s});
    QVERIFY(answers.labels.isEmpty());
    QCOMPARE(editor.content(), before);

    // Another vault's pairing does not stand in the way.
    settings.setValue(u"ZafrelaSync/vaultId"_s, VaultDocument::newId());
    settings.sync();
    command(editor, u"Cambiar contraseña maestra"_s)->click();
    // The prompt now appears, and the helper cancels it for lack of an answer. One label is
    // therefore the whole record, as none was added before.
    QCOMPARE(answers.labels.size(), 1);
}

void TestLifecycle::changeSealFailure()
{
    VaultEditor editor;
    QVERIFY(open(editor, goodRecords));
    const QJsonObject before = editor.content();
    // The write fails after the new envelope has been made, so both the envelope and the password
    // held in memory have to go back to the old ones.
    editor.persist = [](QString &error) {
        error = u"Disco lleno."_s;
        return false;
    };
    const QString next = u"nueva-contraseña-segura"_s;
    {
        Dialogs answers({next, next});
        command(editor, u"Cambiar contraseña maestra"_s)->click();
        QCOMPARE(answers.messages, QStringList{u"Disco lleno."_s});
    }
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.content(), before);

    // The old password stays in force for the next seal.
    editor.persist = [](QString &) { return true; };
    QString error;
    QVERIFY(editor.seal(error));
    // The vault stayed open, so its content alone would not reveal which password is held. Sealing
    // once more and trying both passwords does.
    QCOMPARE(openError(envelopeOf(editor), Password), QString());
    QCOMPARE(openError(envelopeOf(editor), next), EngineMessage);

    // A lock while the new envelope is made keeps nothing of the change.
    const QJsonObject sealedBefore = editor.content();
    const QString gate = scratch.filePath(u"gate-password"_s);
    const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
    {
        Dialogs answers({next, next});
        answers.during = [&](QWidget *modal) {
            auto *input = qobject_cast<QInputDialog *>(modal);
            // The timer starts at the second prompt, the last step before sealing. Started at the
            // first one, it could lock the vault while a prompt was still open.
            if (input && input->labelText() == u"Repite la nueva contraseña"_s)
                QTimer::singleShot(300, &editor, [&] {
                    editor.lock();
                    QVERIFY(TestSupport::openGate(gate));
                });
        };
        command(editor, u"Cambiar contraseña maestra"_s)->click();
        QCOMPARE(answers.messages, QStringList{u"La zafrela se bloqueó durante el cifrado."_s});
    }
    QVERIFY(!editor.isUnlocked());
    // The engine did deliver an envelope after the gate opened, but it belongs to a session that
    // has ended, so the earlier one must remain.
    QCOMPARE(editor.content(), sealedBefore);
}

void TestLifecycle::messageAndPdf()
{
    VaultEditor editor;
    bool checked = false;
    {
        Dialogs answers;
        // message() returns after the box has been closed, so its icon, title, button and parent
        // are inspected while it is still open.
        answers.during = [&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            checked = box && box->icon() == QMessageBox::Warning && box->windowTitle() == u"Zafrela"_s
                && box->buttons().size() == 1 && box->button(QMessageBox::Ok) && box->parentWidget() == &editor;
        };
        editor.message(u"Un aviso <b>literal</b>"_s);
        QCOMPARE(answers.messages, QStringList{u"Un aviso <b>literal</b>"_s});
    }
    QVERIFY(checked);

    const QString path = scratch.filePath(u"salida.pdf"_s);
    QString error;
    // The call reports a reason and writes nothing. No other test uses this path, so a file found
    // there could come only from this call.
    editor.pdf(path, error);
    QCOMPARE(error, u"La zafrela no permite exportar credenciales en claro."_s);
    QVERIFY(!QFile::exists(path));
}

// Supplies main() with the application object that widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
