#include "vaulthello.h"

#include "platform/platformtexts.h"
#include "storage/bridge.h"
#include "storage/vaultsecret.h"
#include "vaultscript.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QUuid>

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace VaultHello {

QString missing(const Presence &found)
{
    QStringList names = lacking(found);
    if (names.isEmpty())
        return {};
    const QString last = names.takeLast();
    const QString named = names.isEmpty() ? last : names.join(u", "_s) + u" y "_s + last;
    return (names.isEmpty() ? u"El desbloqueo rápido no está disponible en este equipo: falta %1."_s
                            : u"El desbloqueo rápido no está disponible en este equipo: faltan %1."_s)
        .arg(named);
}

namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Keeps the records of several vaults apart: the id "a1" gives the group "vaultHello/a1", which
// forget can remove as a whole.
QString group(const QString &vaultId)
{
    return "vaultHello/"_L1 + vaultId;
}

} // namespace

bool request(QJsonObject request, QJsonObject &reply, QString &error)
{
    return VaultHello::request(std::move(request), reply, error, Limits{});
}

bool request(QJsonObject request, QJsonObject &reply, QString &error, const Limits &limits)
{
    const VaultTexts::Table &texts = VaultTexts::texts();
    const QString script = limits.script.isEmpty()
        ? VaultScript::helperPath(QString::fromStdString(VaultScript::Platform::helperName("vault_hello")))
        : limits.script;
    QByteArray input = QJsonDocument(request).toJson(QJsonDocument::Compact);
    request = {};
    QByteArray output;
    const VaultScript::Outcome outcome
        = VaultScript::run(script, input, output, {limits.startMs, limits.runMs, limits.killMs});
    reply = {};
    if (outcome == VaultScript::Outcome::NotStarted) {
        error = text(texts.helloStartFailed);
        return false;
    }
    if (outcome == VaultScript::Outcome::Stopped) {
        error = text(texts.helloTimedOut);
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(output);
    VaultSecret::wipe(output);
    if (document.isObject())
        reply = document.object();
    if (reply.value("ok"_L1).toBool())
        return true;
    const QJsonValue message = reply.value("error"_L1);
    error = message.isString() ? message.toString() : text(texts.helloUnavailable);
    return false;
}

Record fresh()
{
    Record record;
    record.key = "KovraVault-"_L1 + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Eight words of 4 bytes each make the 32-byte nonce, drawn from the system's random source.
    // The QByteArray constructor copies them, so the record does not depend on this local array.
    std::array<quint32, 8> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    record.nonce = QByteArray(reinterpret_cast<const char *>(words.data()), sizeof words);
    return record;
}

QJsonObject helperRequest(const QString &op, const Record &record)
{
    // JSON strings cannot hold raw bytes, hence Base64. "sign" must send the same key name and
    // nonce as "create" did, or the secret would not match the envelope.
    return {{"op"_L1, op}, {"key"_L1, record.key}, {"nonce"_L1, QString::fromLatin1(record.nonce.toBase64())}};
}

Record read(const QString &vaultId)
{
    QSettings settings;
    settings.beginGroup(group(vaultId));
    return {settings.value("key"_L1).toString(), settings.value("nonce"_L1).toByteArray(),
            settings.value("envelope"_L1).toByteArray()};
}

bool write(const QString &vaultId, const Record &record)
{
    QSettings settings;
    settings.beginGroup(group(vaultId));
    settings.setValue("key"_L1, record.key);
    settings.setValue("nonce"_L1, record.nonce);
    settings.setValue("envelope"_L1, record.envelope);
    settings.endGroup();
    // Without sync the values might still wait in memory, and status could not yet tell of a
    // failed write.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void forget(const QString &vaultId)
{
    QSettings settings;
    settings.remove(group(vaultId));
    settings.sync();
}

QJsonObject unlockDocument(const QString &vaultId, const QString &password)
{
    return {{"model"_L1, "kovra-hello-unlock-1"_L1}, {"vaultId"_L1, vaultId}, {"password"_L1, password}};
}

bool fits(const QJsonObject &document, const QString &vaultId)
{
    // Compares JSON values, so a missing field or one of another type does not match either. The
    // vault id keeps an envelope from another vault's record from being used here.
    return document.value("model"_L1) == QJsonValue("kovra-hello-unlock-1"_L1)
        && document.value("vaultId"_L1) == QJsonValue(vaultId);
}

bool enable(const Vault &vault, QString &error, const Limits &limits)
{
    const quint64 generation = vault.generation();
    if (vault.masterPassword().isEmpty()) {
        error = u"Desbloquea primero con la contraseña maestra."_s;
        return false;
    }
    if (const QString lacking = missing(limits.present ? limits.present() : presence()); !lacking.isEmpty()) {
        error = lacking;
        return false;
    }
    Record record = fresh();
    QJsonObject reply;
    if (!request(helperRequest(u"create"_s, record), reply, error, limits))
        return false;
    if (vault.masterPassword().isEmpty()) {
        error = u"La zafrela se bloqueó durante la verificación."_s;
        return false;
    }
    QString secret = reply.value("key"_L1).toString();
    reply = {};
    // Built before the wait: no copy of the master password outlives a lock.
    const QJsonObject document = unlockDocument(vault.vaultId, vault.masterPassword());
    QJsonObject sealed;
    const bool ok
        = bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, secret}, {"document"_L1, document}}, sealed, error);
    VaultSecret::wipe(secret);
    if (!ok)
        return false;
    if (vault.masterPassword().isEmpty() || vault.generation() != generation) {
        error = u"La zafrela se bloqueó durante la vinculación."_s;
        return false;
    }
    record.envelope = QJsonDocument(sealed.value("envelope"_L1).toObject()).toJson(QJsonDocument::Compact);
    error.clear();
    return write(vault.vaultId, record);
}

bool unlock(const Vault &vault, QString &error, const Limits &limits)
{
    if (!vault.masterPassword().isEmpty())
        return true;
    // Taken before the helper's dialog opens. The vault is locked already, so an empty password
    // would not reveal another lock during the wait; the generation does.
    const quint64 generation = vault.generation();
    const Record record = read(vault.vaultId);
    if (record.key.isEmpty()) {
        error = text(VaultTexts::texts().helloNotEnabled);
        return false;
    }
    QJsonObject reply;
    if (!request(helperRequest(u"sign"_s, record), reply, error, limits))
        return false;
    if (vault.generation() != generation) {
        error = u"La sesión se bloqueó durante la verificación."_s;
        return false;
    }
    QString secret = reply.value("key"_L1).toString();
    reply = {};
    QJsonObject opened;
    const bool ok = bridge({{"op"_L1, "native_decrypt"_L1},
                            {"password"_L1, secret},
                            {"envelope"_L1, QJsonDocument::fromJson(record.envelope).object()}},
                           opened, error);
    VaultSecret::wipe(secret);
    if (!ok)
        return false;
    // Opening the envelope is a wait as well, so a lock during it also stops the password from
    // being used.
    if (vault.generation() != generation) {
        error = u"La sesión se bloqueó durante el desbloqueo."_s;
        return false;
    }
    const QJsonObject document = opened.value("document"_L1).toObject();
    opened = {};
    if (!fits(document, vault.vaultId)) {
        error = text(VaultTexts::texts().helloInvalid);
        return false;
    }
    QString password = document.value("password"_L1).toString();
    // The opened password gets no special treatment: the ordinary unlock decides, and its result
    // and error text are passed on.
    const bool unlocked = vault.unlock(password, error);
    VaultSecret::wipe(password);
    return unlocked;
}

} // namespace VaultHello
