#include "vault/vaulteditor.h"

#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "vault/vaultdocument.h"
#include "vault/vaulttotp.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

const QString InvalidRecord = u"Credencial importada inválida."_s;
const QString FilePassword = u"Contraseña del archivo"_s;

// Checked before anything is added, so one bad record refuses the import.
bool acceptable(const QJsonObject &record, QString &error)
{
    if (VaultDocument::text(record, "title"_L1).trimmed().isEmpty() || !record.value("username"_L1).isString()
        || !record.value("password"_L1).isString()) {
        error = InvalidRecord;
        return false;
    }
    const QString secret = VaultDocument::text(record, "totp"_L1);
    if (secret.isEmpty())
        return true;
    VaultTotp::Config config;
    const bool ok = VaultTotp::parse(secret, config, error);
    VaultSecret::wipe(config.key);
    return ok;
}

qint64 count(const QJsonObject &reply, QLatin1StringView key)
{
    return reply.value(key).toInteger(0);
}

QString summary(const QJsonObject &reply, qsizetype records, bool plaintext)
{
    // One multi-argument arg(): a provider name holding "%2" stays as it is.
    QString text = u"%1: %2, %3.\n"_s.arg(
        reply.value("provider"_L1).toString(), VaultDocument::counted(records, u"credencial"_s, u"credenciales"_s),
        VaultDocument::counted(count(reply, "skipped"_L1), u"elemento no compatible omitido"_s,
                               u"elementos no compatibles omitidos"_s));
    if (const qint64 attachments = count(reply, "attachments"_L1); attachments > 0)
        text += u"Adjuntos no importados (Zafrela no guarda archivos adjuntos): %1.\n"_s.arg(attachments);
    text += u"Se añadirán a la zafrela cifrada; las existentes se conservan.\n"_s;
    // An encrypted source is not left on the disk in plain text.
    text += plaintext ? u"El archivo de exportación original sigue en el equipo en texto plano.\n"_s
                      : u"El archivo original sigue en el equipo, cifrado.\n"_s;
    return text + u"¿Importar?"_s;
}

// Takes the text out of an edit so that the caller's copy is its only
// holder, which a VaultSecret::Text can then wipe.
QString takeText(QLineEdit *edit)
{
    QString text = edit->text();
    edit->setText(QString()); // unlike clear(), this also drops the undo history
    return text;
}

// The file's password and, for anything but a JSON export, an optional key
// file (KeePass databases may use one). False when cancelled.
bool askFilePassword(QWidget *parent, bool keyFileOption, VaultSecret::Text &password, QString &keyFile)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(FilePassword);
    auto *form = new QFormLayout(&dialog);
    auto *secret = new QLineEdit(&dialog);
    secret->setObjectName(u"vaultImportPassword"_s);
    secret->setEchoMode(QLineEdit::Password);
    form->addRow(FilePassword, secret);

    QLineEdit *key = nullptr;
    if (keyFileOption) {
        key = new QLineEdit(keyFile, &dialog);
        key->setObjectName(u"vaultImportKeyFile"_s);
        key->setPlaceholderText(u"Solo si la base de datos usa uno"_s);
        auto *choose = new QPushButton(u"Elegir…"_s, &dialog);
        QObject::connect(choose, &QPushButton::clicked, &dialog, [&dialog, key] {
            const QString chosen = QFileDialog::getOpenFileName(
                &dialog, u"Archivo de clave"_s, VaultSettings::startFolder(), u"Todos los archivos (*)"_s);
            if (!chosen.isEmpty())
                key->setText(chosen);
        });
        auto *row = new QHBoxLayout;
        row->addWidget(key, 1);
        row->addWidget(choose);
        form->addRow(u"Archivo de clave (opcional)"_s, row);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    const auto update
        = [ok, secret, key] { ok->setEnabled(!secret->text().isEmpty() || (key && !key->text().trimmed().isEmpty())); };
    QObject::connect(secret, &QLineEdit::textChanged, &dialog, update);
    if (key)
        QObject::connect(key, &QLineEdit::textChanged, &dialog, update);
    update();
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    password = VaultSecret::Text(takeText(secret));
    keyFile = key ? key->text().trimmed() : QString();
    return accepted && (!password.isEmpty() || !keyFile.isEmpty());
}

// After the records were sealed and written: the plaintext export is the
// one copy of every password left in the clear. Default No. False with the
// message when the file could not be deleted.
bool offerDeletion(QWidget *parent, const QString &path, QString &error)
{
    QMessageBox question(
        QMessageBox::Question, u"Eliminar el archivo exportado"_s,
        u"Las credenciales ya están en la zafrela cifrada, pero el archivo exportado sigue en el equipo en texto "
        u"plano:\n%1\n¿Eliminar el archivo exportado? Solo se elimina este archivo: las copias que haya en otros "
        u"lugares (copias de seguridad, carpeta de descargas, papelera) no se tocan."_s.arg(
            QDir::toNativeSeparators(path)),
        QMessageBox::Yes | QMessageBox::No, parent);
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes)
        return true;
    QFile file(path);
    if (file.remove() || !file.exists())
        return true;
    error = u"No se pudo eliminar el archivo exportado; elimínalo a mano:\n%1"_s.arg(QDir::toNativeSeparators(path));
    return false;
}

} // namespace

void VaultEditor::importDialog()
{
    if (!isUnlocked())
        return;
    const QString path
        = QFileDialog::getOpenFileName(this, u"Importar Chrome, KeePass o Bitwarden"_s, VaultSettings::startFolder(),
                                       u"Exportaciones (*.kdbx *.json *.xml *.csv);;Todos los archivos (*)"_s);
    if (path.isEmpty() || !isUnlocked())
        return;

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    const bool keyFileOption = QFileInfo(path).suffix().compare("json"_L1, Qt::CaseInsensitive) != 0;
    VaultSecret::Text password;
    QString keyFile;
    bool asked = false;
    QJsonObject reply;
    QString error;
    for (;;) {
        bool ran = false;
        {
            QJsonObject request{{u"op"_s, u"vault_import"_s}, {u"input"_s, path}};
            if (!password.isEmpty())
                request.insert(u"password"_s, password.view());
            if (!keyFile.isEmpty())
                request.insert(u"keyFile"_s, keyFile);
            const Busy busy(this);
            ran = vaultKeeper.run(request, reply, error);
        }
        password.wipe();
        if (ran)
            break;
        // The file is encrypted: ask for its password (again, when the one
        // given does not open it) instead of treating it as malformed.
        if (!reply.value("passwordRequired"_L1).toBool()) {
            message(error);
            return;
        }
        if (!ticket.holds())
            return;
        if (asked || reply.value("wrongPassword"_L1).toBool())
            message(error);
        if (!ticket.holds() || !askFilePassword(this, keyFileOption, password, keyFile) || !ticket.holds())
            return;
        asked = true;
        reply = QJsonObject();
    }
    if (!ticket.holds())
        return;

    // A KeePass database always reports its attachments; anything that
    // needed no password and is not one is a plaintext export.
    const bool plaintext = !asked && !reply.contains("attachments"_L1);
    const QJsonArray records = reply.value("entries"_L1).toArray();
    const QString text = summary(reply, records.size(), plaintext);
    reply = QJsonObject();

    QMessageBox question(QMessageBox::Question, u"Importar credenciales"_s, text, QMessageBox::Yes | QMessageBox::No,
                         this);
    question.setDefaultButton(QMessageBox::Yes);
    question.setEscapeButton(QMessageBox::No);
    const int answer = question.exec();
    // A lock while the question was open rejects it and drops the records.
    if (answer != QMessageBox::Yes || !ticket.holds())
        return;
    if (!importEntries(records, error)) {
        message(error);
        return;
    }
    // Only once the window's persist callback has written the vault file.
    if (plaintext && persist && ticket.holds() && !offerDeletion(this, path, error))
        message(error);
}

bool VaultEditor::importEntries(const QJsonArray &records, QString &error)
{
    if (!isUnlocked()) {
        error = u"Desbloquea la zafrela antes de importar."_s;
        return false;
    }
    if (records.isEmpty() || records.size() + this->records().size() > VaultDocument::MaxEntries) {
        error = u"Importación vacía o demasiado grande."_s;
        return false;
    }
    for (const auto &value : records) {
        if (!acceptable(value.toObject(), error))
            return false;
    }

    const auto append = [&records](QJsonArray &entries, QString &) {
        for (const auto &value : records)
            entries.append(value);
        return true;
    };
    if (!sealChange(append, error))
        return false;
    idleTimer->start();
    return true;
}
