/*
 * Operates the vault editor's sync commands as a user would: it clicks the buttons, answers the
 * dialogs from a script and checks the settings, the status line and the records. A Script has to
 * exist before the click, since the click returns only after the modal dialogs it opened are
 * closed, and the script keeps what it saw for comparison. Tests that need a server start their
 * own relay, and a Side plays the phone on the same vault. The last tests skip the buttons and
 * hand containers directly to the editor's sync client, to check which ones it takes over and what
 * wins when a lock or an edit comes in between. Pairing settings and clipboard are shared by the
 * whole process, so both are emptied before each test.
 */
#include "syncfixture.h"

#include "support/editorfixture.h"
#include "support/windowscript.h"

#include "storage/vaultsettings.h"
#include "sync/vaultmobiletls.h"
#include "vault/vaulteditor.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>

using namespace Qt::StringLiterals;
using namespace SyncFixture;
using WindowScript::Script;

namespace {

const QString Synced = u"Móvil y ordenador sincronizados · versión "_s;
const QString UpToDate = u"Móvil y ordenador al día · versión "_s;
const QString UnlockToValidate = u"Desbloquea para validar los cambios del móvil"_s;
const QString BadSettings = u"Indica un servidor HTTPS y un código de 43 caracteres."_s;
const QString NoCodeToLink = u"Configura primero el servidor y el código de vinculación."_s;
const QString LinkQuestion = u"¿Sincronizar esta zafrela cifrada con tus dispositivos vinculados? Conserva una copia "
                             u"de seguridad de tu archivo .kovault."_s;
const QString PairedRefusal
    = u"La renovación de la contraseña maestra de una zafrela vinculada requiere actualizar "
      u"ambos dispositivos. Esta primera versión mantiene la actual para conservar el acceso."_s;
const QString AndroidText
    = u"En Zafrela Android pulsa Vincular con el ordenador, indica el servidor y pega el código. "
      u"Usa la misma contraseña maestra. El código se retirará del portapapeles en 20 segundos."_s;
// Seen windows are compared as "class|title", and message boxes as "class|title|text". That is why
// CheckTitle ends with a bar: the text of the box is appended to it.
const QString SettingsTitle = u"QDialog|Sincronización cifrada del móvil"_s;
const QString CheckTitle = u"QMessageBox|Sincronización cifrada del móvil|"_s;
// Nothing listens on port 1: the check after saving is refused there.
const QString RefusedCheck = u"Configuración guardada. No se pudo conectar con el servidor: el servidor rechazó la "
                             u"conexión. Comprueba la dirección y el puerto, y que el servidor esté en marcha."_s;

const QString IdA = u"1a6f0c56-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;
const QString IdB = u"2b7a1d67-1e4f-4b66-8e1c-7b4a3c2d0f12"_s;
const QString IdC = u"3c8b2e78-2f50-4c77-9f2d-8c5b4d3e1a23"_s;

// Fills the settings dialog's two fields and accepts or rejects it.
WindowScript::Step settings(const QString &server, const QString &code, bool accept = true)
{
    // Captured by value, because the step runs later, when the dialog is open, and the arguments
    // of the call are gone by then.
    return [=](QWidget *modal) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        QVERIFY(dialog);
        auto *serverField = dialog->findChild<QLineEdit *>(u"vaultSyncServer"_s);
        auto *codeField = dialog->findChild<QLineEdit *>(u"vaultSyncCode"_s);
        QVERIFY(serverField && codeField);
        QCOMPARE(codeField->echoMode(), QLineEdit::Password);
        QVERIFY(codeField->text().isEmpty()); // the stored code is never shown
        serverField->setText(server);
        codeField->setText(code);
        // Either branch closes the dialog. Left open, it would keep the click that opened it from
        // returning.
        accept ? dialog->accept() : dialog->reject();
    };
}

// Builds the entry a script records for the editor's ordinary message boxes, whose title is the
// application's name.
QString message(const QString &text)
{
    return u"QMessageBox|Zafrela|"_s + text;
}

// click() runs the command at once and comes back when it is done, dialogs included. A missing
// button fails here with its name, not later with a null pointer.
void click(VaultEditor &editor, const QString &name)
{
    QPushButton *button = EditorFixture::command(editor, name);
    QVERIFY2(button, qPrintable(name));
    button->click();
}

// The sync's own status line.
QLabel *statusOf(VaultEditor &editor)
{
    return editor.findChild<QLabel *>(u"vaultSyncStatus"_s);
}

void quietTimer(VaultEditor &editor)
{
    // Cycles run when a test asks for them, however slow the machine.
    for (QTimer *timer : editor.mobile()->findChildren<QTimer *>())
        if (timer->interval() == 20000)
            timer->stop();
}

// True at once when no cycle is running, so a test must have started one before. False after a
// minute, which the callers turn into a failure.
bool settle(VaultEditor &editor)
{
    return QTest::qWaitFor([&] { return !editor.mobile()->isBusy(); }, 60000);
}

// Opens the store anew on each call, so it reports what the editor has written by now. Without a
// link the result is an empty string.
QString storedVaultId()
{
    return VaultSettings::Store().value(VaultSettings::SyncVaultId).toString();
}

// What a phone's camera reads in the drawn code (zbar, independent of the
// encoder).
QString decodeQr(const QImage &image)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(u"qr.png"_s);
    if (image.isNull() || !image.save(path))
        return {};
    QProcess zbar;
    // --raw prints the content without the name of the code type before it; trimmed() then drops
    // the line end. If zbarimg cannot start or takes too long, the result is empty and the
    // comparison fails.
    zbar.start(u"zbarimg"_s, {u"--raw"_s, u"-q"_s, path});
    if (!zbar.waitForFinished(20000))
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Writes the pairing past the dialog, so no connection check runs and no vault is linked. The code
// goes through protect(), the form in which token() expects to find it.
void storePairing(const QString &server, const QString &code = Token)
{
    VaultSettings::Store store;
    store.setValue(VaultSettings::SyncServer, server);
    store.setValue(VaultSettings::SyncToken, VaultMobile::protect(code));
}

} // namespace

class TestEditorSync : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir certificates;
    std::unique_ptr<Relay> relay;

    const QJsonArray records{record(IdA, u"Correo"_s), record(IdB, u"Banco"_s)};

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
    }

    void init()
    {
        // The stored settings outlive a test. Without this, a pairing or link from an earlier one
        // would decide whether a cycle starts in the next.
        VaultSettings::Store().remove(u"ZafrelaSync"_s);
        QGuiApplication::clipboard()->clear();
    }

    void cleanup() { relay.reset(); }

    // "shown" is the message expected after the dialog and "saved" the server address as stored.
    // An empty "saved" means that the earlier pairing must survive, and an empty "shown" that no
    // message appears at all.
    void settingsDialog_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");

        // One character short of a valid code. With "+" or "=" added it has the right length
        // again, so those rows fail because of the character and not because of the length.
        const QString code42 = Token.left(42);
        QTest::addRow("blanks around") << u"  https://LocalHost:1  "_s << u" %1 "_s.arg(Token) << true
                                       << CheckTitle + RefusedCheck << u"https://localhost:1"_s;
        QTest::addRow("capital scheme") << u"HTTPS://localhost:1"_s << Token << true << CheckTitle + RefusedCheck
                                        << u"https://localhost:1"_s;
        // A trailing slash is refused and not cut off, since the client appends its own path to
        // the stored address.
        QTest::addRow("trailing slash") << u"https://relay.example.net/"_s << Token << true << BadSettings << QString();
        QTest::addRow("path") << u"https://relay.example.net/v1"_s << Token << true << BadSettings << QString();
        QTest::addRow("plain http") << u"http://relay.example.net"_s << Token << true << BadSettings << QString();
        QTest::addRow("user information")
            << u"https://ana@relay.example.net"_s << Token << true << BadSettings << QString();
        QTest::addRow("no host") << u"https://"_s << Token << true << BadSettings << QString();
        QTest::addRow("code of 42") << u"https://relay.example.net"_s << code42 << true << BadSettings << QString();
        QTest::addRow("code of 44") << u"https://relay.example.net"_s << Token + u"x"_s << true << BadSettings
                                    << QString();
        QTest::addRow("plus in code") << u"https://relay.example.net"_s << code42 + u"+"_s << true << BadSettings
                                      << QString();
        QTest::addRow("equals in code") << u"https://relay.example.net"_s << code42 + u"="_s << true << BadSettings
                                        << QString();
        QTest::addRow("empty code") << u"https://relay.example.net"_s << QString() << true << BadSettings << QString();
        QTest::addRow("cancelled") << u"https://relay.example.net"_s << Token << false << QString() << QString();
    }

    void settingsDialog()
    {
        QFETCH(QString, server);
        QFETCH(QString, code);
        QFETCH(bool, accept);
        QFETCH(QString, shown);
        QFETCH(QString, saved);

        // An earlier pairing, linked to the open vault: saving replaces and unlinks it.
        const QString earlierCode = u"A"_s.repeated(43);
        storePairing(u"https://old.example.net"_s, earlierCode);
        VaultEditor editor;
        QVERIFY(EditorFixture::open(editor, records));
        VaultSettings::Store().setValue(VaultSettings::SyncVaultId, editor.vaultIdentifier());

        {
            QList<WindowScript::Step> steps{settings(server, code, accept)};
            // The cancelled row expects no message, so it gets no second step.
            if (!shown.isEmpty())
                steps << WindowScript::press(QMessageBox::Ok);
            Script script(steps);
            click(editor, u"Configurar sincronización"_s);
            QStringList expected{SettingsTitle};
            // Check results come as complete entries with their own title; the other texts are
            // bare and still need the title that message() adds.
            if (shown.startsWith(CheckTitle))
                expected << shown;
            else if (!shown.isEmpty())
                expected << message(shown);
            QCOMPARE(script.seen, expected);
            // Zero means that the editor opened no dialog beyond the planned steps.
            QCOMPARE(script.unscripted, 0);
        }

        VaultSettings::Store store;
        // After a refusal or a cancel, server, code and link are all still the earlier ones. A
        // half-saved pairing would show up in one of these three.
        if (saved.isEmpty()) {
            QCOMPARE(store.value(VaultSettings::SyncServer).toString(), u"https://old.example.net"_s);
            QCOMPARE(VaultMobile::token(), earlierCode);
            QCOMPARE(storedVaultId(), editor.vaultIdentifier());
            return;
        }
        QCOMPARE(store.value(VaultSettings::SyncServer).toString(), saved);
        QCOMPARE(VaultMobile::token(), code.trimmed());
        // Looks at the raw stored bytes: the code must not stand there in plain text.
        QVERIFY(!store.value(VaultSettings::SyncToken).toByteArray().contains(code.trimmed().toUtf8()));
        // The link belonged to the earlier server. Dropping it means the vault goes to the new one
        // only after the user links it again.
        QVERIFY(!store.contains(VaultSettings::SyncVaultId));
        click(editor, u"Sincronizar ahora"_s); // unlinked: no cycle starts
        QVERIFY(!editor.mobile()->isBusy());
        // Works the same while locked, and shows the stored server.
        editor.lock();
        QString offered;
        Script again({[&](QWidget *modal) {
            // Read inside the step, because the dialog is closed when the click returns.
            offered = modal->findChild<QLineEdit *>(u"vaultSyncServer"_s)->text();
            static_cast<QDialog *>(modal)->reject();
        }});
        click(editor, u"Configurar sincronización"_s);
        QCOMPARE(offered, saved);
    }

    void settingsProtectionRefused()
    {
        // The per-user key cannot be made: nothing is saved.
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        // mkpath() fails where a file has that name, so a key left by an earlier test goes first.
        // The directory then takes the place of the key file and keeps it from being written.
        QFile::remove(folder + u"/pairing.key"_s);
        QVERIFY(QDir().mkpath(folder + u"/pairing.key"_s));
        VaultEditor editor;
        Script script({settings(u"https://relay.example.net"_s, Token), WindowScript::press(QMessageBox::Ok)});
        click(editor, u"Configurar sincronización"_s);
        // Removed before the checks: a failing check leaves the test at once, and the directory
        // would then break the pairing in later tests.
        QDir(folder + u"/pairing.key"_s).removeRecursively();
        QCOMPARE(script.seen, (QStringList{SettingsTitle, message(VaultMobile::protectionRefused())}));
        VaultSettings::Store store;
        // Neither setting may exist. A server without its code would be half a pairing.
        QVERIFY(!store.contains(VaultSettings::SyncServer));
        QVERIFY(!store.contains(VaultSettings::SyncToken));
    }

    // Link, then the phone's changes come in while unlocked and while locked.
    void linkAndFollowThePhone()
    {
        relay = std::make_unique<Relay>(certificates.path());
        QVERIFY(relay->running());
        VaultEditor editor;
        QLabel *status = statusOf(editor);
        QVERIFY(status);
        // The cycles below are counted by version, from 1 to 3; one started by the timer in
        // between would take over changes before the test looks at them.
        quietTimer(editor);
        int touched = 0;
        editor.changed = [&] { ++touched; };
        {
            // Saving checks the relay at once.
            Script script({settings(relay->address(), Token), WindowScript::press(QMessageBox::Ok)});
            click(editor, u"Configurar sincronización"_s);
            const QString reached = u"Conexión correcta: el servidor aún no guarda ninguna zafrela."_s;
            QCOMPARE(script.seen, (QStringList{SettingsTitle, CheckTitle + reached}));
            QCOMPARE(status->text(), reached);
        }
        // Sealed with Master, the password with which the phone opens the same envelope further
        // down.
        QVERIFY(EditorFixture::open(editor, records, Master));

        {
            Script script({WindowScript::press(QMessageBox::Yes)});
            click(editor, u"Vincular esta zafrela"_s);
            QCOMPARE(script.seen, (QStringList{u"QMessageBox|Vincular móvil|"_s + LinkQuestion}));
        }
        // Linking writes the id to the settings and the client follows the same id. A cycle needs
        // both to agree, as the last step of this test shows.
        QCOMPARE(storedVaultId(), editor.vaultIdentifier());
        QCOMPARE(editor.mobile()->vaultId, editor.vaultIdentifier());
        QVERIFY(settle(editor));
        QCOMPARE(status->text(), Synced + u"1"_s);
        QCOMPARE(relay->state().value("document"_L1).toObject(), editor.content());
        QCOMPARE(idsOf(editor.records()), (QStringList{IdA, IdB}));

        // A linked vault keeps its master password.
        {
            // Sealing under a new password here would leave the phone with one that no longer
            // opens the shared container.
            Script script({WindowScript::press(QMessageBox::Ok)});
            click(editor, u"Cambiar contraseña maestra"_s);
            QCOMPARE(script.seen, QStringList{message(PairedRefusal)});
        }

        // The phone adds a record; "Sincronizar ahora" takes it over.
        Side phone;
        phone.vaultId = editor.vaultIdentifier();
        phone.envelope = editor.content().value("envelope"_L1).toObject();
        QVERIFY(phone.unlock());
        phone.connect(relay->address());
        // The record is appended to a copy, and seal() then makes the longer list the phone's own.
        QVERIFY(phone.seal(QJsonArray(phone.entries) << record(IdC, u"Foro"_s)));
        QVERIFY(phone.cycle());
        const int touchedBefore = touched;
        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(settle(editor));
        QCOMPARE(status->text(), UpToDate + u"2"_s);
        QCOMPARE(idsOf(editor.records()), (QStringList{IdA, IdB, IdC}));
        QCOMPARE(editor.content(), phone.content());
        // A takeover notifies the editor's owner exactly once.
        QCOMPARE(touched, touchedBefore + 1);

        // Locked: the documents of the session are forgotten, and a
        // different envelope waits for an unlock.
        const QJsonObject takenOver = editor.content().value("envelope"_L1).toObject();
        QJsonArray remembered;
        // While the vault is open the client can hand out the records of the envelope it took
        // over. The same call after the lock must fail, since those records are plain text.
        QVERIFY(editor.mobile()->known(takenOver, Master, remembered));
        editor.lock();
        QVERIFY(!editor.mobile()->known(takenOver, Master, remembered));
        QJsonArray edited = phone.entries;
        // Index 0 is A, as the list is in id order. The phone deletes it, and after the unlock the
        // deletion has to arrive here too: B and C remain at version 3.
        edited.removeAt(0);
        QVERIFY(phone.seal(edited));
        QVERIFY(phone.cycle());
        const QJsonObject held = editor.content();
        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(settle(editor));
        QCOMPARE(status->text(), UnlockToValidate);
        // The locked editor keeps its version 2 container. Replacing it unchecked could leave the
        // user with one that does not open.
        QCOMPARE(editor.content(), held);

        QString error;
        QVERIFY(editor.unlock(Master, error));
        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(settle(editor));
        QCOMPARE(status->text(), UpToDate + u"3"_s);
        QCOMPARE(idsOf(editor.records()), (QStringList{IdB, IdC}));

        // Another vault opened: the client follows it and stops syncing.
        QVERIFY(editor.restore(EditorFixture::container(EditorFixture::seal(records, Master), VaultDocument::newId()),
                               error));
        QVERIFY(editor.unlock(Master, error));
        QCOMPARE(editor.mobile()->vaultId, editor.vaultIdentifier());
        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(!editor.mobile()->isBusy());
    }

    // A relay with an authority of its own: refused in our words until its
    // certificate is chosen; the choice shows its fingerprint, is checked
    // and kept, and "Quitar" drops it.
    void settingsAuthority()
    {
        QTemporaryDir own;
        QVERIFY(makeCertificates(own.path(), false, u"Autoridad de casa"_s));
        relay = std::make_unique<Relay>(own.path());
        QVERIFY(relay->running());
        VaultEditor editor;
        quietTimer(editor);
        QLabel *status = statusOf(editor);
        const QString refused = CheckTitle
            + u"Configuración guardada. No se pudo conectar con el servidor: el "
              u"certificado del servidor lo firmó una autoridad que este equipo no "
              u"reconoce. Si tu servidor usa una autoridad propia, elige su "
              u"certificado en «Configurar sincronización»."_s;
        const QString reached = u"Conexión correcta: el servidor aún no guarda ninguna zafrela."_s;
        const QString chooser = u"QFileDialog|Certificado de la autoridad del servidor"_s;
        // Returns a step that only triggers a button and leaves the settings dialog open. The
        // dialog it opens, and afterwards the settings dialog again, are then met by the steps
        // that follow.
        const auto press = [](const QString &name) {
            return [name](QWidget *modal) {
                auto *button = modal->findChild<QPushButton *>(name);
                QVERIFY(button);
                QTimer::singleShot(0, button, &QPushButton::click); // its dialog opens after this step
            };
        };
        {
            Script script({settings(relay->address(), Token), WindowScript::press(QMessageBox::Ok)});
            click(editor, u"Configurar sincronización"_s);
            // The pairing is saved even though the check fails, so the user can choose the
            // certificate afterwards without entering the pairing from the start.
            QCOMPARE(script.seen, (QStringList{SettingsTitle, refused}));
        }

        const QString authorityFile = own.filePath(u"ca.pem"_s);
        // value(0) yields a null certificate if the file holds none, and the fingerprint
        // comparison below would then fail.
        const QSslCertificate authority = QSslCertificate::fromPath(authorityFile).value(0);
        QString shown;
        {
            // Seven steps for seven windows. The server's own certificate is offered first and
            // refused, which leads back to the settings dialog; then the authority's file is
            // accepted, and the last settings step reads the fingerprint and saves.
            Script script({press(u"vaultSyncChooseAuthority"_s), WindowScript::file(own.filePath(u"localhost.pem"_s)),
                           WindowScript::press(QMessageBox::Ok), press(u"vaultSyncChooseAuthority"_s),
                           WindowScript::file(authorityFile),
                           [&](QWidget *modal) {
                               shown = modal->findChild<QLabel *>(u"vaultSyncAuthority"_s)->text();
                               settings(relay->address(), Token)(modal);
                           },
                           WindowScript::press(QMessageBox::Ok)});
            click(editor, u"Configurar sincronización"_s);
            QCOMPARE(script.seen,
                     (QStringList{SettingsTitle, chooser,
                                  message(u"El certificado «localhost» no es el de una autoridad: elige el de la "
                                          u"autoridad que firmó el certificado del servidor."_s),
                                  SettingsTitle, chooser, SettingsTitle, CheckTitle + reached}));
        }
        QVERIFY2(shown.contains(u"SHA-256 "_s + VaultMobile::fingerprint(authority)), qPrintable(shown));
        // The setting, read back as certificates, gives exactly the one chosen: nothing from the
        // refused file was kept.
        QCOMPARE(
            VaultMobile::authorityCertificates(VaultSettings::Store().value(VaultSettings::SyncAuthority).toString()),
            QList<QSslCertificate>{authority});
        QCOMPARE(status->text(), reached);

        {
            Script script({[&](QWidget *modal) {
                               // The label is read before the drop button is pressed, so it shows
                               // what the reopened dialog loaded from the settings.
                               shown = modal->findChild<QLabel *>(u"vaultSyncAuthority"_s)->text();
                               modal->findChild<QPushButton *>(u"vaultSyncDropAuthority"_s)->click();
                               settings(relay->address(), Token)(modal);
                           },
                           WindowScript::press(QMessageBox::Ok)});
            click(editor, u"Configurar sincronización"_s);
            // Without the authority the same relay is refused again, which shows that the
            // connection had worked only because of the chosen certificate.
            QCOMPARE(script.seen, (QStringList{SettingsTitle, refused}));
        }
        QVERIFY(shown.contains(VaultMobile::fingerprint(authority)));
        QVERIFY(!VaultSettings::Store().contains(VaultSettings::SyncAuthority));
    }

    // Both sides changed the same record: the copy is announced on the sync
    // line, which the editor's own messages leave alone, and it is current
    // even where the search hid it.
    void conflictCopyAnnounced()
    {
        relay = std::make_unique<Relay>(certificates.path());
        QVERIFY(relay->running());
        storePairing(relay->address());
        VaultEditor editor;
        quietTimer(editor);
        QLabel *status = statusOf(editor);
        QVERIFY(EditorFixture::open(editor, records, Master));
        {
            Script script({WindowScript::press(QMessageBox::Yes)});
            click(editor, u"Vincular esta zafrela"_s);
        }
        QVERIFY(settle(editor));
        QCOMPARE(status->text(), Synced + u"1"_s);

        Side phone;
        phone.vaultId = editor.vaultIdentifier();
        phone.envelope = editor.content().value("envelope"_L1).toObject();
        QVERIFY(phone.unlock());
        phone.connect(relay->address());
        QVERIFY(phone.cycle()); // its base
        // The phone changes A from version 1, to which it has just agreed, so its upload is a
        // plain change and becomes version 2.
        QVERIFY(phone.seal({record(IdA, u"Correo"_s, u"del móvil"_s), record(IdB, u"Banco"_s)}));
        QVERIFY(phone.cycle());
        QString error;
        // The computer changes the same record without syncing first. Its next cycle finds A
        // changed on both sides since version 1, which is what makes a conflict.
        QCOMPARE(editor.keeper().change(
                     [](QJsonArray &entries, QString &) {
                         entries = {record(IdA, u"Correo"_s, u"del ordenador"_s), record(IdB, u"Banco"_s)};
                         return true;
                     },
                     error),
                 VaultKeeper::Change::Sealed);
        editor.refresh();
        auto *search = editor.findChild<QLineEdit *>();
        QVERIFY(search);
        // The copy is titled after "Correo", so this search hides it. To make the copy current,
        // the editor has to clear the field.
        search->setText(u"Banco"_s);

        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(settle(editor));
        // Link 1, phone 2, merge 3. The upload brings the server the copy as well.
        const QString announced = Synced + u"3 · 1 conflicto: se guardó una copia"_s;
        QCOMPARE(status->text(), announced);
        QCOMPARE(editor.records().size(), 3);
        const int current = EditorFixture::currentRecord(editor);
        QVERIFY(current >= 0);
        const QJsonObject copy = editor.records().at(current).toObject();
        QVERIFY(copy.value("id"_L1).toString().startsWith("conflict-"_L1));
        // The record keeps the phone's password and the copy the computer's, so neither of the two
        // is lost.
        QCOMPARE(copy.value("password"_L1).toString(), u"del ordenador"_s);
        QVERIFY(search->text().isEmpty());

        // The editor's own status changes; the sync line stays, and a quiet
        // cycle at the same version keeps the announcement.
        editor.refresh();
        QVERIFY(editor.statusText() != announced);
        QCOMPARE(status->text(), announced);
        click(editor, u"Sincronizar ahora"_s);
        QVERIFY(settle(editor));
        // Nothing was uploaded this time, so the beginning changes to "al día". The part about the
        // conflict stays, since the user may not have looked at the copy yet.
        QCOMPARE(status->text(), UpToDate + u"3 · 1 conflicto: se guardó una copia"_s);
    }

    // A null answer rejects the window, "no" and "ok" press these buttons and other text is typed
    // into the prompt. "sealed" tells whether the container differs afterwards; it is false only
    // where the vault stays locked.
    void linkRefused_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<bool>("sealed");

        const QString prompt = u"QInputDialog|Zafrela|Contraseña maestra"_s;
        const QString question = u"QMessageBox|Vincular móvil|"_s + LinkQuestion;
        QTest::addRow("locked, prompt cancelled")
            << true << true << QStringList{QString()} << QStringList{prompt} << false;
        QTest::addRow("locked, unlocked, No")
            << true << true << QStringList{Master, u"no"_s} << QStringList{prompt, question} << true;
        // Sealed is true here as well: the editor seals before it finds out that no code is
        // configured.
        QTest::addRow("no code") << false << false << QStringList{u"ok"_s} << QStringList{message(NoCodeToLink)}
                                 << true;
        QTest::addRow("No") << false << true << QStringList{u"no"_s} << QStringList{question} << true;
    }

    void linkRefused()
    {
        QFETCH(bool, locked);
        QFETCH(bool, configured);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, seen);
        QFETCH(bool, sealed);

        if (configured)
            storePairing(u"https://relay.example.net"_s);
        VaultEditor editor;
        QVERIFY(EditorFixture::open(editor, records, Master));
        if (locked)
            editor.lock();
        const QJsonObject before = editor.content();

        QList<WindowScript::Step> steps;
        for (const QString &answer : answers) {
            // isNull() and not isEmpty(): only the null string stands for cancelling, and an empty
            // answer would still be typed.
            if (answer.isNull())
                steps << WindowScript::reject();
            else if (answer == "no"_L1)
                steps << WindowScript::press(QMessageBox::No);
            else if (answer == "ok"_L1)
                steps << WindowScript::press(QMessageBox::Ok);
            else
                steps << WindowScript::text(answer);
        }
        Script script(steps);
        click(editor, u"Vincular esta zafrela"_s);
        QCOMPARE(script.seen, seen);
        // None of the ways out may leave a link behind, not even the one where the vault was
        // unlocked on the way.
        QVERIFY(!VaultSettings::Store().contains(VaultSettings::SyncVaultId));
        QVERIFY(!editor.mobile()->isBusy());
        // The document is sealed before the question, whatever the answer.
        QCOMPARE(editor.content() != before, sealed);
    }

    void copyMobileCode_data()
    {
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QString>("seen");

        QTest::addRow("locked") << false << true << message(u"Desbloquea primero la zafrela."_s);
        QTest::addRow("no code") << true << false << message(u"No hay código de vinculación configurado."_s);
        QTest::addRow("copied") << true << true << u"QMessageBox|Vincular Android|"_s + AndroidText;
    }

    void copyMobileCode()
    {
        QFETCH(bool, unlocked);
        QFETCH(bool, configured);
        QFETCH(QString, seen);

        if (configured)
            storePairing(u"https://relay.example.net"_s);
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Foreign text on the clipboard: a refused copy must leave it alone, and only a copied
        // code may replace it.
        clipboard->setText(u"de otro programa"_s);
        VaultEditor editor;
        QVERIFY(EditorFixture::open(editor, records));
        if (!unlocked)
            editor.lock();
        QString added;
        QImage qr;
        // Text and picture are taken while the box is open, since it is gone once the click
        // returns.
        Script script({[&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                added = box->informativeText();
                qr = box->iconPixmap().toImage();
            }
            WindowScript::press(QMessageBox::Ok)(modal);
        }});
        click(editor, u"Copiar código móvil"_s);
        QCOMPARE(script.seen, QStringList{seen});
        if (unlocked && configured) {
            // The way to the relay's own app: its address, or the QR of it
            // with the code in the fragment.
            QCOMPARE(added,
                     u"En cualquier otro móvil, abre https://relay.example.net/ en el navegador y pega el código, o "
                     u"escanea este código QR, que abre la app ya vinculada. Usa la misma contraseña maestra."_s);
            // Browsers keep the part after "#" to themselves, so the code is not sent to the
            // server when the page is requested.
            QCOMPARE(decodeQr(qr), u"https://relay.example.net/#emparejar="_s + Token);
        }

        QTimer *wipe = EditorFixture::timer(editor, u"vaultClipboardClear"_s);
        const bool copied = unlocked && configured;
        QCOMPARE(clipboard->text(), copied ? Token : u"de otro programa"_s);
        // The clearing timer may run only after a copy. Started after a refusal, it could wipe
        // text that another program put there.
        QCOMPARE(wipe->isActive(), copied);
        if (!copied)
            return;
        // Clipboard managers that know this KDE hint leave the text out of their history, from
        // which clearing the clipboard would not remove it.
        QCOMPARE(clipboard->mimeData()->data(u"x-kde-passwordManagerHint"_s), QByteArrayLiteral("secret"));
        // 20 seconds later the code leaves the clipboard.
        QCOMPARE(wipe->interval(), 20000);
        // Changing the interval of a running timer restarts it, so the wipe can be watched without
        // waiting the 20 seconds.
        wipe->setInterval(50);
        QTRY_VERIFY(clipboard->text().isEmpty());
    }

    void unlink_data()
    {
        QTest::addColumn<bool>("ownVault");
        QTest::addRow("this vault") << true;
        QTest::addRow("another vault") << false;
    }

    // The command removes the link only if it names the open vault; a link to another vault stays.
    // Server and code are kept in both cases, so linking again needs no new pairing.
    void unlink()
    {
        QFETCH(bool, ownVault);
        storePairing(u"https://relay.example.net"_s);
        VaultEditor editor;
        const QString other = VaultDocument::newId();
        VaultSettings::Store().setValue(VaultSettings::SyncVaultId, ownVault ? editor.vaultIdentifier() : other);
        // An empty script: unlinking must not ask anything, and a dialog would be recorded in
        // "seen".
        Script script(QList<WindowScript::Step>{});
        click(editor, u"Desvincular"_s);
        QVERIFY(script.seen.isEmpty());
        VaultSettings::Store store;
        QCOMPARE(store.value(VaultSettings::SyncVaultId).toString(), ownVault ? QString() : other);
        QCOMPARE(VaultMobile::token(), Token); // the pairing itself stays
    }

    // "own" stands for the editor's vault id and an empty id removes the field. In the model
    // column an empty value means a regular vault, while "other password" is no model but asks for
    // a seal under a different password.
    void acceptRefusals_data()
    {
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("vaultId");
        QTest::addColumn<bool>("sameEnvelope");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("error");

        const QString other = u"9f9f9f9f-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;
        // The envelope is the editor's own here and still the container is refused, so the
        // identity is checked before an equal envelope is accepted.
        QTest::addRow("other vault, locked") << false << other << true << QString() << false << u"Identidad distinta"_s;
        QTest::addRow("other vault, unlocked")
            << true << other << true << QString() << false << u"Identidad distinta"_s;
        QTest::addRow("no vault id") << true << QString() << true << QString() << false << u"Identidad distinta"_s;
        // An equal envelope holds nothing new to decrypt, so it is accepted even while locked.
        QTest::addRow("locked, same envelope") << false << u"own"_s << true << QString() << true << QString();
        QTest::addRow("locked, other envelope") << false << u"own"_s << false << QString() << false << UnlockToValidate;
        QTest::addRow("not a vault document")
            << true << u"own"_s << false << u"kovra-notes-1"_s << false << u"Zafrela inválida."_s;
        QTest::addRow("wrong password") << true << u"own"_s << false << u"other password"_s << false
                                        << u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;
    }

    void acceptRefusals()
    {
        QFETCH(bool, unlocked);
        QFETCH(QString, vaultId);
        QFETCH(bool, sameEnvelope);
        QFETCH(QString, model);
        QFETCH(bool, accepted);
        QFETCH(QString, error);

        VaultEditor editor;
        QLabel *status = statusOf(editor);
        QVERIFY(EditorFixture::open(editor, records));
        if (!unlocked)
            editor.lock();
        const QJsonObject before = editor.content();
        QJsonObject offered = before;
        if (vaultId.isEmpty())
            offered.remove(u"vaultId"_s);
        else if (vaultId != "own"_L1)
            offered.insert(u"vaultId"_s, vaultId);
        if (!sameEnvelope) {
            const QJsonArray changed{record(IdC, u"Foro"_s)};
            offered.insert(u"envelope"_s,
                           model == "other password"_L1
                               ? EditorFixture::seal(changed, u"otra contraseña larga"_s)
                               : EditorFixture::seal(changed, EditorFixture::Password,
                                                     model.isEmpty() ? u"kovra-vault-1"_s : model));
        }
        // Set after opening and locking, so that only notifications caused by the offered
        // container are counted.
        int touched = 0;
        editor.changed = [&] { ++touched; };
        QString reported;
        QCOMPARE(editor.mobile()->acceptContainer(offered, reported), accepted);
        QCOMPARE(reported, error);
        // Holds for the accepted row too: taking the container the editor already has changes
        // nothing and notifies nobody.
        QCOMPARE(editor.content(), before);
        // A locked editor gives out no records, hence the empty list.
        QCOMPARE(editor.records(), unlocked ? records : QJsonArray());
        QCOMPARE(touched, 0);
        // Of the refusals, the test expects this one on the sync line too, since the user can
        // settle it by unlocking.
        if (error == UnlockToValidate)
            QCOMPARE(status->text(), UnlockToValidate);
    }

    // What happens while the engine runs: an own seal refuses a takeover; a
    // lock or an own edit during the takeover's engine run wins over it.
    void acceptRaces_data()
    {
        QTest::addColumn<QString>("race");
        QTest::addRow("takeover during own seal") << u"seal"_s;
        QTest::addRow("lock during takeover") << u"lock"_s;
        QTest::addRow("edit during takeover") << u"edit"_s;
    }

    void acceptRaces()
    {
        QFETCH(QString, race);
        VaultEditor editor;
        QVERIFY(EditorFixture::open(editor, records));
        QJsonObject offered = editor.content();
        const QJsonArray phoneRecords{record(IdC, u"Foro"_s)};
        offered.insert(u"envelope"_s, EditorFixture::seal(phoneRecords));
        // Appended to a copy, so the shared record list stays as it is for the other rows.
        const QJsonArray edited = QJsonArray(records) << record(IdC, u"Mío"_s);
        const auto edit = [&](QJsonArray &entries, QString &) {
            entries = edited;
            return true;
        };

        // Both start with values that the checks at the end reject. If the takeover never ran, or
        // left the error untouched, the test fails.
        QString error = u"unset"_s;
        bool accepted = true;
        if (race == "seal"_L1) {
            QString sealError;
            const auto change = editor.keeper().change(
                [&](QJsonArray &entries, QString &) {
                    entries = edited;
                    // Scheduled from inside the change, the takeover starts when events are
                    // processed again, that is while the keeper waits for the engine to seal. The
                    // editor's own change has to come out whole.
                    QTimer::singleShot(0, &editor,
                                       [&] { accepted = editor.mobile()->acceptContainer(offered, error); });
                    return true;
                },
                sealError);
            QCOMPARE(change, VaultKeeper::Change::Sealed);
            QCOMPARE(editor.records(), edited);
            QVERIFY(editor.content() != offered);
        } else {
            const QJsonObject before = editor.content();
            // Queued before the call below, so it fires during the engine run of the takeover. By
            // the time the decrypted records arrive, the state they were meant for is gone.
            QTimer::singleShot(0, &editor, [&] {
                if (race == "lock"_L1) {
                    editor.lock();
                } else {
                    QString sealError;
                    QCOMPARE(editor.keeper().change(edit, sealError), VaultKeeper::Change::Sealed);
                }
            });
            accepted = editor.mobile()->acceptContainer(offered, error);
            QVERIFY(editor.content() != offered);
            if (race == "lock"_L1) {
                QVERIFY(!editor.isUnlocked());
                // The lock leaves the earlier container in place; the offered one is dropped
                // although its password was right.
                QCOMPARE(editor.content(), before);
            } else {
                QCOMPARE(editor.records(), edited);
            }
        }
        QVERIFY(!accepted);
        // False with an empty error means that something else came first. The container itself was
        // not at fault, so there is no reason to report.
        QCOMPARE(error, QString());
    }
};

// Builds an application with widget support, which the editor and its dialogs need, unlike the
// client tests that run without windows.
QTEST_MAIN(TestEditorSync)
#include "tst_editorsync.moc"
