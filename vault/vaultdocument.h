#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "storage/vaultformat.h"

// The vault's three shapes (container, document, credential record) are
// plain JSON objects; these are the names, limits and lenient readers that
// every reader and writer of them shares.
namespace VaultDocument {

inline constexpr QLatin1StringView ContainerModel = VaultFormat::ContainerModel;
inline constexpr QLatin1StringView DocumentModel("kovra-vault-1");
inline constexpr QLatin1StringView EnvelopeFormat = VaultFormat::EnvelopeFormat;
inline constexpr QLatin1StringView PasskeyType("passkey");

inline constexpr int MaxEntries = 10000;
inline constexpr int MinMasterPassword = 12;
inline constexpr int MinTotpSecret = 16;
inline constexpr int MaxTotpSecret = 1024;
inline constexpr int MinGeneratedPassword = 12;
inline constexpr int MaxGeneratedPassword = 128;
inline constexpr int MaxCapturedPassword = 4096;
inline constexpr int MaxCapturedUsername = 512;

// A random (version 4) UUID, 36 characters, lower case, without braces.
QString newId();

// Lenient readers: a missing member or one of another JSON type reads as
// the empty string or the empty record.
QString text(const QJsonObject &record, QLatin1StringView key);
QJsonObject record(const QJsonArray &entries, qsizetype index);

bool isPasskey(const QJsonObject &record);

// A custom field: one object of the record's "fields" array, with its
// "name", "value" and "protected" members read leniently. A protected
// field (an import's hidden field) is never shown in clear.
struct Field
{
    qsizetype index; // in the "fields" array
    QString name;
    QString value;
    bool hidden;
};
inline constexpr QLatin1StringView FieldsKey("fields");
// The custom fields in order; elements that are no object are left out.
QList<Field> fields(const QJsonObject &record);
// The fields array with these values put in (by index); every other member
// and element stays.
QJsonArray withValues(const QJsonArray &fields, const QList<Field> &values);

// A stored vault id is kept when it is a UUID in any usual text form.
bool acceptableVaultId(const QString &id);

// A count in words that agree with it: "1 credencial", "3 credenciales".
QString counted(qint64 count, const QString &one, const QString &many);

} // namespace VaultDocument
