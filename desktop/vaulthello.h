#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// Quick unlock: a key of this computer's own user authentication gives a
// secret for a random input; the local engine seals the master password
// under that secret. The helper script bridge/vault_hello.py speaks to the
// system's key store and authentication dialog.
namespace VaultHello {

// What quick unlock needs of this computer besides the helper.
struct Presence
{
    bool secretService = false; // the desktop's keyring, which keeps the keys
    bool polkit = false; // the system's authority, which asks for the confirmation
    bool action = false; // our action, installed where polkit reads it
    // Windows: the system's PowerShell and the shipped helper it runs.
    bool powershell = false;
    bool script = false;
};

// Asks the system (one file per platform).
Presence presence();

// The names of what is missing, in Spanish (one file per platform).
QStringList lacking(const Presence &found);

// One sentence that says what is missing; empty when everything is there.
QString missing(const Presence &found);

struct Limits
{
    // Empty: the helper of the application directory.
    QString script;
    int startMs = 5000;
    int runMs = 120000;
    int killMs = 30000;
    // What "Activar ..." finds before it offers anything.
    std::function<Presence()> present = [] { return presence(); };
};

// Runs the helper with one request ("create" or "sign"); true when the
// reply's "ok" is true, else false with the helper's error or the
// platform's "not available" text.
bool request(QJsonObject request, QJsonObject &reply, QString &error);
bool request(QJsonObject request, QJsonObject &reply, QString &error, const Limits &limits);

// The quick-unlock record of one vault ("vaultHello/" + vault id).
struct Record
{
    QString key; // "KovraVault-" + UUID
    QByteArray nonce; // 32 random bytes
    QByteArray envelope; // the compact JSON of the sealed unlock document
};

// A record with a new key name and a new nonce (no envelope yet).
Record fresh();
// The helper request for a record: "create" for a new key, "sign" after.
QJsonObject helperRequest(const QString &op, const Record &record);

// The stored record; an empty key when there is none.
Record read(const QString &vaultId);
// Stores the record and flushes; false when the settings store failed.
bool write(const QString &vaultId, const Record &record);
// Removes the record (forgetHello).
void forget(const QString &vaultId);

// The document sealed in the record's envelope.
QJsonObject unlockDocument(const QString &vaultId, const QString &password);
// The opened document is an unlock document of this vault.
bool fits(const QJsonObject &document, const QString &vaultId);

// What the two commands need of the editor's vault.
struct Vault
{
    QString vaultId;
    // The master password held (empty: locked).
    std::function<QString()> masterPassword;
    // The lock generation, incremented by every lock.
    std::function<quint64()> generation;
    // The ordinary unlock with a master password.
    std::function<bool(const QString &password, QString &error)> unlock;
};

// "Activar ...": seals the master password under a new key's secret and
// stores the record. False with the message (empty when only the settings
// store failed); a failure leaves the old record as it was. Refused with
// what is missing when the computer cannot confirm a quick unlock later.
bool enable(const Vault &vault, QString &error, const Limits &limits = {});

// "Desbloquear ...": asks the stored key for its secret and unlocks with the
// master password sealed under it. True at once when already unlocked.
bool unlock(const Vault &vault, QString &error, const Limits &limits = {});

} // namespace VaultHello
