/*
 * Fills a stored password into another application through a helper script. The helper first
 * captures the target, the user picks among the credentials that fit its path, and a second helper
 * call receives the password. The vault may be locked or replaced during any wait, so the flow
 * checks its state again after each one and looks the chosen record up anew instead of trusting an
 * old index. A credential with no application yet is tied to this one before it is used.
 */
#include "vaultapps.h"

#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"
#include "vaultscript.h"

#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace VaultApps {

namespace {

const QString Gone = u"La credencial elegida ya no está en la zafrela; no se rellenó nada."_s;
const QString Changed = u"La credencial elegida cambió y ya no sirve para esta aplicación; no se rellenó nada."_s;

} // namespace

bool request(QJsonObject request, QJsonObject &reply, QString &error, const std::function<bool()> &cancelled)
{
    return VaultApps::request(std::move(request), reply, error, cancelled, Limits{});
}

// Runs the helper once, with JSON in and JSON out. True means that it finished, answered "ok" and
// was not cancelled; otherwise error holds a text for the user.
bool request(QJsonObject request, QJsonObject &reply, QString &error, const std::function<bool()> &cancelled,
             const Limits &limits)
{
    const QString script = limits.script.isEmpty()
        ? VaultScript::helperPath(QString::fromStdString(VaultScript::Platform::helperName("vault_apps")))
        : limits.script;
    QByteArray input = QJsonDocument(request).toJson(QJsonDocument::Compact);
    // The request may carry a password, so this object is dropped once it has been serialised.
    request = {};
    QByteArray output;
    const VaultScript::Outcome outcome = VaultScript::run(
        script, input, output, {limits.startMs, limits.runMs, limits.killMs, limits.pollMs}, cancelled);
    // Emptied before the early returns, so a helper that did not finish never leaves the caller an
    // old reply.
    reply = {};
    if (outcome == VaultScript::Outcome::NotStarted) {
        error = u"No se pudo iniciar el asistente de aplicaciones."_s;
        return false;
    }
    if (outcome == VaultScript::Outcome::Stopped) {
        error = u"Asistente cancelado o tiempo agotado."_s;
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(output);
    VaultSecret::wipe(output);
    // Output that is not a JSON object leaves reply empty; "ok" then reads as false and the
    // general message is used.
    if (document.isObject())
        reply = document.object();
    // Cancellation is asked once more after the helper ends, so even a good reply is refused if
    // the vault was locked meanwhile.
    if ((cancelled && cancelled()) || !reply.value("ok"_L1).toBool()) {
        const QJsonValue message = reply.value("error"_L1);
        error = message.isString() ? message.toString() : u"Asistente cancelado."_s;
        return false;
    }
    return true;
}

bool offers(const QJsonObject &entry, const QString &path)
{
    if (entry.value("credentialType"_L1).toString() == "passkey"_L1 || entry.value("password"_L1).toString().isEmpty())
        return false;
    const QString bound = entry.value("appPath"_L1).toString();
    // A credential tied to no application is offered to all of them; a tied one only to its own
    // path, with "C:/Apps/X.exe" and "c:/apps/x.exe" taken as equal.
    return bound.isEmpty() || bound.compare(path, Qt::CaseInsensitive) == 0;
}

QList<Candidate> candidates(const QJsonArray &entries, const QString &path)
{
    QList<Candidate> found;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        // The position in entries travels with the label, since two credentials may have the same
        // title and user name.
        if (offers(entry, path))
            found.append({i, entry.value("title"_L1).toString() + u" · "_s + entry.value("username"_L1).toString()});
    }
    return found;
}

qsizetype locate(const QJsonArray &entries, const QJsonObject &offered)
{
    const QString id = offered.value("id"_L1).toString();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        // Without an id the whole record has to be equal, so an edit to any field makes it count
        // as gone; with an id, edits do not matter. The first match wins.
        if (id.isEmpty() ? entry == offered : entry.value("id"_L1).toString() == id)
            return i;
    }
    return -1;
}

void fill(const Vault &vault, const Limits &limits)
{
    const quint64 generation = vault.generation();
    // The generation is fixed at the start, so a vault locked and unlocked again in between does
    // not pass for the same one.
    const auto current = [&] { return vault.unlocked() && vault.generation() == generation && vault.hotKeyActive(); };
    const auto cancelled = [&] { return !current(); };
    // Stays silent once the vault is no longer current, so a late failure shows no message.
    const auto report = [&](const QString &text) {
        if (current())
            vault.message(text);
    };

    QJsonObject target;
    QString error;
    if (!request({{"op"_L1, "capture"_L1}}, target, error, cancelled, limits)) {
        report(error);
        return;
    }
    if (!current())
        return;
    const QString path = target.value("path"_L1).toString();
    const QJsonArray entries = vault.entries();
    const QList<Candidate> found = candidates(entries, path);
    if (found.isEmpty()) {
        vault.message(u"No hay credenciales para esta aplicación. Crea una credencial en Zafrela."_s);
        return;
    }
    QStringList labels;
    for (const Candidate &candidate : found)
        labels.append(candidate.label);
    const int chosen = vault.confirm(target.value("title"_L1).toString().left(200), path, labels);
    // The choice indexes found, not the vault; a negative value ends the flow without a message.
    if (chosen < 0 || chosen >= found.size() || !current())
        return;

    // A synchronised container taken over while the dialog was open may have
    // moved, changed or removed the chosen record: it is looked for again.
    QJsonObject offered = entries.at(found.at(chosen).index).toObject();
    QString refusal;
    // Checks both that the record is still there and that it still fits the application. refusal
    // is never cleared, so after one failure each later call fails too, and callers must stop.
    const auto find = [&](const QJsonArray &now) {
        const qsizetype at = locate(now, offered);
        if (at < 0)
            refusal = Gone;
        else if (!offers(now.at(at).toObject(), path))
            refusal = Changed;
        return refusal.isEmpty() ? at : -1;
    };
    qsizetype at = find(vault.entries());
    if (at < 0) {
        report(refusal);
        return;
    }
    if (vault.entries().at(at).toObject().value("appPath"_L1).toString().isEmpty()) {
        // Runs on the array that change passes in, so the position is searched there and not taken
        // from outside.
        const auto bind = [&](QJsonArray &now, QString &failure) {
            const qsizetype position = find(now);
            if (position < 0) {
                failure = refusal;
                return false;
            }
            QJsonObject record = now.at(position).toObject();
            // An id from now on: the record is looked for again after the seal.
            if (record.value("id"_L1).toString().isEmpty())
                record.insert("id"_L1, VaultDocument::newId());
            record.insert("appPath"_L1, path);
            now.replace(position, record);
            // The later search compares with offered, which must therefore carry the new id and
            // path; the old copy without an id would no longer match.
            offered = record;
            return true;
        };
        if (!vault.change(bind, error)) {
            report(error);
            return;
        }
        vault.touch();
        if (!current())
            return;
        // The change may have come with a different order of records, so the earlier index is not
        // reused.
        at = find(vault.entries());
        if (at < 0) {
            report(refusal);
            return;
        }
    }
    if (!current())
        return;
    if (vault.handBack)
        vault.handBack(target);
    // handBack is outside code that may take time, so the state is checked again before the
    // password is read.
    if (!current())
        return;
    QString password = vault.entries().at(at).toObject().value("password"_L1).toString();
    offered = {};
    QJsonObject reply;
    const bool ok = request({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, password}}, reply, error,
                            cancelled, limits);
    // Wiped as soon as the helper returns, on success and failure alike, and before anything is
    // reported.
    VaultSecret::wipe(password);
    if (!ok)
        report(error);
}

} // namespace VaultApps
