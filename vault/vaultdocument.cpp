/*
 * Makes vault ids, checks the form of stored ones and reads JSON members without failing on absent
 * or mistyped values.
 */
#include "vault/vaultdocument.h"

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace VaultDocument {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString text(const QJsonObject &record, QLatin1StringView key)
{
    return record.value(key).toString();
}

QJsonObject record(const QJsonArray &entries, qsizetype index)
{
    // An index outside the array gives an undefined value, which converts to an empty record.
    return entries.at(index).toObject();
}

bool isPasskey(const QJsonObject &record)
{
    return text(record, "credentialType"_L1) == PasskeyType;
}

// Braces must come as a pair or not at all, so what newId() writes passes.
bool acceptableVaultId(const QString &id)
{
    // QUuid::fromString cannot tell the nil UUID from a parse failure.
    static const QRegularExpression form(
        QStringLiteral("^(\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}"
                       "|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})$"));
    return form.match(id).hasMatch();
}

} // namespace VaultDocument
