#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

// Application fill: the helper script bridge/vault_apps.py identifies the
// focused application ("capture") and types a password into it ("fill").
namespace VaultApps {

struct Limits
{
    // Empty: the helper of the application directory.
    QString script;
    int startMs = 5000;
    int runMs = 15000;
    int killMs = 30000;
    int pollMs = 30;
};

// Runs the helper with one request (cleared once written). While it runs,
// cancelled (when given) is asked every 30 ms; true stops the helper.
bool request(QJsonObject request, QJsonObject &reply, QString &error, const std::function<bool()> &cancelled);
bool request(QJsonObject request, QJsonObject &reply, QString &error, const std::function<bool()> &cancelled,
             const Limits &limits);

// A credential offered for the captured application.
struct Candidate
{
    qsizetype index; // position in the entry list
    QString label; // title + " · " + user name
};

// The entries that may be filled into the application at path: no
// passkeys, a password, and bound to that path (ignoring case) or unbound.
QList<Candidate> candidates(const QJsonArray &entries, const QString &path);

// What application fill needs of the editor.
struct Vault
{
    std::function<bool()> unlocked;
    std::function<quint64()> generation;
    std::function<bool()> hotKeyActive;
    std::function<QJsonArray()> entries;
    // Replaces the entries and seals them; on failure puts the previous
    // entries back (an empty list when the vault was locked meanwhile).
    std::function<bool(const QJsonArray &entries, QString &error)> replaceAndSeal;
    // Marks the document modified.
    std::function<void()> touch;
    // Shows a warning.
    std::function<void(const QString &text)> message;
    // The confirmation dialog: the application's title and path, the
    // candidates' labels; the chosen label's position, or -1 when rejected.
    std::function<int(const QString &title, const QString &path, const QStringList &labels)> confirm;
};

// Application fill after the hot key, from "capture" to "fill". The caller
// has checked that the vault is unlocked, the hot key active and no other
// request running, and holds its in-progress flag around the call.
void fill(const Vault &vault, const Limits &limits = {});

} // namespace VaultApps
