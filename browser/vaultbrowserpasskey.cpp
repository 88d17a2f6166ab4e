#include "browser/vaultbrowserintegration.h"

#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

// Whether some element of a site's credential list names this credential
// id, compared as JSON values; a missing id names nothing.
bool listed(const QJsonArray &descriptors, const QJsonValue &credentialId)
{
    if (credentialId.isUndefined())
        return false;
    for (const QJsonValue descriptor : descriptors)
        if (descriptor.toObject().value("id"_L1) == credentialId)
            return true;
    return false;
}

// The bytes of a base64url text (padding optional); empty when it is none.
QByteArray base64url(const QJsonValue &value)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        value.toString().toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

// The stored passkeys, by position, of this relying party and user handle:
// the ones a new passkey for the same account replaces, as an
// authenticator keeps one discoverable credential per account.
QList<qsizetype> twins(const QJsonArray &entries, const QString &rpId, const QByteArray &userHandle)
{
    QList<qsizetype> found;
    if (userHandle.isEmpty())
        return found;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const QJsonObject passkey = record.value("passkey"_L1).toObject();
        if (VaultDocument::isPasskey(record) && passkey.value("rpId"_L1) == QJsonValue(rpId)
            && base64url(passkey.value("userHandle"_L1)) == userHandle)
            found.append(i);
    }
    return found;
}

// The user handle a creation's options name.
QByteArray requestedHandle(const QJsonObject &options)
{
    return base64url(options.value("user"_L1).toObject().value("id"_L1));
}

// The parts of the passkey dialog that the request reads back.
struct PasskeyDialog
{
    QComboBox *account = nullptr;
    QLineEdit *verification = nullptr;
};

PasskeyDialog buildDialog(QDialog &dialog, bool creating, const QString &origin, const QString &rpId,
                          const QStringList &accounts, QLabel *requester, bool replaces)
{
    dialog.setWindowTitle(creating ? u"Guardar clave de acceso en Zafrela"_s : u"Usar clave de acceso de Zafrela"_s);
    auto *form = new QFormLayout(&dialog);
    auto *site = new QLabel(&dialog);
    site->setTextFormat(Qt::PlainText);
    site->setText(origin + u"\nDominio: "_s + rpId);
    form->addRow(u"Sitio"_s, site);
    if (requester)
        form->addRow(QString(), requester);
    PasskeyDialog parts;
    parts.account = new QComboBox(&dialog);
    parts.account->addItems(accounts);
    parts.account->setCurrentIndex(0);
    form->addRow(u"Cuenta"_s, parts.account);
    if (replaces) {
        auto *notice = new QLabel(&dialog);
        notice->setObjectName(u"vaultPasskeyReplaces"_s);
        notice->setTextFormat(Qt::PlainText);
        notice->setWordWrap(true);
        notice->setText(u"Zafrela ya guarda una clave de acceso de esta cuenta para este sitio: la nueva la "
                        u"reemplazará."_s);
        form->addRow(QString(), notice);
    }
    parts.verification = new QLineEdit(&dialog);
    parts.verification->setObjectName(u"vaultPasskeyVerification"_s);
    parts.verification->setEchoMode(QLineEdit::Password);
    form->addRow(u"Confirma tu contraseña maestra"_s, parts.verification);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    return parts;
}

// Whether the typed text is exactly the master password. The field is
// emptied either way: the typed password has no further use.
bool verified(QLineEdit *field, const VaultKeeper &keeper)
{
    QString typed = field->text();
    field->setText(QString()); // unlike clear(), this also drops the undo history
    QString master = keeper.passwordCopy();
    const bool same = !master.isEmpty() && typed == master;
    VaultSecret::wipe(typed);
    VaultSecret::wipe(master);
    return same;
}

const QString Registered = u"Esta clave de acceso ya está registrada."_s;

// The engine's refusal, with the DOMException it names.
QJsonObject refusal(const QString &error, const QJsonObject &reply)
{
    QJsonObject failed{{u"ok"_s, false}, {u"error"_s, error}};
    if (const QJsonValue name = reply.value("errorName"_L1); name.isString())
        failed.insert(u"errorName"_s, name);
    return failed;
}

// The stored passkeys of the relying party that a request may use, in
// stored order, with their accounts; for a creation, the refusal when one
// of them is excluded. The refusal's text, empty when there is none.
QString storedPasskeys(const QJsonArray &entries, const QString &rpId, bool creating, const QJsonObject &options,
                       QList<QJsonObject> &candidates, QStringList &accounts)
{
    const QJsonArray allowed = options.value("allowCredentials"_L1).toArray();
    const QJsonArray excluded = options.value("excludeCredentials"_L1).toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const QJsonObject passkey = record.value("passkey"_L1).toObject();
        if (!VaultDocument::isPasskey(record) || passkey.value("rpId"_L1) != QJsonValue(rpId))
            continue;
        const QJsonValue credentialId = passkey.value("credentialId"_L1);
        if (creating) {
            if (listed(excluded, credentialId))
                return Registered;
        } else if (allowed.isEmpty() || listed(allowed, credentialId)) {
            candidates.append(record);
            accounts.append(VaultDocument::text(record, "username"_L1));
        }
    }
    if (creating) {
        accounts = QStringList{options.value("user"_L1).toObject().value("name"_L1).toString()};
        return {};
    }
    return candidates.isEmpty() ? u"No hay una clave de acceso de Zafrela para este sitio."_s : QString();
}

const QString Unverified = u"Verificación cancelada o zafrela bloqueada."_s;

} // namespace

// A site's passkey request: its id, a cancel, the one request at a time.
QJsonObject VaultBrowserIntegration::passkey(const QJsonObject &request)
{
    QString requestId = request.value("requestId"_L1).toString();
    if (requestId.isEmpty())
        requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Anchored at the very end: "$" alone would let a final line feed through.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(u"[a-f0-9-]{36}"_s));
    if (!form.match(requestId).hasMatch())
        return failure(u"Solicitud inválida."_s);

    const QString origin = request.value("origin"_L1).toString();
    if (request.value("op"_L1) == QJsonValue(u"passkey_cancel"_s)) {
        cancelRequest(requestId, origin);
        return QJsonObject{{u"ok"_s, true}};
    }

    if (host.passkeyPending)
        return failure(u"Ya hay una solicitud de clave de acceso pendiente."_s);
    host.passkeyPending = true;
    const auto end = qScopeGuard([this, &requestId] {
        host.passkeyPending = false;
        endRequest(requestId);
    });
    pendingOrigins.insert(requestId, origin);
    if (!host.keeper().isUnlocked())
        return lockedFailure(u"Desbloquea la zafrela para utilizar una clave de acceso."_s);
    return passkeyExchange(requestId, origin, request.value("op"_L1) == QJsonValue(u"passkey_create"_s),
                           request.value("options"_L1).toObject());
}

// The engine checks the origin and the options, the user confirms with the
// master password, the engine makes the credential or the signed answer,
// and a new passkey is sealed at once. Every wait (engine, dialog, seal) can
// let a lock or a cancel in, so each is followed by its own check.
QJsonObject VaultBrowserIntegration::passkeyExchange(const QString &requestId, const QString &origin, bool creating,
                                                     const QJsonObject &options)
{
    const auto cancelled = [this, &requestId] { return cancelledRequests.contains(requestId); };
    QJsonObject reply;
    QString error;
    const QJsonObject validation{
        {u"op"_s, u"vault_passkey_validate"_s},
        {u"origin"_s, origin},
        {u"options"_s, options},
        {u"create"_s, creating},
    };
    if (!host.keeper().run(validation, reply, error))
        return refusal(error, reply);
    if (cancelled())
        return failure(u"Solicitud cancelada."_s);
    const QString rpId = reply.value("rpId"_L1).toString();
    const VaultKeeper::Ticket ticket = host.keeper().ticket();

    QList<QJsonObject> candidates;
    QStringList accounts;
    if (const QString refused = storedPasskeys(host.keeper().records(), rpId, creating, options, candidates, accounts);
        !refused.isEmpty())
        return failure(refused, refused == Registered ? u"InvalidStateError"_s : QString());

    const QByteArray userHandle = creating ? requestedHandle(options) : QByteArray();
    const bool replaces = creating && !twins(host.keeper().records(), rpId, userHandle).isEmpty();

    QDialog dialog(host.dialogParent());
    const PasskeyDialog parts = buildDialog(dialog, creating, origin, rpId, accounts, requesterLine(dialog), replaces);
    if (!runRequestDialog(dialog, requestId, origin, true, ticket))
        return failure(Unverified);
    if (!verified(parts.verification, host.keeper()))
        return failure(u"Contraseña maestra incorrecta."_s);

    QJsonObject answer{
        {u"op"_s, creating ? u"vault_passkey_create"_s : u"vault_passkey_get"_s},
        {u"origin"_s, origin},
        {u"options"_s, options},
    };
    if (!creating) {
        const int chosen = parts.account->currentIndex();
        if (chosen < 0 || chosen >= candidates.size())
            return failure(Unverified);
        answer.insert(u"entry"_s, candidates.at(chosen));
    }
    reply = QJsonObject();
    if (!host.keeper().run(answer, reply, error))
        return refusal(error, reply);
    if (!ticket.holds() || cancelled())
        return failure(Stopped);
    if (creating) {
        if (QJsonObject refused
            = sealPasskey(reply.value("entry"_L1).toObject(), requestId, ticket, replaces ? userHandle : QByteArray());
            !refused.isEmpty())
            return refused;
    }
    if (cancelled())
        return failure(Stopped);
    return QJsonObject{{u"ok"_s, true}, {u"response"_s, reply.value("response"_L1)}};
}

// A new passkey is sealed at once; a cancel during the seal puts the vault
// file back as well. With the user handle of a replacement the dialog
// announced, it takes the place (and the record id) of the account's
// passkeys of the relying party, looked for again in the records as they
// are now. The refusal, empty when it was sealed.
QJsonObject VaultBrowserIntegration::sealPasskey(const QJsonObject &entry, const QString &requestId,
                                                 const VaultKeeper::Ticket &ticket, const QByteArray &replacedHandle)
{
    const QString rpId = entry.value("passkey"_L1).toObject().value("rpId"_L1).toString();
    const auto append = [&](QJsonArray &records, QString &) {
        const QList<qsizetype> old = twins(records, rpId, replacedHandle);
        if (old.isEmpty()) {
            records.append(entry);
            return true;
        }
        QJsonObject replacement = entry;
        if (const QJsonValue id = VaultDocument::record(records, old.first()).value("id"_L1); !id.isUndefined())
            replacement.insert(u"id"_s, id);
        for (qsizetype i = old.size(); i-- > 1;)
            records.removeAt(old.at(i));
        records.replace(old.first(), replacement);
        return true;
    };
    QString error;
    switch (sealRequestChange(append, requestId, error)) {
    case VaultKeeper::Change::Failed: return failure(error);
    case VaultKeeper::Change::Cancelled: return failure(u"Solicitud cancelada."_s);
    case VaultKeeper::Change::Sealed: break;
    }
    host.refresh();
    host.touch();
    return ticket.holds() ? QJsonObject() : failure(Stopped);
}
