#include "vault/vaulteditor.h"

#include "storage/vaultfile_platform.h"
#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "vault/vaultdocument.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSaveFile>

#include <string>

using namespace Qt::StringLiterals;

namespace {

const QString Title = u"Exportar credenciales"_s;

struct Format
{
    QLatin1StringView engineName;
    QLatin1StringView suffix;
    bool encrypted;
    QString choice;
    QString filter;
};

// The encrypted database first: it is the default.
const Format Formats[] = {
    {"kdbx"_L1, "kdbx"_L1, true, u"Base de datos de KeePass 2 (.kdbx), cifrada con contraseña (recomendado)"_s,
     u"Base de datos de KeePass (*.kdbx)"_s},
    {"keepass_xml"_L1, "xml"_L1, false, u"KeePass 2 XML (.xml), sin cifrar"_s, u"KeePass 2 XML (*.xml)"_s},
    {"bitwarden_json"_L1, "json"_L1, false, u"Bitwarden JSON (.json), sin cifrar"_s, u"Bitwarden JSON (*.json)"_s},
};

// False when the dialog was cancelled.
bool askPassword(QWidget *parent, const QString &label, VaultSecret::Text &typed)
{
    bool ok = false;
    typed = VaultSecret::Text(QInputDialog::getText(parent, Title, label, QLineEdit::Password, QString(), &ok));
    return ok;
}

const Format *askFormat(QWidget *parent)
{
    QStringList choices;
    for (const Format &format : Formats)
        choices << format.choice;
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, Title, u"Formato del archivo"_s, choices, 0, false, &ok);
    if (!ok)
        return nullptr;
    for (const Format &format : Formats)
        if (format.choice == chosen)
            return &format;
    return nullptr;
}

bool confirmPlaintext(QWidget *parent)
{
    QMessageBox warning(
        QMessageBox::Warning, u"Exportación sin cifrar"_s,
        u"Este archivo no estará cifrado: cualquiera que lo lea, o lea una copia suya (copias de seguridad, "
        u"sincronización, papelera), verá todas tus contraseñas. Úsalo solo para una aplicación que no lea bases "
        u"de datos de KeePass y elimínalo en cuanto lo hayas importado.\n¿Exportar sin cifrar?"_s,
        QMessageBox::Yes | QMessageBox::No, parent);
    warning.setDefaultButton(QMessageBox::No);
    warning.setEscapeButton(QMessageBox::No);
    return warning.exec() == QMessageBox::Yes;
}

QString askTarget(QWidget *parent, const Format &format)
{
    QFileDialog dialog(parent, Title, VaultSettings::startFolder(), format.filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(format.suffix);
    dialog.selectFile(u"zafrela."_s + format.suffix);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

// Atomically, and readable by the user alone: the file holds every
// password, and a replaced file's mode must not carry over.
bool writePrivately(const QString &path, const QByteArray &data, QString &error)
{
    const auto failed = [&error](const QString &reason) {
        error = u"No se pudo escribir el archivo de exportación: %1"_s.arg(reason);
        return false;
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    // Before the first byte: the temporary file starts with the mode of the
    // file it replaces.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    // The commit does not check the last flush: a full disk would leave a
    // truncated file that looks complete.
    std::string failure;
    if (file.write(data) != data.size() || !file.flush() || !VaultFile::Platform::syncFile(file.handle(), failure)) {
        const QString reason = failure.empty() ? file.errorString() : QString::fromStdString(failure);
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit())
        return failed(file.errorString());
    return true;
}

QString summary(qint64 exported, qint64 passkeys, const QString &path, bool encrypted)
{
    QString text
        = u"%1 a:\n%2"_s.arg(VaultDocument::counted(exported, u"credencial exportada"_s, u"credenciales exportadas"_s),
                             QDir::toNativeSeparators(path));
    if (passkeys > 0)
        text += u"\nClaves de acceso no exportadas (el formato elegido no las admite): %1."_s.arg(passkeys);
    if (!encrypted)
        text += u"\nEl archivo está en texto plano: elimínalo en cuanto lo hayas importado."_s;
    return text;
}

} // namespace

void VaultEditor::exportDialog()
{
    if (!isUnlocked())
        return;
    // Every dialog below runs an event loop: a lock in any of them ends the
    // export with nothing written.
    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    {
        VaultSecret::Text typed;
        if (!askPassword(this, u"Confirma tu contraseña maestra"_s, typed) || !ticket.holds())
            return;
        // Compared here, never sent to the engine.
        QString master = vaultKeeper.passwordCopy();
        const bool same = typed.view() == master;
        VaultSecret::wipe(master);
        if (!same) {
            message(u"Contraseña maestra incorrecta."_s);
            return;
        }
    }

    const Format *format = askFormat(this);
    if (!format || !ticket.holds())
        return;
    VaultSecret::Text filePassword;
    if (format->encrypted) {
        if (!askPassword(this, u"Contraseña del archivo (mínimo 12 caracteres)"_s, filePassword) || !ticket.holds())
            return;
        if (filePassword.size() < VaultDocument::MinMasterPassword) {
            message(u"Usa al menos 12 caracteres."_s);
            return;
        }
        VaultSecret::Text repeated;
        if (!askPassword(this, u"Repite la contraseña del archivo"_s, repeated) || !ticket.holds())
            return;
        if (repeated.view() != filePassword.view()) {
            message(u"Las contraseñas no coinciden."_s);
            return;
        }
    } else if (!confirmPlaintext(this) || !ticket.holds()) {
        return;
    }

    const QString path = askTarget(this, *format);
    if (path.isEmpty() || !ticket.holds())
        return;
    // Replacing a vault file with an export would lose that vault.
    if (QFileInfo(path).suffix().compare("kovault"_L1, Qt::CaseInsensitive) == 0) {
        message(u"No se puede exportar sobre una zafrela: elige otro archivo."_s);
        return;
    }

    QJsonObject reply;
    QString error;
    bool ran = false;
    {
        QJsonObject request{{u"op"_s, u"vault_export"_s}, {u"entries"_s, records()}, {u"format"_s, format->engineName}};
        if (format->encrypted)
            request.insert(u"password"_s, filePassword.view());
        const Busy busy(this);
        ran = vaultKeeper.run(request, reply, error);
    }
    filePassword.wipe();
    if (!ticket.holds())
        return;
    if (!ran) {
        message(error);
        return;
    }

    QString encoded = reply.value("data"_L1).toString();
    const qint64 exported = reply.value("exported"_L1).toInteger(0);
    const qint64 passkeys = reply.value("skipped"_L1).toObject().value("passkeys"_L1).toInteger(0);
    reply = QJsonObject();
    QByteArray latin = encoded.toLatin1();
    VaultSecret::wipe(encoded);
    auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    VaultSecret::wipe(latin);
    QByteArray data = std::move(decoded.decoded);
    bool written = false;
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || data.isEmpty())
        error = u"No se pudo crear el archivo de exportación."_s;
    else
        written = writePrivately(path, data, error);
    VaultSecret::wipe(data);
    if (!written) {
        message(error);
        return;
    }
    QMessageBox done(QMessageBox::Information, Title, summary(exported, passkeys, path, format->encrypted),
                     QMessageBox::Ok, this);
    done.exec();
}
