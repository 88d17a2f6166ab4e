/*
 * Drives the credential editor's export and import commands through their real dialogs and checks
 * what ends up on disk and in the vault. A Script describes what the user does. exportThrough and
 * importThrough hand each modal dialog to act, which picks the answer from that Script and notes
 * what it saw in members such as passwordDialogs, keyFileRows and offered. The tests then compare
 * those notes, the messages shown and the files written with expected values, using independent
 * command-line tools to read databases or to make input files. Because init resets the notes and
 * cleanup empties the scratch folder around each row, no test may rely on what an earlier one left
 * behind.
 */
#include "support/editorfixture.h"

#include "vault/vaultdocument.h"
#include "vault/vaulttotp.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

// At 19 characters this clears the 12-character minimum that exportRefusals checks, so exports
// using it get past the file password prompts.
const QString FileKey = u"archivo-seguro-2026"_s;
const QString WrongPassword = u"La contraseña del archivo (o su archivo de clave) no es correcta."_s;
// act recognises the delete question by this window title alone, so a different title in the
// editor would leave deleteOffers at 0.
const QString DeleteTitle = u"Eliminar el archivo exportado"_s;
const QString ExportCommand = u"Exportar…"_s;
const QString MasterLabel = u"Confirma tu contraseña maestra"_s;
const QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Owner, group and others; the "user" bits only mirror whoever runs the test.
QFileDevice::Permissions mode(const QString &path)
{
    // On Unix, a file with mode 0600 read by its owner reports 0x6600. The mask drops the 0x0600
    // user bits and leaves 0x6000, which equals OwnerOnly.
    return QFile::permissions(path) & QFileDevice::Permissions(0x7077);
}

// The values index the format list in the export dialog: act picks item 0 for Kdbx and item 1 for
// Bitwarden. The order here must therefore match OfferedFormats.
enum Format { Kdbx, Bitwarden };

// Every format offered, in order: each encrypted with the file's password.
const QStringList OfferedFormats{u"Base de datos de KeePass 2 (.kdbx), cifrada con contraseña (recomendado)"_s,
                                 u"Bitwarden JSON (.json), protegido con contraseña"_s};

// Builds a password record from the four common members and merges the extras in last, so a member
// in more replaces one of the same name.
QJsonObject login(const QString &title, const QString &username, const QString &password, const QString &url,
                  const QJsonObject &more = {})
{
    QJsonObject result = record(title, username, url, password);
    for (auto it = more.begin(); it != more.end(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

// Every member each target has a place for, with text that trips up CSV,
// XML and JSON writers alike.
QJsonArray passwordRecords()
{
    // The three records cover different gaps: the first has all members filled, the second has no
    // username or URL and a secret in spaced lower case, and the third has no password and an
    // empty secret. Titles must stay unique because the comparison maps are keyed by them.
    return {
        login(u"Banco"_s, u"ana"_s, u"p,\"1\"<&>\tñ"_s, u"https://banco.es"_s,
              {{u"urls"_s, QJsonArray{u"https://app.banco.es"_s, u"https://m.banco.es"_s}},
               {u"notes"_s, u"dos\nlíneas"_s},
               {u"totp"_s, u"otpauth://totp/Banco:ana?secret=JBFHX9CSUMMI2IFV&issuer=Banco&digits=8"_s},
               {u"folder"_s, u"Trabajo/Banco"_s}}),
        login(u"Correo"_s, u""_s, u"x"_s, u""_s, {{u"notes"_s, u""_s}, {u"totp"_s, u"jbsw y3dp ehpk 3pxp"_s}}),
        login(u"Tienda"_s, u"luis@ejemplo.es"_s, u""_s, u"https://tienda.es/login"_s,
              {{u"notes"_s, u"sin contraseña"_s}, {u"totp"_s, u""_s}}),
    };
}

// A record with no password, which neither export format takes. kdbxRoundTrip adds it to see that
// it is left out of the file and counted in the summary.
QJsonObject passkeyRecord()
{
    return QJsonObject{
        {u"title"_s, u"Ejemplo"_s},
        {u"username"_s, u"ana"_s},
        {u"credentialType"_s, u"passkey"_s},
        {u"passkey"_s,
         QJsonObject{{u"rpId"_s, u"ejemplo.es"_s},
                     {u"credentialId"_s, u"AAAA"_s},
                     {u"privateKey"_s, u"AAAA"_s},
                     {u"userHandle"_s, u"AAAA"_s}}},
    };
}

// A one-time-code secret by what it computes, whatever its spelling.
QString totpIdentity(const QString &secret)
{
    // An empty secret maps to an empty identity, so a record with no code compares equal to one
    // whose secret is empty.
    if (secret.isEmpty())
        return {};
    VaultTotp::Config config;
    QString error;
    // A secret that does not parse yields a visible marker with the parser's error instead of an
    // empty string. A mangled secret therefore cannot pass for a missing one in a comparison.
    if (!VaultTotp::parse(secret, config, error))
        return u"invalid: "_s + error;
    // Key bytes, algorithm, digits and period together decide the code. A bare secret and an
    // otpauth URI compare equal when these four match, even if the text was rewritten on the way.
    return QString::fromLatin1(config.key.toHex()) + u'/' + QString::number(int(config.algorithm)) + u'/'
        + QString::number(config.digits) + u'/' + QString::number(config.period);
}

// The members a round trip must keep, keyed by title.
QMap<QString, QJsonObject> comparable(const QJsonArray &records)
{
    // A map keyed by title makes the comparison independent of record order. Two records with the
    // same title would collapse into the later one.
    QMap<QString, QJsonObject> result;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        QJsonObject kept;
        for (const auto key : {"username"_L1, "password"_L1, "url"_L1, "notes"_L1, "folder"_L1})
            kept.insert(key, VaultDocument::text(record, key));
        // A missing list becomes an empty array, so a record without extra URLs equals one that
        // came back with an empty list.
        kept.insert(u"urls"_s, record.value("urls"_L1).toArray());
        kept.insert(u"totp"_s, totpIdentity(VaultDocument::text(record, "totp"_L1)));
        result.insert(VaultDocument::text(record, "title"_L1), kept);
    }
    return result;
}

// The KeePass fields an export of these records must hold, keyed by title.
QMap<QString, QJsonObject> keepassFields(const QJsonArray &records)
{
    // Describes what an outside KeePass reader should find, so it names the file's fields and not
    // the editor's members. The title is only the map key and is not repeated among the fields.
    QMap<QString, QJsonObject> result;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        QJsonObject fields{
            {u"group"_s, VaultDocument::text(record, "folder"_L1)},
            {u"UserName"_s, VaultDocument::text(record, "username"_L1)},
            {u"Password"_s, VaultDocument::text(record, "password"_L1)},
            {u"URL"_s, VaultDocument::text(record, "url"_L1)},
            {u"Notes"_s, VaultDocument::text(record, "notes"_L1)},
        };
        const QJsonArray urls = record.value("urls"_L1).toArray();
        for (qsizetype i = 0; i < urls.size(); ++i)
            fields.insert(u"KP2A_URL_"_s + QString::number(i + 1), urls.at(i));
        // A record without a secret must have no otp field at all. An empty one in the export
        // would make the comparison fail.
        if (const QString secret = VaultDocument::text(record, "totp"_L1); !secret.isEmpty())
            fields.insert(u"otp"_s, totpIdentity(secret));
        result.insert(VaultDocument::text(record, "title"_L1), fields);
    }
    return result;
}

// The reader's entries in the shape keepassFields gives.
QMap<QString, QJsonObject> readerFields(const QByteArray &json)
{
    // Expects a JSON array whose items hold a group and a fields object. Output that is not valid
    // JSON gives an empty map, which then fails the comparison with the expected entries.
    QMap<QString, QJsonObject> result;
    const QJsonArray entries = QJsonDocument::fromJson(json).array();
    for (const QJsonValue &value : entries) {
        QJsonObject fields = value.toObject().value("fields"_L1).toObject();
        // Taking the title out, and not just reading it, leaves the same set of fields as
        // keepassFields, where the title is only the key.
        const QString title = fields.take(u"Title"_s).toString();
        // The secret is reduced to its identity on this side too, because the exported spelling
        // may differ from the one in the record.
        if (fields.contains("otp"_L1))
            fields.insert(u"otp"_s, totpIdentity(fields.value("otp"_L1).toString()));
        fields.insert(u"group"_s, value.toObject().value("group"_L1));
        result.insert(title, fields);
    }
    return result;
}

// Feeds input to a program and collects its standard output. It succeeds only on a normal exit
// with code 0, and output is left untouched if the program does not start within 10 seconds or
// finish within 60. Standard error is not returned.
bool runTool(const QString &program, const QStringList &arguments, const QByteArray &input, QByteArray &output)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    process.write(input);
    // Closing the channel signals end of input. A tool that reads standard input to its end would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return false;
    output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString readerScript()
{
    return TestSupport::sourceDir() + u"/tests/vault/kdbx_reader.py"_s;
}

// Rebuilds the message expected after an export, with the singular form for one credential. The
// passkey line appears only when some were left out: 3 exported and 1 passkey gives the count of
// 3, the path, then the passkey line ending in 1.
QString exportSummary(int exported, const QString &path, int passkeys)
{
    QString text
        = (exported == 1 ? u"1 credencial exportada"_s : QString::number(exported) + u" credenciales exportadas"_s)
        + u" a:\n"_s + QDir::toNativeSeparators(path);
    if (passkeys > 0)
        text += u"\nClaves de acceso no exportadas (el formato elegido no las admite): "_s + QString::number(passkeys)
            + u"."_s;
    return text;
}

// Rebuilds the confirmation question expected before an import. The count of skipped items is
// fixed at 0, so it fits only input in which each entry can be imported.
QString importSummary(const QString &provider, int records, int attachments, bool plaintext)
{
    QString text = provider + u": "_s
        + (records == 1 ? u"1 credencial"_s : QString::number(records) + u" credenciales"_s)
        + u", 0 elementos no compatibles omitidos.\n"_s;
    if (attachments > 0)
        text += u"Adjuntos no importados (Zafrela no guarda archivos adjuntos): "_s + QString::number(attachments)
            + u".\n"_s;
    text += u"Se añadirán a la zafrela cifrada; las existentes se conservan.\n"_s;
    text += plaintext ? u"El archivo de exportación original sigue en el equipo en texto plano.\n"_s
                      : u"El archivo original sigue en el equipo, cifrado.\n"_s;
    return text + u"¿Importar?"_s;
}

// One answer of the import's password dialog: a null password cancels it.
struct FileAnswer
{
    QString password;
    QString keyFile;
};

// What the scripted user does in the dialogs of one command.
struct Script
{
    // An empty path in either member makes act cancel the corresponding file dialog.
    QString openPath;
    QString savePath;
    int format = Kdbx;
    // Used up from the front, one per password dialog. Once the list is empty, act cancels the
    // dialog, which ends the repeated asking after wrong passwords.
    QList<FileAnswer> fileAnswers;
    // Escape is not a button to press here. It tells act to reject the question without choosing
    // an answer.
    QMessageBox::StandardButton deleteAnswer = QMessageBox::No;
    // Runs on every dialog first; true when it took care of the dialog.
    std::function<bool(QWidget *)> before;
};

} // namespace

// Lets filePassword use a list of answers as a column type in its data table.
Q_DECLARE_METATYPE(QList<FileAnswer>)

class TestTransfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once, and init and cleanup around each data row as well as each
    // plain test. A slot ending in _data fills the table for the test it is named after.
    void initTestCase();
    void init();
    void cleanup();

    void commandFollowsLock();
    void kdbxRoundTrip();
    void bitwardenRoundTrip();
    void exportRefusals_data();
    void exportRefusals();
    void vaultFileNotReplaced();
    void lockDuringExport_data();
    void lockDuringExport();

    void filePassword_data();
    void filePassword();
    void lockDuringFilePassword();
    void deleteOffer_data();
    void deleteOffer();

private:
    void act(Script &script, QWidget *modal);
    bool exportThrough(const QJsonArray &records, int format, const QString &path, QStringList &messages);
    QStringList importThrough(VaultEditor &target, const QString &path, Script script = {});
    QString path(const QString &name) const { return scratch.filePath(name); }

    // Two folders because their lifetimes differ: scratch is emptied after each row, while the
    // databases in fixtures are built once and shared by the tests that import them.
    QTemporaryDir scratch;
    QTemporaryDir fixtures;
    std::unique_ptr<VaultEditor> editor;
    int persisted = 0;
    QString persistError;
    QString watched; // a file whose presence persist notes
    QList<bool> watchedAtSeal; // whether it existed at each persist
    int deleteOffers = 0;
    int passwordDialogs = 0;
    // Filled by act in the order the dialogs appear, so its length equals passwordDialogs and a
    // test can check each dialog of a retry.
    QStringList keyFileRows; // per password dialog: "with" or "without" a key file row
    QStringList offered; // the formats the export's choice offered
};

// Two databases made once by an independent writer, keepassxc-cli: one
// opened by a password, one by a password and a key file, with an attachment.
void TestTransfer::initTestCase()
{
    QVERIFY(scratch.isValid());
    QVERIFY(fixtures.isValid());
    // act finds the name field and buttons as child widgets of QFileDialog. Native dialogs do not
    // have those children, so Qt's own must be used.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);

    const QString password = u"clave-del-archivo"_s;
    const QString key = fixtures.filePath(u"llave.keyx"_s);
    const QString attachment = fixtures.filePath(u"adjunto.txt"_s);
    QFile file(attachment);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("adjunto");
    file.close();
    for (const QString &name : {u"clave.kdbx"_s, u"llave.kdbx"_s}) {
        const QString database = fixtures.filePath(name);
        QStringList keyArguments;
        // Only llave.kdbx takes a key file. Nothing else here writes llave.keyx: db-create makes
        // it when handed a path that does not exist yet, and the later commands then open the
        // database with it.
        if (name == "llave.kdbx"_L1)
            keyArguments = {u"-k"_s, key};
        QByteArray output;
        // The -p option prompts for the new password and its repetition, hence two equal lines on
        // standard input. The low -t value keeps key derivation short, so each later opening of
        // the database is quick.
        QVERIFY(runTool(u"keepassxc-cli"_s,
                        QStringList{u"db-create"_s, u"-q"_s, u"-p"_s, u"-t"_s, u"100"_s} + keyArguments
                            + QStringList{database},
                        (password + u'\n' + password + u'\n').toUtf8(), output));
        // The first input line unlocks the database and the second, secreto-1, becomes the entry's
        // password. filePassword checks that value and the URL after importing.
        QVERIFY(runTool(u"keepassxc-cli"_s,
                        QStringList{u"add"_s, u"-q"_s, u"-u"_s, u"ana"_s, u"--url"_s, u"https://banco.es"_s, u"-p"_s}
                            + keyArguments + QStringList{database, u"Banco"_s},
                        (password + u"\nsecreto-1\n"_s).toUtf8(), output));
        // Only the key file database gets an attachment, which is why only its import summary
        // mentions one.
        if (!keyArguments.isEmpty())
            QVERIFY(runTool(u"keepassxc-cli"_s,
                            QStringList{u"attachment-import"_s, u"-q"_s} + keyArguments
                                + QStringList{database, u"Banco"_s, u"adjunto.txt"_s, attachment},
                            (password + u'\n').toUtf8(), output));
    }
}

void TestTransfer::init()
{
    editor = std::make_unique<VaultEditor>();
    persisted = 0;
    persistError.clear();
    watched.clear();
    watchedAtSeal.clear();
    deleteOffers = passwordDialogs = 0;
    keyFileRows.clear();
    offered.clear();
    // Stands in for writing the vault file. It records whether the watched file still existed at
    // that moment, then fails if a test has set persistError. With no watched file the entry is
    // false.
    editor->persist = [this](QString &error) {
        ++persisted;
        watchedAtSeal << (!watched.isEmpty() && QFile::exists(watched));
        error = persistError;
        return persistError.isEmpty();
    };
    QVERIFY(open(*editor, QJsonArray()));
}

void TestTransfer::cleanup()
{
    // The editor goes first, so it no longer exists when the files it may have worked with are
    // removed.
    editor.reset();
    // Removes and recreates the same path, since scratch is one folder for the whole run. Several
    // tests compare its full file listing and would fail on leftovers.
    QDir(scratch.path()).removeRecursively();
    QDir().mkpath(scratch.path());
}

// Answers one modal dialog as the script says. The order of the branches matters: the script's own
// hook comes first and can claim any dialog. Plain text prompts match no branch and are left to
// the answers given to Dialogs. A failed check returns from act alone, not from the test that is
// running.
void TestTransfer::act(Script &script, QWidget *modal)
{
    if (script.before && script.before(modal))
        return;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        if (box->windowTitle() == DeleteTitle) {
            ++deleteOffers;
            // The default must be No, so that pressing Enter without reading does not delete the
            // user's file.
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
            if (script.deleteAnswer == QMessageBox::Escape)
                box->reject(); // as a lock closes it
            else
                TestSupport::pressButton(box, script.deleteAnswer);
        }
        // Other message boxes are not answered here. Dialogs collects their texts, which the tests
        // read from its messages.
        return;
    }
    if (auto *files = qobject_cast<QFileDialog *>(modal)) {
        const bool saving = files->acceptMode() == QFileDialog::AcceptSave;
        const QString target = saving ? script.savePath : script.openPath;
        if (target.isEmpty()) {
            files->reject();
            return;
        }
        auto *name = files->findChild<QLineEdit *>(u"fileNameEdit"_s);
        auto *buttons = files->findChild<QDialogButtonBox *>();
        QVERIFY(name && buttons);
        name->setText(target);
        // Replacing a file asks first, in a loop of its own inside the click.
        if (saving && QFile::exists(target))
            TestSupport::onNextModal([](QWidget *question) { TestSupport::pressButton(question, QMessageBox::Yes); });
        // When saving over an existing file, this click returns only after the replace question
        // closes, so the answer to it has to be scheduled beforehand.
        buttons->button(saving ? QDialogButtonBox::Save : QDialogButtonBox::Open)->click();
        return;
    }
    // The combo box items tell the format choice apart from the password prompts, which are input
    // dialogs as well.
    if (auto *input = qobject_cast<QInputDialog *>(modal); input && !input->comboBoxItems().isEmpty()) {
        QCOMPARE(input->labelText(), u"Formato del archivo"_s);
        offered = input->comboBoxItems();
        QCOMPARE(input->textValue(), input->comboBoxItems().value(Kdbx)); // the encrypted database is the default
        input->setTextValue(input->comboBoxItems().value(script.format));
        input->accept();
        return;
    }
    if (auto *secret = modal->findChild<QLineEdit *>(u"vaultImportPassword"_s)) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        QVERIFY(dialog);
        ++passwordDialogs;
        QCOMPARE(dialog->windowTitle(), u"Contraseña del archivo"_s);
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        // The key file row is optional: the KeePass imports are expected to show it and the
        // Bitwarden ones are not. Its presence is noted before the dialog is answered.
        auto *key = modal->findChild<QLineEdit *>(u"vaultImportKeyFile"_s);
        keyFileRows << (key ? u"with"_s : u"without"_s);
        const FileAnswer answer = script.fileAnswers.isEmpty() ? FileAnswer{} : script.fileAnswers.takeFirst();
        // Cancelling takes both a null password and an empty key file. An answer with only a key
        // file would still be submitted.
        if (answer.password.isNull() && answer.keyFile.isEmpty()) {
            dialog->reject();
            return;
        }
        secret->setText(answer.password);
        if (key)
            key->setText(answer.keyFile);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    }
}

// A fresh editor holding records runs "Exportar…" with the master password
// and, for the database, the file's password.
bool TestTransfer::exportThrough(const QJsonArray &records, int format, const QString &target, QStringList &messages)
{
    // Replaces the editor made by init, so exports through here do not touch persisted or
    // watchedAtSeal, and persistError has no effect on them.
    editor = std::make_unique<VaultEditor>();
    editor->persist = [](QString &) { return true; };
    if (!open(*editor, records))
        return false;
    Script script;
    script.savePath = target;
    script.format = format;
    {
        // The prompts are answered in this order: master password, file password, repetition. A
        // new prompt in between would shift the answers.
        Dialogs dialogs(QStringList{Password, FileKey, FileKey});
        dialogs.during = [&](QWidget *modal) { act(script, modal); };
        // Clicks the actual button, so the wiring from command to dialog is tested too. The
        // refusal and lock tests call exportDialog directly instead.
        command(*editor, ExportCommand)->click();
        messages = dialogs.messages;
    }
    return true;
}

// Runs one import and returns the messages it showed. The script is taken by value, so consuming
// its password answers does not alter the caller's copy, though a hook that captures references
// still changes the caller's variables.
QStringList TestTransfer::importThrough(VaultEditor &target, const QString &file, Script script)
{
    script.openPath = file;
    Dialogs dialogs;
    dialogs.during = [&](QWidget *modal) { act(script, modal); };
    target.importDialog();
    return dialogs.messages;
}

void TestTransfer::commandFollowsLock()
{
    QPushButton *button = command(*editor, ExportCommand);
    QVERIFY(button);
    QVERIFY(button->isEnabled());
    editor->lock();
    QVERIFY(!button->isEnabled());
    QString error;
    QVERIFY2(editor->unlock(Password, error), qPrintable(error));
    QVERIFY(button->isEnabled());

    // An editor that was never opened must offer no export either, not just one that was locked
    // again.
    VaultEditor fresh;
    QVERIFY(!command(fresh, ExportCommand)->isEnabled());
}

// Out through the editor, read by two independent readers, and back in
// through the editor with the password dialog.
void TestTransfer::kdbxRoundTrip()
{
    QJsonArray records = passwordRecords();
    // Four records go in, but only three can be written. The summary below must count 3 exported
    // and 1 passkey.
    records.append(passkeyRecord());
    const QString target = path(u"salida.kdbx"_s);
    {
        // A file being replaced does not hand its mode on.
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("viejo");
        old.close();
        // Starts with a file readable by group and others. The export must end up as OwnerOnly
        // even though it replaces this one.
        QVERIFY(old.setPermissions(OwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    QStringList messages;
    QVERIFY(exportThrough(records, Kdbx, target, messages));
    QVERIFY(QFile::exists(target));
    QCOMPARE(messages, QStringList{exportSummary(3, target, 1)});
    QCOMPARE(offered, OfferedFormats);
    QCOMPARE(mode(target), OwnerOnly);
    // Hidden files are listed as well, so a temporary file left next to the export would make this
    // fail.
    QCOMPARE(QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"salida.kdbx"_s});

    // Built from the password records alone, so a passkey entry that slipped into the database
    // would show up as an extra title.
    const QMap<QString, QJsonObject> expected = keepassFields(passwordRecords());
    QByteArray output;
    QVERIFY(
        runTool(TestSupport::realPython(), {readerScript(), u"pykeepass"_s, target}, FileKey.toUtf8() + '\n', output));
    QCOMPARE(readerFields(output), expected);
    // The second reader goes by way of KeePassXC's XML export, which the script turns into the
    // same JSON shape. Both readers must agree with the one expected map.
    QByteArray xml;
    QVERIFY(
        runTool(u"keepassxc-cli"_s, {u"export"_s, u"-q"_s, u"-f"_s, u"xml"_s, target}, FileKey.toUtf8() + '\n', xml));
    QVERIFY(runTool(TestSupport::realPython(), {readerScript(), u"xml"_s}, xml, output));
    QCOMPARE(readerFields(output), expected);

    VaultEditor back;
    back.persist = [](QString &) { return true; };
    QVERIFY(open(back, QJsonArray()));
    Script script;
    // The key file path is empty because the export was protected by its password alone. The row
    // for it is still expected in the dialog.
    script.fileAnswers = {{FileKey, QString()}};
    QCOMPARE(importThrough(back, target, script), QStringList{importSummary(u"KeePass"_s, 3, 0, false)});
    QCOMPARE(passwordDialogs, 1);
    QCOMPARE(keyFileRows, QStringList{u"with"_s});
    // The passkey is not expected back, and totp values are compared by identity, so a changed
    // spelling of the secret does not count as a loss.
    QCOMPARE(comparable(back.records()), comparable(passwordRecords()));
    QCOMPARE(deleteOffers, 0); // an encrypted file is no plaintext copy
    QVERIFY(QFile::exists(target));
}

// Out through the editor as Bitwarden's password-protected export, nothing
// in clear, and back in through the editor with the password dialog.
void TestTransfer::bitwardenRoundTrip()
{
    // Typed without the extension: the save dialog adds it.
    const QString target = path(u"salida.json"_s);
    QStringList messages;
    QVERIFY(exportThrough(passwordRecords(), Bitwarden, path(u"salida"_s), messages));
    QVERIFY(QFile::exists(target));
    QCOMPARE(messages, QStringList{exportSummary(3, target, 0)});
    QCOMPARE(offered, OfferedFormats);
    QCOMPARE(mode(target), OwnerOnly);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The envelope is plain JSON and can be checked without the password. The data string inside
    // it is only checked for how it begins here; the import further down tests its contents.
    const QJsonObject outer = QJsonDocument::fromJson(content).object();
    QCOMPARE(outer.value("encrypted"_L1), QJsonValue(true));
    QCOMPARE(outer.value("passwordProtected"_L1), QJsonValue(true));
    QCOMPARE(outer.value("kdfType"_L1), QJsonValue(0));
    QCOMPARE(outer.value("kdfIterations"_L1), QJsonValue(600000));
    QVERIFY(outer.value("data"_L1).toString().startsWith(u"2."_s));
    for (const auto text : {"luis@ejemplo.es"_L1, "https://banco.es"_L1, "sin contraseña"_L1, "Tienda"_L1})
        QVERIFY2(!content.contains(QString(text).toUtf8()), text.data());

    VaultEditor back;
    back.persist = [](QString &) { return true; };
    QVERIFY(open(back, QJsonArray()));
    Script script;
    script.fileAnswers = {{FileKey, QString()}};
    QCOMPARE(importThrough(back, target, script), QStringList{importSummary(u"Bitwarden"_s, 3, 0, false)});
    QCOMPARE(passwordDialogs, 1);
    QCOMPARE(comparable(back.records()), comparable(passwordRecords()));
    QCOMPARE(deleteOffers, 0); // an encrypted file is no plaintext copy
    QVERIFY(QFile::exists(target));
}

void TestTransfer::exportRefusals_data()
{
    // Each row supplies the answers to the prompts in order and ends at the one that stops the
    // export. A null string cancels a prompt, and an empty shown means that no message may appear.
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QString>("shown");

    QTest::addRow("wrong master password") << QStringList{Password + u"x"_s} << u"Contraseña maestra incorrecta."_s;
    QTest::addRow("master password cancelled") << QStringList{QString()} << QString();
    // This password has 11 characters, one below the minimum of 12, so the row tests the limit
    // itself.
    QTest::addRow("short file password") << QStringList{Password, u"corta-de-11"_s} << u"Usa al menos 12 caracteres."_s;
    QTest::addRow("repetition differs") << QStringList{Password, FileKey, FileKey + u"!"_s}
                                        << u"Las contraseñas no coinciden."_s;
    QTest::addRow("repetition cancelled") << QStringList{Password, FileKey, QString()} << QString();
}

// Refused before any file dialog or engine run.
void TestTransfer::exportRefusals()
{
    QFETCH(QStringList, inputs);
    QFETCH(QString, shown);

    QString error;
    QVERIFY2(editor->importEntries(passwordRecords(), error), qPrintable(error));
    bool fileDialog = false;
    Script script;
    // The flag is sticky: once a file dialog has been seen it stays true. Until then the hook
    // returns false, so act still answers the format choice.
    script.before = [&](QWidget *modal) { return fileDialog |= qobject_cast<QFileDialog *>(modal) != nullptr; };
    {
        Dialogs dialogs(inputs);
        dialogs.during = [&](QWidget *modal) { act(script, modal); };
        editor->exportDialog();
        QCOMPARE(dialogs.messages, shown.isEmpty() ? QStringList() : QStringList{shown});
        // The master password must be asked for first, before the user chooses a format or types
        // anything about the file.
        QCOMPARE(dialogs.labels.value(0), MasterLabel);
    }
    QVERIFY(!fileDialog);
    // A wrong or cancelled master password stops the export but must not lock the vault.
    QVERIFY(editor->isUnlocked());
}

void TestTransfer::vaultFileNotReplaced()
{
    const QString vault = path(u"mi.kovault"_s);
    {
        QFile file(vault);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("zafrela");
    }
    QStringList messages;
    // act answers the replace question with Yes, so the refusal has to come from the editor and
    // not from the file dialog.
    QVERIFY(exportThrough(passwordRecords(), Kdbx, vault, messages));
    QCOMPARE(messages, QStringList{u"No se puede exportar sobre una zafrela: elige otro archivo."_s});
    QFile file(vault);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reading the content back shows that the refusal came before anything was written to the
    // file.
    QCOMPARE(file.readAll(), QByteArray("zafrela"));
}

void TestTransfer::lockDuringExport_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<int>("format");

    // The first four rows lock while a dialog is open. The last one locks after the save dialog,
    // while the export engine is at work.
    QTest::addRow("master password") << u"master"_s << int(Kdbx);
    QTest::addRow("format") << u"format"_s << int(Kdbx);
    QTest::addRow("file password") << u"file password"_s << int(Kdbx);
    QTest::addRow("save dialog") << u"save"_s << int(Kdbx);
    QTest::addRow("engine run") << u"engine"_s << int(Bitwarden);
}

void TestTransfer::lockDuringExport()
{
    QFETCH(QString, stage);
    QFETCH(int, format);

    QString error;
    QVERIFY2(editor->importEntries(passwordRecords(), error), qPrintable(error));
    // Declared before slow, so the folder is destroyed after it and the override is gone before
    // the engine's files are.
    QTemporaryDir engines;
    const QString gate = engines.filePath(u"gate"_s);
    std::unique_ptr<TestSupport::EngineOverride> slow;
    if (stage == "engine"_L1)
        slow = std::make_unique<TestSupport::EngineOverride>(TestSupport::gatedEngine(engines.path(), gate));

    const QString target = path(u"bloqueo"_s);
    Script script;
    script.savePath = target;
    script.format = format;
    script.before = [&](QWidget *modal) {
        auto *input = qobject_cast<QInputDialog *>(modal);
        auto *files = qobject_cast<QFileDialog *>(modal);
        // Each dialog stage is recognised by something only that dialog has: its label, its combo
        // box items or its type. The engine stage never matches here.
        const bool here = (stage == "master"_L1 && input && input->labelText() == MasterLabel)
            || (stage == "format"_L1 && input && !input->comboBoxItems().isEmpty())
            || (stage == "file password"_L1 && input && input->labelText().startsWith(u"Contraseña del archivo"_s))
            || (stage == "save"_L1 && files);
        // In the engine stage the hook returns false, so act completes the save dialog and the run
        // begins. The lock comes about 300 ms later and before the gate opens, so the engine's
        // result arrives at an editor that is already locked. With the editor as context, the
        // timer dies with it.
        if (stage == "engine"_L1 && files)
            QTimer::singleShot(300, editor.get(), [this, gate] {
                editor->lock();
                QVERIFY(TestSupport::openGate(gate));
            });
        if (here)
            editor->lock();
        // Returning true keeps act from answering the dialog. After the lock nothing here closes
        // it, so the lock itself has to, or the export would not return.
        return here;
    };
    {
        Dialogs dialogs(QStringList{Password, FileKey, FileKey});
        dialogs.during = [&](QWidget *modal) { act(script, modal); };
        editor->exportDialog();
        QCOMPARE(dialogs.messages, QStringList());
    }
    QVERIFY(!editor->isUnlocked());
    // The export must leave nothing behind: neither the target nor a hidden temporary file.
    QCOMPARE(QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestTransfer::filePassword_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<FileAnswer>>("answers");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("imported");

    // Must equal the password that initTestCase gives both databases.
    const QString right = u"clave-del-archivo"_s;
    const QString summary = importSummary(u"KeePass"_s, 1, 0, false);
    QTest::addRow("right at once") << u"password"_s << QList<FileAnswer>{{right, {}}} << QStringList{summary} << 1;
    // The wrong answer brings its own message, and then the dialog returns and takes the second
    // answer.
    QTest::addRow("wrong, then right") << u"password"_s << QList<FileAnswer>{{u"otra-clave"_s, {}}, {right, {}}}
                                       << QStringList{WrongPassword, summary} << 1;
    QTest::addRow("cancelled") << u"password"_s << QList<FileAnswer>{{}} << QStringList() << 0;
    // The password is right, but without the key file the result is the same message as for a
    // wrong password. The empty second answer then cancels the dialog that comes back.
    QTest::addRow("key file left out") << u"key file"_s << QList<FileAnswer>{{right, {}}, {}}
                                       << QStringList{WrongPassword} << 0;
    // KEY is a placeholder that the test replaces with the path of the key file. The summary
    // counts one attachment, the one added in initTestCase.
    QTest::addRow("key file") << u"key file"_s << QList<FileAnswer>{{right, u"KEY"_s}}
                              << QStringList{importSummary(u"KeePass"_s, 1, 1, false)} << 1;
}

void TestTransfer::filePassword()
{
    QFETCH(QString, kind);
    QFETCH(QList<FileAnswer>, answers);
    QFETCH(QStringList, messages);
    QFETCH(int, imported);

    const QString database = fixtures.filePath(kind == "key file"_L1 ? u"llave.kdbx"_s : u"clave.kdbx"_s);
    const QString key = fixtures.filePath(u"llave.keyx"_s);
    for (FileAnswer &answer : answers)
        answer.keyFile.replace(u"KEY"_s, key);

    Script script;
    script.fileAnswers = answers;
    QCOMPARE(importThrough(*editor, database, script), messages);
    // Builds a list with one entry per dialog shown. After a wrong and a right password it is two
    // times with, so the key file row must return on the retry as well.
    QCOMPARE(keyFileRows, QStringList(passwordDialogs, u"with"_s));
    // init opened an empty vault, so the record count is exactly what this import added.
    QCOMPARE(editor->records().size(), imported);
    if (imported) {
        const QJsonObject record = editor->records().first().toObject();
        QCOMPARE(VaultDocument::text(record, "password"_L1), u"secreto-1"_s);
        QCOMPARE(VaultDocument::text(record, "url"_L1), u"https://banco.es"_s);
    }
    QCOMPARE(deleteOffers, 0);
    QVERIFY(QFile::exists(database));
}

void TestTransfer::lockDuringFilePassword()
{
    QString error;
    QVERIFY2(editor->importEntries(passwordRecords(), error), qPrintable(error));
    QLineEdit *typed = nullptr;
    bool emptied = false;
    Script script;
    // Returns false for the file dialog, which act then fills in, and takes over only at the
    // password dialog.
    script.before = [&](QWidget *modal) {
        typed = modal->findChild<QLineEdit *>(u"vaultImportPassword"_s);
        if (!typed)
            return false;
        typed->setText(u"clave-del-archivo"_s);
        editor->lock();
        // Read right after the lock, while the field still exists. Later the pointer is only
        // tested against null and not followed, since the dialog may be gone by then.
        emptied = typed->text().isEmpty();
        return true;
    };
    QCOMPARE(importThrough(*editor, fixtures.filePath(u"clave.kdbx"_s), script), QStringList());
    QVERIFY(typed);
    QVERIFY(emptied); // the typed password went before the dialog closed
    QVERIFY(!editor->isUnlocked());
    QVERIFY2(editor->unlock(Password, error), qPrintable(error));
    // Unlocking again must show the records from before and nothing from the interrupted import.
    QCOMPARE(editor->records().size(), passwordRecords().size());
}

void TestTransfer::deleteOffer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("sealFailure");
    // offered says whether the delete question may appear at all, and kept whether the file must
    // still exist afterwards.
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("kept");

    const QByteArray firefox = "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\","
                               "\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\r\n"
                               "\"https://www.banco.es\",\"ana\",\"a,1\",,\"https://www.banco.es\","
                               "\"{5ad3b0d2-0a3b-4e7a-9f0e-1c2d3e4f5a6b}\",\"1700000000000\",\"1700000000000\","
                               "\"1700000000000\"\r\n";
    const QByteArray chrome = "name,url,username,password,note\nBanco,https://banco.es,ana,a,\n";
    // Wrapped by the test into a password-protected export.
    const QByteArray protectedJson = R"({"encrypted": false, "items": [{"type": 1, "name": "Banco",
        "login": {"username": "ana", "password": "a", "uris": [{"uri": "https://banco.es"}]}}]})";
    QTest::addRow("no keeps the file") << u"firefox.csv"_s << firefox << int(QMessageBox::No) << QString() << true
                                       << true;
    QTest::addRow("yes deletes it") << u"firefox.csv"_s << firefox << int(QMessageBox::Yes) << QString() << true
                                    << false;
    QTest::addRow("closed question keeps it")
        << u"chrome.csv"_s << chrome << int(QMessageBox::Escape) << QString() << true << true;
    // The answer is Yes, yet the question must not even appear: without a stored copy, the export
    // file may be the only one left.
    QTest::addRow("failed seal never deletes")
        << u"chrome.csv"_s << chrome << int(QMessageBox::Yes) << u"No se pudo guardar la zafrela."_s << false << true;
    // Yes is scripted here too, so the file would be deleted if the question were asked for an
    // encrypted export.
    QTest::addRow("protected export is not offered")
        << u"protegido.json"_s << protectedJson << int(QMessageBox::Yes) << QString() << false << true;
}

void TestTransfer::deleteOffer()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, answer);
    QFETCH(QString, sealFailure);
    // Hides the member of the same name, which lists export formats, for the rest of this
    // function.
    QFETCH(bool, offered);
    QFETCH(bool, kept);

    const QString file = path(name);
    const bool protectedExport = name.startsWith(u"protegido"_s);
    const QString exportPassword = u"clave-de-la-exportación"_s;
    if (protectedExport) {
        QByteArray wrapped;
        // The script reads the plain JSON on standard input, takes the password as its argument
        // and prints the protected export, which then replaces content.
        QVERIFY(runTool(TestSupport::realPython(),
                        {TestSupport::sourceDir() + u"/tests/vault/bitwarden_protect.py"_s, exportPassword}, content,
                        wrapped));
        content = wrapped;
    }
    {
        // The inner scope closes and flushes the file before the import reads it.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    // Set after init, so from here on the persist callback notes whether this file still exists
    // when the vault is saved.
    watched = file;
    persistError = sealFailure;
    Script script;
    script.deleteAnswer = QMessageBox::StandardButton(answer);
    // The wrong password comes first on purpose, to test the retry. The CSV rows open no password
    // dialog, so they leave both answers unused.
    script.fileAnswers = {{u"no-es-esta"_s, {}}, {exportPassword, {}}};
    const QStringList messages = importThrough(*editor, file, script);
    QCOMPARE(deleteOffers, offered ? 1 : 0);
    QCOMPARE(QFile::exists(file), kept);
    if (!sealFailure.isEmpty()) {
        // The reason given by persist must be the last thing the user sees, and the next check
        // makes sure the imported records do not stay in the open vault.
        QCOMPARE(messages.last(), sealFailure);
        QVERIFY(editor->records().isEmpty());
    }
    // The single true means one save took place and the file still existed at that moment.
    // Deleting before saving would record false.
    if (offered) // asked only once the vault file held the records
        QCOMPARE(watchedAtSeal, QList<bool>{true});
    if (sealFailure.isEmpty())
        QCOMPARE(editor->records().size(), 1);
    if (protectedExport) {
        // A wrong password is its own message, and the dialog comes back.
        QCOMPARE(messages, (QStringList{WrongPassword, importSummary(u"Bitwarden"_s, 1, 0, false)}));
        QCOMPARE(keyFileRows, (QStringList{u"without"_s, u"without"_s}));
    } else {
        QCOMPARE(passwordDialogs, 0);
    }
}

// Provides main with the application object that the widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestTransfer)
#include "tst_transfer.moc"
