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
    QString choice;
    QString filter;
};

// Every format is encrypted with the file's password: the vault never puts
// its entries on disk in clear. The database first: it is the default.
const Format Formats[] = {
    {"kdbx"_L1, "kdbx"_L1, u"Base de datos de KeePass 2 (.kdbx), cifrada con contraseña (recomendado)"_s,
     u"Base de datos de KeePass (*.kdbx)"_s},
    {"bitwarden_protected"_L1, "json"_L1, u"Bitwarden JSON (.json), protegido con contraseña"_s,
     u"Bitwarden JSON (*.json)"_s},
};

const Format *askFormat(QWidget *parent)
{
    QStringList choices;
    for (const Format &format : Formats)
        choices << format.choice;
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, Title, u"Formato del archivo"_s, choices, 0, false, &ok);
    if (!ok)
        return nullptr;
    // The dialog returns the chosen text and not its position, so the text is matched back to its
    // table entry. The pointer refers to the static table and needs no release.
    for (const Format &format : Formats)
        if (format.choice == chosen)
            return &format;
    return nullptr;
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
        // The reason is read before cancelWriting, which could change the file's error state.
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    // The commit does not check the last flush: a full disk would leave a
    // truncated file that looks complete.
    std::string failure;
    // The order matters: the bytes leave Qt's buffer with flush before syncFile asks the system to
    // store them. When write or flush fails, syncFile is not reached and its text stays empty, so
    // the reason comes from the file object instead.
    if (file.write(data) != data.size() || !file.flush() || !VaultFile::Platform::syncFile(file.handle(), failure)) {
        const QString reason = failure.empty() ? file.errorString() : QString::fromStdString(failure);
        file.cancelWriting();
        return failed(reason);
    }
    // Until this point the data sits in a temporary file, so every failure above leaves an
    // existing target as it was.
    if (!file.commit())
        return failed(file.errorString());
    return true;
}

QString summary(qint64 exported, qint64 passkeys, const QString &path)
{
    QString text
        = u"%1 a:\n%2"_s.arg(VaultDocument::counted(exported, u"credencial exportada"_s, u"credenciales exportadas"_s),
                             QDir::toNativeSeparators(path));
    if (passkeys > 0)
        text += u"\nClaves de acceso no exportadas (el formato elegido no las admite): %1."_s.arg(passkeys);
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
        if (!askPassword(Title, u"Confirma tu contraseña maestra"_s, typed) || !ticket.holds())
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
    if (!askNewPassword(Title, u"Contraseña del archivo (mínimo 12 caracteres)"_s,
                        u"Repite la contraseña del archivo"_s, filePassword, [&ticket] { return ticket.holds(); }))
        return;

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
        const QJsonObject request{{u"op"_s, u"vault_export"_s},
                                  {u"entries"_s, records()},
                                  {u"format"_s, format->engineName},
                                  {u"password"_s, filePassword.view()}};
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
    QMessageBox done(QMessageBox::Information, Title, summary(exported, passkeys, path), QMessageBox::Ok, this);
    done.exec();
}
