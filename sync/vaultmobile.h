#pragma once

#include "storage/vaultsettings.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <memory>

class QSettings;

// Phone sync: the three-way merge of entry lists and the stored pairing
// with the phone (server address, pairing code, linked vault).
namespace VaultMobile {

inline constexpr QLatin1StringView ServerKey = VaultSettings::SyncServer;
inline constexpr QLatin1StringView TokenKey = VaultSettings::SyncToken;
inline constexpr QLatin1StringView VaultIdKey = VaultSettings::SyncVaultId;
// The relay's own certificate authority (PEM); absent: the system's.
inline constexpr QLatin1StringView AuthorityKey = VaultSettings::SyncAuthority;

// Merges three "entries" arrays by record id; never fails. The result is
// ordered by id (UTF-16 code units); when both sides edited a record
// differently the remote one keeps the id and the local one survives as
// a "conflict-" copy.
QJsonArray merge(const QJsonArray &base, const QJsonArray &local, const QJsonArray &remote);

// Deep JSON equality as the merge uses it: member order does not matter,
// numbers compare by value, booleans never equal numbers.
bool same(const QJsonValue &a, const QJsonValue &b);

// The settings store of the pairing: the program's own (VaultSettings::Store).
std::unique_ptr<QSettings> settings();

// A pairing code: 43 characters of A-Z, a-z, 0-9, "_" and "-" (trimmed).
bool validCode(const QString &code);

// A relay address: scheme "https" (any case), a host, no user information
// and no path. `normalised` receives the address in its default form.
bool validServer(const QString &server, QString *normalised = nullptr);

// The code in its protected, per-user form; empty when protection failed.
QByteArray protect(const QString &code);

// The settings dialog's message when protect() gave no bytes; it names
// the platform's protection.
QString protectionRefused();

// The stored pairing code in plain text; empty when none is stored or it
// cannot be unprotected (damaged, or another user's).
QString token();

} // namespace VaultMobile
