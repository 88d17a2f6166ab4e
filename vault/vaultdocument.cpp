#include "vault/vaultdocument.h"

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace VaultDocument {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString counted(qint64 count, const QString &one, const QString &many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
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

QList<Field> fields(const QJsonObject &record)
{
    QList<Field> result;
    const QJsonArray all = record.value(FieldsKey).toArray();
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (!all.at(i).isObject())
            continue;
        const QJsonObject field = all.at(i).toObject();
        result.append({i, text(field, "name"_L1), text(field, "value"_L1), field.value("protected"_L1).toBool()});
    }
    return result;
}

QJsonArray withValues(const QJsonArray &fields, const QList<Field> &values)
{
    QJsonArray result = fields;
    for (const Field &field : values) {
        if (field.index < 0 || field.index >= result.size() || !result.at(field.index).isObject())
            continue;
        QJsonObject object = result.at(field.index).toObject();
        object.insert("value"_L1, field.value);
        result.replace(field.index, object);
    }
    return result;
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
