#include "vault/vaulteditor.h"

#include "vault/vaultdocument.h"
#include "storage/vaultsecret.h"
#include "vault/vaulttotp.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

const QString InvalidRecord = u"Credencial importada inválida."_s;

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

QString summary(const QJsonObject &reply, qsizetype records)
{
    // One multi-argument arg(): a provider name holding "%2" stays as it is.
    return u"%1: %2 credenciales, %3 elementos no compatibles omitidos.\n"
           u"Se añadirán a la zafrela cifrada; las existentes se conservan.\n"
           u"El archivo de exportación original sigue en el equipo en texto plano.\n"
           u"¿Importar?"_s.arg(reply.value("provider"_L1).toString(), QString::number(records),
                               QString::number(reply.value("skipped"_L1).toInteger(0)));
}

} // namespace

void VaultEditor::importDialog()
{
    if (!isUnlocked())
        return;
    const QString path = QFileDialog::getOpenFileName(this, u"Importar Chrome, KeePass o Bitwarden"_s, QString(),
                                                      u"Exportaciones (*.json *.xml *.csv)"_s);
    if (path.isEmpty() || !isUnlocked())
        return;

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    QJsonObject reply;
    QString error;
    const Busy busy(this);
    if (!vaultKeeper.run(QJsonObject{{u"op"_s, u"vault_import"_s}, {u"input"_s, path}}, reply, error)) {
        message(error);
        return;
    }
    if (!ticket.holds())
        return;

    const QJsonArray records = reply.value("entries"_L1).toArray();
    const QString text = summary(reply, records.size());
    reply = QJsonObject();

    QMessageBox question(QMessageBox::Question, u"Importar credenciales"_s, text, QMessageBox::Yes | QMessageBox::No,
                         this);
    const int answer = question.exec();
    // A lock while the question was open rejects it and drops the records.
    if (answer != QMessageBox::Yes || !ticket.holds())
        return;
    if (!importEntries(records, error))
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
