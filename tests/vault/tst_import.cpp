/*
 * Tests how a vault editor takes in credentials from another program, first by handing JSON
 * records straight to importEntries, then by driving importDialog through its real modal windows.
 * Each row starts with a new, unlocked, empty editor whose persist and changed callbacks count
 * calls in the fixture, and a non-empty persistError makes the next save fail. Outcomes are read
 * from the editor's records, from its sealed envelope and, where it matters, from what the engine
 * decrypts out of that envelope. The closing test leaves the editor aside and holds the engine's
 * one-time-code commands to the verdicts, messages and codes of VaultTotp.
 */
#include "support/editorfixture.h"

#include "vault/vaultdocument.h"
#include "vault/vaulttotp.h"
#include "vault/vaultui.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

// One message serves both ends of the range: an import of no records and one that takes the vault
// past its limit.
const QString TooMany = u"Importación vacía o demasiado grande."_s;
const QString Invalid = u"Credencial importada inválida."_s;
const QString BadTotp = u"Clave o parámetros TOTP inválidos."_s;
const QString DialogTitle = u"Importar Chrome, KeePass o Bitwarden"_s;
const QStringList DialogFilters{u"Exportaciones (*.kdbx *.json *.xml *.csv)"_s, u"Todos los archivos (*)"_s};

// Rebuilds the confirmation question word for word, so a change to the dialog's text must be made
// here too. Zero takes the plural: 0 records and 1 skipped give "0 credenciales, 1 elemento no
// compatible omitido".
QString summary(const QString &provider, int records, int skipped)
{
    // Every count agrees with its number: "1 credencial", "1 elemento … omitido".
    const QString found = records == 1 ? u"1 credencial"_s : QString::number(records) + u" credenciales"_s;
    const QString left = skipped == 1 ? u"1 elemento no compatible omitido"_s
                                      : QString::number(skipped) + u" elementos no compatibles omitidos"_s;
    return provider + u": "_s + found + u", "_s + left
        + u".\nSe añadirán a la zafrela cifrada; las existentes se "
          u"conservan.\nEl archivo de exportación original sigue en el equipo en texto plano.\n¿Importar?"_s;
}

// Titles are numbered from 0, so the last of 10 records with prefix "Nueva " is "Nueva 9". A count
// of 0 gives an empty array.
QJsonArray logins(int count, const QString &prefix)
{
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(record(prefix + QString::number(i), u"usuario"_s, u"https://s.es"_s, u"clave"_s));
    return records;
}

QJsonObject envelopeOf(VaultEditor &editor)
{
    return editor.content().value(u"envelope"_s).toObject();
}

// Has the engine open the envelope with the password, so the result shows what was sealed and not
// what the editor holds in memory. A failed call gives an empty array, which then fails the
// caller's comparison with the expected records.
QJsonArray decrypted(VaultEditor &editor)
{
    const QJsonObject request{
        {u"op"_s, u"native_decrypt"_s}, {u"password"_s, Password}, {u"envelope"_s, envelopeOf(editor)}};
    QJsonObject reply;
    QString error;
    if (!bridge(request, reply, error))
        return {};
    return reply.value(u"document"_s).toObject().value(u"entries"_s).toArray();
}

// Reads the title through the list's own role, which shows that the visible rows were refreshed
// along with the records.
QString rowTitle(VaultEditor &editor, int row)
{
    return rowData(editor, row, VaultUI::DetailTitleRole).toString();
}

} // namespace

// Qt Test pairs each slot ending in _data with the test of the same name, and runs init and
// cleanup around every row. No row therefore sees the editor or the counters of another, while the
// scratch directory is shared by all of them.
class TestImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void bounds_data();
    void bounds();
    void validation_data();
    void validation();
    void appendedWithIds();
    void failedSealKeepsRecords();
    void lockedImportRefused();

    void dialog_data();
    void dialog();
    void lockedCommandDoesNothing();
    void lockDuringQuestion();
    void lockDuringEngineRun();

    void totpParity_data();
    void totpParity();

private:
    QString exportFile(const QString &name, const QByteArray &content);
    void chooseFile(QWidget *modal, const QString &path);

    QTemporaryDir scratch;
    std::unique_ptr<VaultEditor> editor;
    // Counts attempts to save, including those that persistError turns into failures.
    int persisted = 0;
    int changes = 0;
    // Empty means that saving succeeds; other text is handed to the editor as the reason for the
    // failure.
    QString persistError;
    // Filled by chooseFile, so a test can tell how many file dialogs appeared and under which
    // title.
    QStringList dialogTitles;
};

void TestImport::initTestCase()
{
    QVERIFY(scratch.isValid());
    // Qt's own file dialog, whose widgets the test can fill in.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
}

void TestImport::init()
{
    editor = std::make_unique<VaultEditor>();
    persisted = changes = 0;
    persistError.clear();
    dialogTitles.clear();
    // The count goes up before the result is decided. The callback captures the fixture, so it
    // sees a persistError that a test sets later, after the editor was opened.
    editor->persist = [this](QString &error) {
        ++persisted;
        error = persistError;
        return persistError.isEmpty();
    };
    editor->changed = [this] { ++changes; };
    QVERIFY(open(*editor, QJsonArray()));
}

void TestImport::cleanup()
{
    editor.reset();
}

// Writes the bytes as given and returns the full path, or an empty string if the file can't be
// opened. The file closes on return, so the content is complete before the caller hands the path
// to a dialog.
QString TestImport::exportFile(const QString &name, const QByteArray &content)
{
    const QString path = scratch.filePath(name);
    QFile file(path);
    // Truncating matters because data rows reuse one name in the shared directory; a shorter
    // export would otherwise keep the tail of a longer one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(content);
    return path;
}

// Types the path into Qt's file dialog and accepts it, after checking how the
// editor asked for it.
void TestImport::chooseFile(QWidget *modal, const QString &path)
{
    // Callers pass every modal they meet, message boxes included, so anything but a file dialog is
    // left alone.
    auto *dialog = qobject_cast<QFileDialog *>(modal);
    if (!dialog)
        return;
    dialogTitles << dialog->windowTitle();
    // A failed check in this helper returns from the helper only; the calling test goes on, though
    // Qt Test still records the failure.
    QCOMPARE(dialog->parentWidget(), editor.get());
    QCOMPARE(dialog->nameFilters(), DialogFilters);
    // An empty path stands for a user who cancels.
    if (path.isEmpty()) {
        dialog->reject();
        return;
    }
    // This object name belongs to Qt's own file dialog. A native dialog would have no such child,
    // hence the attribute set in initTestCase.
    auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
    QVERIFY(name);
    name->setText(path);
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(buttons && buttons->button(QDialogButtonBox::Open));
    buttons->button(QDialogButtonBox::Open)->click();
}

void TestImport::bounds_data()
{
    QTest::addColumn<int>("existing");
    QTest::addColumn<int>("imported");
    QTest::addColumn<bool>("accepted");

    // The limit applies to the total and includes its end point: 9990 + 10 = 10000 passes, 9990 +
    // 11 = 10001 does not. The next pair shows the same edge for a vault that starts empty.
    QTest::addRow("9990 + 10") << 9990 << 10 << true;
    QTest::addRow("9990 + 11") << 9990 << 11 << false;
    QTest::addRow("10000 at once") << 0 << 10000 << true;
    QTest::addRow("10001 at once") << 0 << 10001 << false;
    QTest::addRow("nothing") << 0 << 0 << false;
    // The total of 9990 is within the limit, so this row fails only because an empty import is
    // refused in itself.
    QTest::addRow("nothing into a full vault") << 9990 << 0 << false;
}

void TestImport::bounds()
{
    QFETCH(int, existing);
    QFETCH(int, imported);
    QFETCH(bool, accepted);

    QString error;
    // The starting records go in through importEntries too, so the snapshots must be taken after
    // this call and not before it.
    if (existing > 0)
        QVERIFY2(editor->importEntries(logins(existing, u"Antigua "_s), error), qPrintable(error));
    const QJsonObject before = envelopeOf(*editor);
    const int sealedBefore = persisted;

    // Clears whatever the first import left, so the checks below speak of the second one alone.
    error.clear();
    QCOMPARE(editor->importEntries(logins(imported, u"Nueva "_s), error), accepted);
    if (accepted) {
        QVERIFY(error.isEmpty());
        QCOMPARE(editor->records().size(), existing + imported);
        QCOMPARE(VaultDocument::text(editor->records().last().toObject(), "title"_L1),
                 u"Nueva "_s + QString::number(imported - 1));
        QCOMPARE(decrypted(*editor).size(), existing + imported);
    } else {
        // A refusal must leave no trace: same record count, same envelope, and no attempt to save,
        // since the counter stays where the first import left it.
        QCOMPARE(error, TooMany);
        QCOMPARE(editor->records().size(), existing);
        QCOMPARE(envelopeOf(*editor), before);
        QCOMPARE(persisted, sealedBefore);
    }
}

void TestImport::validation_data()
{
    QTest::addColumn<QJsonValue>("odd");
    QTest::addColumn<QString>("expected");

    // Starts from a valid record and alters one field, so a row can fail for that field alone. An
    // undefined value removes the key, which keeps "absent" apart from "null" and from "empty".
    const auto with = [](const QString &key, const QJsonValue &value) {
        QJsonObject base = record(u"Sitio"_s, u"ana"_s, u"https://s.es"_s, u"clave"_s);
        if (value.isUndefined())
            base.remove(key);
        else
            base.insert(key, value);
        return QJsonValue(base);
    };
    QTest::addRow("empty title") << with(u"title"_s, u""_s) << Invalid;
    QTest::addRow("blank title") << with(u"title"_s, u" \t\n"_s) << Invalid;
    QTest::addRow("number title") << with(u"title"_s, 7) << Invalid;
    QTest::addRow("no title") << with(u"title"_s, QJsonValue::Undefined) << Invalid;
    QTest::addRow("not an object") << QJsonValue(u"Sitio"_s) << Invalid;
    QTest::addRow("number password") << with(u"password"_s, 1234) << Invalid;
    QTest::addRow("null password") << with(u"password"_s, QJsonValue::Null) << Invalid;
    QTest::addRow("no password") << with(u"password"_s, QJsonValue::Undefined) << Invalid;
    QTest::addRow("number user name") << with(u"username"_s, 5) << Invalid;
    QTest::addRow("no user name") << with(u"username"_s, QJsonValue::Undefined) << Invalid;
    // Base32 carries five bits a character, so these 15 characters hold 75 bits, short of the 80
    // bits in 16 characters.
    QTest::addRow("short secret") << with(u"totp"_s, u"AAAAAAAAAAAAAAA"_s) << BadTotp;
    QTest::addRow("HOTP address") << with(u"totp"_s, u"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV"_s)
                                  << u"Solo se admite TOTP."_s;
    // The final 7 is worth 31 in Base32, all five bits set, so the bits that remain after the last
    // whole byte are not zero.
    QTest::addRow("leftover bits") << with(u"totp"_s, u"AAAAAAAAAAAAAAAA7"_s) << u"Clave Base32 inválida."_s;
    QTest::addRow("MD5") << with(u"totp"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"_s)
                         << u"Algoritmo TOTP no admitido."_s;

    // From here on an empty expected message means that the record is accepted. Empty passwords
    // and user names are allowed, unlike absent ones or ones of another type.
    QTest::addRow("empty password") << with(u"password"_s, u""_s) << QString();
    QTest::addRow("empty user name") << with(u"username"_s, u""_s) << QString();
    QTest::addRow("padded title") << with(u"title"_s, u"  Sitio  "_s) << QString();
    QTest::addRow("number secret reads as none") << with(u"totp"_s, 42) << QString();
    QTest::addRow("good address") << with(u"totp"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8"_s)
                                  << QString();
}

// One odd record in the middle of a thousand good ones decides for all.
void TestImport::validation()
{
    QFETCH(QJsonValue, odd);
    QFETCH(QString, expected);

    // The odd record takes index 500, with good ones on both sides. An import that stored records
    // as it went would be caught by the check for an empty list.
    QJsonArray records = logins(1000, u"Sitio "_s);
    records.replace(500, odd);
    const QJsonObject before = envelopeOf(*editor);
    QString error;
    const bool ok = editor->importEntries(records, error);
    QCOMPARE(error, expected);
    QCOMPARE(ok, expected.isEmpty());
    if (ok) {
        QCOMPARE(editor->records().size(), 1000);
        // The title is compared with the input as it was given, so "  Sitio  " must keep its
        // spaces even though a title made up of spaces alone is refused.
        QCOMPARE(editor->records().at(500).toObject().value(u"title"_s), odd.toObject().value(u"title"_s));
    } else {
        QVERIFY(editor->records().isEmpty());
        QCOMPARE(envelopeOf(*editor), before);
        QCOMPARE(changes, 0);
    }
}

void TestImport::appendedWithIds()
{
    // The second record has neither password nor user name. Records already in the vault must come
    // through an import unchanged, not be filled in or validated like new ones.
    const QJsonArray existing{
        QJsonObject{{u"id"_s, u"vieja-1"_s}, {u"title"_s, u"Vieja"_s}, {u"password"_s, u"v"_s}},
        QJsonObject{{u"id"_s, u"vieja-2"_s}, {u"title"_s, u"Otra vieja"_s}},
    };
    // Replaces the editor from init, since this test has to open a vault that already holds
    // records.
    editor = std::make_unique<VaultEditor>();
    // The count is at least 1 after the increment, so this both counts the call and reports
    // success.
    editor->persist = [this](QString &) { return ++persisted > 0; };
    editor->changed = [this] { ++changes; };
    QVERIFY(open(*editor, existing));
    // Opening may have called either callback; from zero, the final counts belong to the import
    // alone.
    persisted = changes = 0;

    // Carries fields beyond the basic ones and an id of its own. All of them must be stored as
    // they are, the id included, while the two records around it have none and must receive one.
    QJsonObject carried = record(u"Con extras"_s, u"u"_s, u"https://a.es"_s, u"p"_s);
    carried.insert(u"urls"_s, QJsonArray{u"https://b.es"_s});
    carried.insert(u"folder"_s, u"Trabajo/Correo"_s);
    carried.insert(u"id"_s, u"de-la-exportacion"_s);
    const QJsonArray imported{record(u"Primera"_s, u""_s, u""_s, u""_s), carried,
                              record(u"Última"_s, u"x"_s, u""_s, u"y"_s)};

    auto *idle = timer(*editor, u"vaultIdle"_s);
    // Stopped by hand, so finding the timer active afterwards proves that the import started it
    // again.
    idle->stop();
    QString error;
    QVERIFY2(editor->importEntries(imported, error), qPrintable(error));

    const QJsonArray records = editor->records();
    QCOMPARE(records.size(), 5);
    QCOMPARE(records.at(0).toObject(), existing.at(0).toObject());
    QCOMPARE(records.at(1).toObject(), existing.at(1).toObject());
    QJsonObject kept = records.at(3).toObject();
    QCOMPARE(kept, carried);

    // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    static const QRegularExpression uuid(u"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"_s);
    const QString first = VaultDocument::text(records.at(2).toObject(), "id"_L1);
    const QString last = VaultDocument::text(records.at(4).toObject(), "id"_L1);
    QVERIFY2(uuid.match(first).hasMatch(), qPrintable(first));
    QVERIFY2(uuid.match(last).hasMatch(), qPrintable(last));
    QVERIFY(first != last);
    // Two old records come first, so stored index 2 is imported index 0 and stored index 4 is
    // imported index 2. With the new id taken out, nothing else may differ from the input.
    for (int i : {2, 4}) {
        QJsonObject withoutId = records.at(i).toObject();
        withoutId.remove(u"id"_s);
        QCOMPARE(withoutId, imported.at(i - 2).toObject());
    }

    // The engine must find the same ids that the editor shows, so they have to be assigned before
    // sealing.
    QCOMPARE(decrypted(*editor), records);
    QCOMPARE(rowCount(*editor), 5);
    QCOMPARE(rowTitle(*editor, 2), u"Primera"_s);
    QCOMPARE(rowTitle(*editor, 4), u"Última"_s);
    QVERIFY(idle->isActive());
    QCOMPARE(persisted, 1);
    QCOMPARE(changes, 1);
}

void TestImport::failedSealKeepsRecords()
{
    QString error;
    QVERIFY(editor->importEntries(logins(3, u"Antes "_s), error));
    const QJsonArray before = editor->records();
    const QJsonObject envelope = envelopeOf(*editor);
    // The first import has reported its change; only calls made by the failing one should count.
    changes = 0;

    // Validation passes here and the failure comes at the save, so the editor must go back to the
    // old records, envelope and rows, and pass on the callback's own message.
    persistError = u"No se pudo guardar."_s;
    QVERIFY(!editor->importEntries(logins(2, u"Después "_s), error));
    QCOMPARE(error, persistError);
    QCOMPARE(editor->records(), before);
    QCOMPARE(envelopeOf(*editor), envelope);
    QCOMPARE(rowCount(*editor), 3);
    QCOMPARE(changes, 0);
}

void TestImport::lockedImportRefused()
{
    editor->lock();
    QString error;
    QVERIFY(!editor->importEntries(logins(1, u"X"_s), error));
    QCOMPARE(error, u"Desbloquea la zafrela antes de importar."_s);
    QVERIFY(editor->records().isEmpty());
}

void TestImport::dialog_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("choose");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("added");

    const QByteArray chrome = "name,url,username,password,note\n"
                              "Banco,https://banco.es,ana,\"a,1\",\n"
                              ",https://www.tienda.es/login,luis,t,\"dos\nlíneas\"\n"
                              ",,nadie,n,\n";
    const QString chromeSummary = summary(u"Chrome"_s, 2, 1);
    QTest::addRow("yes") << chrome << true << int(QMessageBox::Yes) << QStringList{chromeSummary}
                         << QStringList{u"Banco"_s, u"www.tienda.es"_s};
    QTest::addRow("no") << chrome << true << int(QMessageBox::No) << QStringList{chromeSummary} << QStringList();
    QTest::addRow("no file chosen") << chrome << false << int(QMessageBox::Yes) << QStringList() << QStringList();

    const QByteArray cardOnly = R"({"encrypted": false, "items": [{"type": 3, "name": "Visa"}]})";
    // The question is still asked with nothing to import. Only after Yes does importEntries refuse
    // the empty list, which gives two messages in this order.
    QTest::addRow("nothing importable") << cardOnly << true << int(QMessageBox::Yes)
                                        << QStringList{summary(u"Bitwarden"_s, 0, 1), TooMany} << QStringList();
    QTest::addRow("unknown file")
        << QByteArray("hola\n") << true << int(QMessageBox::Yes)
        << QStringList{u"Formato de exportación no reconocido. Usa una base de datos de KeePass (.kdbx) o una "
                       u"exportación de Chrome, Firefox, KeePass o Bitwarden en CSV, XML o JSON."_s}
        << QStringList();
    QTest::addRow("encrypted Bitwarden")
        << QByteArray(R"({"encrypted": true, "data": "2.x|y|z"})") << true << int(QMessageBox::Yes)
        << QStringList{u"La exportación de Bitwarden está cifrada con la clave de la cuenta y Zafrela no puede "
                       u"leerla. Exporta de nuevo en formato .json protegido con contraseña o sin cifrar."_s}
        << QStringList();
}

void TestImport::dialog()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, choose);
    QFETCH(int, answer);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, added);

    // The name ends in .csv for the JSON rows as well, so their expected messages depend on the
    // format being recognised from the content.
    const QString path = exportFile(u"export.csv"_s, content);
    QVERIFY(!path.isEmpty());
    QStringList questionTitles;
    {
        Dialogs dialogs;
        dialogs.question = QMessageBox::StandardButton(answer);
        dialogs.during = [&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            // The offer to delete the export, once imported; its own tests answer it.
            if (box && box->windowTitle() == u"Eliminar el archivo exportado"_s) {
                // Answering No keeps the file, which the end of the test compares byte for byte.
                // Returning here also keeps this window's title out of questionTitles.
                TestSupport::pressButton(box, QMessageBox::No);
                return;
            }
            if (box && box->button(QMessageBox::Yes)) {
                questionTitles << box->windowTitle();
                QCOMPARE(box->parentWidget(), editor.get());
            }
            chooseFile(modal, choose ? path : QString());
        };
        editor->importDialog();
        QCOMPARE(dialogs.messages, messages);
    }
    QCOMPARE(dialogTitles, QStringList{DialogTitle});
    // Rows that stop before the question have nothing to compare. value(0) gives an empty string
    // for an empty list, where at(0) would fail.
    if (messages.value(0).endsWith(u"¿Importar?"_s))
        QCOMPARE(questionTitles, QStringList{u"Importar credenciales"_s});

    QStringList titles;
    for (const QJsonValue &value : editor->records())
        titles << VaultDocument::text(value.toObject(), "title"_L1);
    QCOMPARE(titles, added);
    QCOMPARE(persisted > 0, !added.isEmpty());
    QVERIFY(QFile::exists(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void TestImport::lockedCommandDoesNothing()
{
    editor->lock();
    int seen = 0;
    {
        const auto stop = TestSupport::onEveryModal([&seen](QWidget *modal, int) {
            // Counts any modal and closes it if it is a dialog, so an unexpected one makes the
            // test fail rather than hang.
            ++seen;
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
        });
        editor->importDialog();
        // Leaves time for a window that would open from the event loop after importDialog has
        // returned.
        QTest::qWait(100);
        stop();
    }
    QCOMPARE(seen, 0);
    QVERIFY(!editor->isUnlocked());
}

void TestImport::lockDuringQuestion()
{
    QString error;
    QVERIFY(editor->importEntries(logins(2, u"Antes "_s), error));
    const QString path = exportFile(u"lock.csv"_s, "name,url,username,password\nA,https://a.es,u,p\n");
    {
        Dialogs dialogs;
        dialogs.during = [&](QWidget *modal) {
            chooseFile(modal, path);
            // The file dialog has no message box behind it, so the lock waits for the second
            // modal. By then the export has been read and only the answer is pending.
            if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->button(QMessageBox::Yes))
                editor->lock();
        };
        editor->importDialog();
        QCOMPARE(dialogs.messages, QStringList());
    }
    QVERIFY(!editor->isUnlocked());
    QVERIFY(editor->records().isEmpty());
    // Records can't be read while locked, so the vault is opened again to show that the two
    // earlier ones survived and "A" was not added.
    QVERIFY(editor->unlock(Password, error));
    QCOMPARE(editor->records().size(), 2);
}

void TestImport::lockDuringEngineRun()
{
    const QString path = exportFile(u"slow.csv"_s, "name,url,username,password\nA,https://a.es,u,p\n");
    // Declared before the override, so it is destroyed after it: the directory is still there
    // while the engine in it can be used.
    QTemporaryDir engines;
    const QString gate = engines.filePath(u"gate"_s);
    TestSupport::EngineOverride slow(TestSupport::gatedEngine(engines.path(), gate));
    {
        Dialogs dialogs;
        dialogs.during = [&](QWidget *modal) {
            chooseFile(modal, path);
            // The timer starts when the file is chosen, so it fires while the engine is held at
            // the gate. The lock comes first and the gate opens after it, so the engine's answer
            // reaches a vault that is already locked. With the editor as context, the timer is
            // dropped if the editor goes away.
            if (qobject_cast<QFileDialog *>(modal))
                QTimer::singleShot(300, editor.get(), [this, gate] {
                    editor->lock();
                    QVERIFY(TestSupport::openGate(gate));
                });
        };
        editor->importDialog();
        QCOMPARE(dialogs.messages, QStringList());
    }
    QVERIFY(!editor->isUnlocked());
    QVERIFY(editor->records().isEmpty());
    // No save was attempted, and the empty message list shows that the late answer led to no
    // question either.
    QCOMPARE(persisted, 0);
}

void TestImport::totpParity_data()
{
    QTest::addColumn<QString>("secret");

    // No row states an outcome; the test takes it from the program's parser. The list covers
    // spacing, letter case, percent escapes, repeated parameters and odd number forms. The period
    // 4294967326 is 2^32 + 30, which would pass for 30 if cut to 32 bits.
    const QStringList secrets{
        u"JBFHX9CSUMMI2IFV"_s,
        u"jbsw y3dp-ehpk 3pxp=="_s,
        u"\tJBSWY3DP\vEHPK3PXP\f\r\n"_s,
        u"JBSWY3DP\u00a0EHPK3PXP"_s,
        u"JBSWY3DP\u2003EHPK3PXP"_s,
        u"AAAAAAAAAAAAAAA"_s,
        u"AAAAAAAAAAAAAAAA7"_s,
        u"AAAAAAAAAAAAAAAAA"_s,
        QString(1025, u'A'),
        u"OTPAUTH://totp/x?secret=JBFHX9CSUMMI2IFV"_s,
        u"otpauth://TOTP/x?secret=JBFHX9CSUMMI2IFV"_s,
        u"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV"_s,
        u"otpauth://user@totp:99/x?secret=JBFHX9CSUMMI2IFV"_s,
        u"otpauth://totp/x?secret=JBSW%20Y3DP%2DEHPK3PXP"_s,
        u"otpauth://totp/x?secret=JBSWY3DP+EHPK3PXP"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&secret=AAAA"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=sha512&digits=8&period=60"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=Sha256"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm="_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=+8"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=%208%20"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=08"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8.0"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=15"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=121"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=4294967326"_s,
        u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV#period=10"_s,
        u"otpauth://totp/x"_s,
        u""_s,
    };
    // The name goes in as an argument because several addresses contain percent signs, which a
    // format string would interpret. It is cut to 60 characters for the log; the row's data keeps
    // the full secret.
    for (const QString &secret : secrets)
        QTest::addRow("%s", qPrintable(secret.left(60))) << secret;

    // A tab or line break anywhere in an address: the host, a query name, a
    // parameter's value, the secret, the label. The URL splitter on the
    // engine's side would drop them; the program keeps them as data.
    const QString address = u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA256&digits=8&period=60"_s;
    const QStringList places{u"otpauth://to"_s, u"otpauth://totp"_s, u"totp/"_s,    u"?sec"_s,    u"secret=JBSW"_s,
                             u"SHA"_s,          u"SHA256"_s,         u"digits=8"_s, u"period=6"_s};
    // Four controls in nine places make 36 rows.
    for (const QString &control : {u"\t"_s, u"\r"_s, u"\n"_s, u"\r\n"_s}) {
        for (const QString &place : places) {
            QString secret = address;
            // Inserts after the first match: for "SHA" the value becomes SHA, the control, then
            // 256, and for "period=6" the control falls between 6 and 0.
            secret.insert(secret.indexOf(place) + place.size(), control);
            QTest::addRow("%s after %s", qPrintable(QString::number(control.front().unicode())), qPrintable(place))
                << secret;
        }
    }
    // The program reads a number's digits up to a NUL.
    QTest::addRow("NUL after digits") << u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8\u0000junk"_s;
    QTest::addRow("NUL before digits") << u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=\u00008"_s;
}

// The engine's one-time-code commands and the import check follow the
// program's own parser: same verdict, same message, same code.
void TestImport::totpParity()
{
    QFETCH(QString, secret);

    VaultTotp::Config config;
    QString message;
    const bool accepted = VaultTotp::parse(secret, config, message);

    QJsonObject reply;
    QString error;
    const bool engineAccepted
        = bridge(QJsonObject{{u"op"_s, u"vault_totp_validate"_s}, {u"secret"_s, secret}}, reply, error);
    // Refusals have to match in wording as well, since error must equal the parser's own message.
    QCOMPARE(engineAccepted, accepted);
    QCOMPARE(error, accepted ? QString() : message);

    if (accepted) {
        // At 0 a full period remains; at 59 a period of 30 leaves 30 - 29 = 1 second. The last
        // value does not fit in 32 bits, so a narrowed time would give another code.
        for (const qint64 time : {qint64(0), qint64(59), qint64(1111111109), qint64(20000000000)}) {
            const QJsonObject request{{u"op"_s, u"vault_totp"_s}, {u"secret"_s, secret}, {u"time"_s, time}};
            QVERIFY2(bridge(request, reply, error), qPrintable(error));
            QCOMPARE(reply.value(u"code"_s).toString(), VaultTotp::code(config, time));
            QCOMPARE(reply.value(u"period"_s).toInt(), config.period);
            QCOMPARE(reply.value(u"digits"_s).toInt(), config.digits);
            QCOMPARE(reply.value(u"remaining"_s).toInt(), config.period - int(time % config.period));
        }
    }
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the definition.
QTEST_MAIN(TestImport)
#include "tst_import.moc"
