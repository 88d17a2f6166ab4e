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

// Whether the entry may be filled into the application at path: no
// passkey, a password, and bound to that path (ignoring case) or unbound.
bool offers(const QJsonObject &entry, const QString &path);
// The entries that may be filled into the application at path.
QList<Candidate> candidates(const QJsonArray &entries, const QString &path);
// Where the record offered earlier is in entries now: the first record with
// its id, or, when it has none, the first identical one; -1 when gone.
qsizetype locate(const QJsonArray &entries, const QJsonObject &offered);

// What application fill needs of the editor.
struct Vault
{
    std::function<bool()> unlocked;
    std::function<quint64()> generation;
    std::function<bool()> hotKeyActive;
    std::function<QJsonArray()> entries;
    // Changes the entries with edit (false refuses, with error filled) and
    // seals them; on failure the previous entries come back (an empty list
    // when the vault was locked meanwhile).
    std::function<bool(const std::function<bool(QJsonArray &entries, QString &error)> &edit, QString &error)> change;
    // Marks the document modified.
    std::function<void()> touch;
    // Shows a warning.
    std::function<void(const QString &text)> message;
    // The confirmation dialog: the application's title and path, the
    // candidates' labels; the chosen label's position, or -1 when rejected.
    std::function<int(const QString &title, const QString &path, const QStringList &labels)> confirm;
    // Gives the focus back to the captured window (the capture reply) once
    // confirmed, before anything is typed; the helper's own check decides
    // whether it is still the window in front.
    std::function<void(const QJsonObject &target)> handBack;
};

// Application fill after the hot key, from "capture" to "fill". The caller
// has checked that the vault is unlocked, the hot key active and no other
// request running, and holds its in-progress flag around the call.
void fill(const Vault &vault, const Limits &limits = {});

} // namespace VaultApps
