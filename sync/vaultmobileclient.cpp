#include "sync/vaultmobileclient.h"

#include "storage/bridge.h"
#include "storage/vaultjson.h"
#include "storage/vaultsecret.h"
#include "sync/vaultmobile.h"
#include "sync/vaultmobiletls.h"
#include "vault/vaultdocument.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <sodium.h>

using namespace Qt::StringLiterals;

namespace {

const QString PendingText = u"Sincronización pendiente: "_s;
const QString ConflictText = u"Cambios simultáneos; se reintentará sin sobrescribir."_s;
const QString OtherVaultText = u"El servidor contiene otra zafrela; no se sobrescribe."_s;
const QString LockedUpdatedText = u"Actualizada desde el móvil · Zafrela bloqueada"_s;
const QString UnlockToMergeText = u"Desbloquea Zafrela para combinar los cambios del móvil."_s;
const QString DecryptText = u"No se pudo descifrar la zafrela vinculada: "_s;
const QString UpToDateText = u"Móvil y ordenador al día · versión "_s;
const QString SyncedText = u"Móvil y ordenador sincronizados · versión "_s;
const QString LocalPendingText = u"Nube guardada; copia local pendiente: "_s;
const QString OlderText = u"El servidor devolvió una versión anterior; no se aplica."_s;
const QString InvalidReplyText = u"respuesta no válida del servidor"_s;
const QString TimeoutText = u"tiempo de espera agotado"_s;
// The engine's refusal of an envelope (wrong key or damaged bytes).
const QString RefusedText = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;

constexpr int CycleMs = 20000;
// One cycle can open the local, base and remote containers and seal a fourth, so four places hold
// the documents of a whole cycle.
constexpr std::size_t KnownDocuments = 4;

// A missing member counts as null when versions are compared.
QJsonValue versionOf(const QJsonObject &object)
{
    const QJsonValue version = object.value("version"_L1);
    return version.isUndefined() ? QJsonValue(QJsonValue::Null) : version;
}

// What the merge of a list with itself returns: the list itself exactly
// when its ids strictly ascend and every element is a non-empty object.
bool mergesToItself(const QJsonArray &entries)
{
    QString previous;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue value = entries.at(i);
        // merge() drops empty records and reads a non-object as an empty one, so a list with
        // either comes back shorter.
        if (!value.isObject() || value.toObject().isEmpty())
            return false;
        const QJsonValue idValue = value.toObject().value("id"_L1);
        const QString id = idValue.isString() ? idValue.toString() : QString();
        // Equal ids fail as well as descending ones: merge() keeps one record per id, so "a", "a"
        // would come back as a single "a". The first element has no predecessor and may even have
        // an empty id.
        if (i > 0 && !(previous < id))
            return false;
        previous = id;
    }
    return true;
}

// The server answers a JSON object; "version", when present, is a whole
// number and "document", when present, an object (or null).
bool readReply(const QByteArray &body, QJsonObject &reply)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    reply = document.object();
    const QJsonValue version = reply.value("version"_L1);
    // toInteger() returns its default for a number that is not whole, so 3.5 yields this marker
    // and is refused, while 3 passes. The marker value itself is refused as well.
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    if (!version.isUndefined() && (!version.isDouble() || version.toInteger(none) == none))
        return false;
    const QJsonValue stored = reply.value("document"_L1);
    return stored.isUndefined() || stored.isNull() || stored.isObject();
}

// The same container always gives the same digest: compact JSON orders
// the members.
QByteArray digestOf(const QJsonObject &container)
{
    return QCryptographicHash::hash(VaultJson::compact(container, {.secret = false}), QCryptographicHash::Sha256)
        .toHex();
}

QString idOf(const QJsonValue &entry)
{
    const QJsonValue id = entry.toObject().value("id"_L1);
    return id.isString() ? id.toString() : QString();
}

// The conflict copies this merge made: ids that neither side had.
QStringList madeCopies(const QJsonArray &merged, const QJsonArray &local, const QJsonArray &remote)
{
    QSet<QString> known;
    for (const QJsonValue entry : local)
        known.insert(idOf(entry));
    for (const QJsonValue entry : remote)
        known.insert(idOf(entry));
    QStringList made;
    for (const QJsonValue entry : merged) {
        const QString id = idOf(entry);
        if (id.startsWith("conflict-"_L1) && !known.contains(id))
            made << id;
    }
    return made;
}

} // namespace

namespace VaultMobile {

Client::Client(QObject *parent, QString vaultId, QJsonObject configurationOverride)
    : QObject(parent)
    , vaultId(std::move(vaultId))
    , override(std::move(configurationOverride))
    , tagKey(crypto_generichash_KEYBYTES, Qt::Uninitialized)
{
    // The key is drawn anew for each client, so a password tag can only be compared with tags made
    // by the same object.
    randombytes_buf(tagKey.data(), size_t(tagKey.size()));
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [this] {
        if (reply) {
            // The flag is set before abort(), which makes the reply emit finished(); received()
            // then already sees why the request ended.
            timedOut = true;
            reply->abort();
        }
    });
    // As a child the timer follows the client to another thread; as a member it is destroyed
    // before the QObject base, so the parent does not delete it a second time.
    timer.setParent(this);
    timer.setInterval(CycleMs);
    connect(&timer, &QTimer::timeout, this, [this] { sync(); });
    timer.start();
}

Client::~Client()
{
    if (reply) {
        // Disconnecting comes first, because abort() emits finished() and received() would then
        // run on a client that is being destroyed.
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
    forget();
    VaultSecret::wipe(tagKey);
}

QJsonObject Client::configuration() const
{
    if (!override.isEmpty())
        return override;
    const auto store = settings();
    QJsonObject config{{"server"_L1, store->value(ServerKey).toString()},
                       {"token"_L1, token()},
                       {"vaultId"_L1, store->value(VaultIdKey).toString()}};
    if (const QString authority = store->value(AuthorityKey).toString(); !authority.isEmpty())
        config.insert("ca"_L1, authority);
    return config;
}

QString Client::basePath() const
{
    const QString root
        = stateFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) : stateFolder;
    const QString folder = root + "/ZafrelaSync"_L1;
    QDir().mkpath(folder);
    const QJsonObject config = configuration();
    // Server and code are part of the file name, so a new pairing starts without a base. A base
    // agreed with another relay would make records missing on the new one look like deletions.
    // Sixteen hex digits, eight bytes of the digest, tell the pairings apart.
    QByteArray material = (config.value("server"_L1).toString() + config.value("token"_L1).toString()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex();
    VaultSecret::wipe(material);
    return folder + u'/' + vaultId + u'-' + QString::fromLatin1(digest.left(16)) + ".json"_L1;
}

QNetworkRequest Client::request() const
{
    return relayRequest(configuration(), limits.transferTimeoutMs);
}

// A base that could not be written leaves the older one in place: the cycle
// must not then say that both sides are in step.
bool Client::storeBase(const QJsonObject &base, QString &error)
{
    // readBase() recognises a change by size and time alone, so a rewrite of equal length within
    // one tick of the file clock would otherwise bring back the old content.
    baseCache = {};
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure at an
    // earlier step leaves the previous base readable.
    QSaveFile file(basePath());
    const QByteArray bytes = VaultJson::compact(base, {.secret = false});
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() && file.commit())
        return true;
    error = u"no se pudo guardar el estado de sincronización ("_s + file.errorString() + u')';
    return false;
}

QString Client::agreedPath() const
{
    QString path = basePath();
    path.chop(qsizetype(sizeof(".json") - 1));
    return path + ".agreed.json"_L1;
}

Client::Agreed Client::readAgreed() const
{
    QFile file(agreedPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject stored = QJsonDocument::fromJson(file.read(4096)).object();
    const QJsonValue version = stored.value("version"_L1);
    const QByteArray digest = stored.value("sha256"_L1).toString().toLatin1();
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    if (!version.isDouble() || version.toInteger(none) == none || digest.size() != 64)
        return {};
    return {true, version.toInteger(), digest};
}

// Written before the base, so that no base is ever newer than the state
// the relay is held to.
bool Client::agree(qint64 version, const QByteArray &digest, QString &error)
{
    const Agreed stored = readAgreed();
    if (stored.known && stored.version == version && stored.digest == digest)
        return true;
    QSaveFile file(agreedPath());
    const QByteArray bytes
        = VaultJson::compact({{"version"_L1, version}, {"sha256"_L1, QString::fromLatin1(digest)}}, {.secret = false});
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size() && file.flush() && file.commit())
        return true;
    error = u"no se pudo guardar el estado de sincronización ("_s + file.errorString() + u')';
    return false;
}

QJsonObject Client::readBase()
{
    // Parsed again only when the file changed: a quiet cycle reads it every
    // 20 seconds, and it holds the whole container.
    const QString path = basePath();
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    const QDateTime modified = info.lastModified();
    if (path == baseCache.path && info.size() == baseCache.size && modified == baseCache.modified)
        return baseCache.content;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A damaged file parses to an empty object, which the cycle treats like a missing base.
    baseCache = {path, info.size(), modified, QJsonDocument::fromJson(file.readAll()).object()};
    return baseCache.content;
}

void Client::sync()
{
    if (busy || (dialogOpen && dialogOpen()))
        return;
    const QJsonObject config = configuration();
    // The vault id names a file: only a real id may.
    if (vaultId.isEmpty() || !VaultDocument::acceptableVaultId(vaultId)
        || config.value("vaultId"_L1).toString() != vaultId || !currentContainer || !masterPassword
        || config.value("token"_L1).toString().isEmpty())
        return;
    if (!validServer(config.value("server"_L1).toString()))
        return;
    busy = true;
    send(Stage::Get);
}

void Client::send(Stage next, const QByteArray &payload)
{
    stage = next;
    body.clear();
    oversize = false;
    timedOut = false;
    certificateErrors.clear();
    const QNetworkRequest message = request();
    reply = next == Stage::Get ? network.get(message) : network.put(message, payload);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (!reply || oversize)
            return;
        if (body.size() + reply->bytesAvailable() > limits.maxReply) {
            oversize = true;
            reply->abort();
            return;
        }
        body += reply->readAll();
    });
    connect(reply, &QNetworkReply::sslErrors, this,
            [this](const QList<QSslError> &errors) { certificateErrors = errors; });
    connect(reply, &QNetworkReply::finished, this, [this] { received(); });
    deadline.start(limits.requestDeadlineMs);
}

void Client::received()
{
    QNetworkReply *done = reply;
    if (!done)
        return;
    deadline.stop();
    done->disconnect(this);
    reply = nullptr;
    done->deleteLater();

    if (!oversize && !timedOut && done->error() == QNetworkReply::NoError) {
        if (body.size() + done->bytesAvailable() > limits.maxReply)
            oversize = true;
        else
            body += done->readAll();
    }
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString failure;
    if (timedOut || done->error() == QNetworkReply::OperationCanceledError)
        failure = TimeoutText;
    else if (done->error() != QNetworkReply::NoError)
        failure = failureText(done->error(), certificateErrors, done->errorString());
    else if (status < 200 || status > 299)
        failure = u"HTTP %1"_s.arg(status); // a redirect is not followed, nor taken for an answer

    const QByteArray payload = std::exchange(body, {});
    if (stage == Stage::Get) {
        if (oversize)
            return finish();
        if (!failure.isEmpty()) {
            report(PendingText + failure);
            return finish();
        }
        return fetched(payload);
    }
    if (status == 409) {
        report(ConflictText);
        return finish();
    }
    if (oversize)
        failure = InvalidReplyText;
    if (!failure.isEmpty()) {
        report(PendingText + failure);
        return finish();
    }
    uploaded(payload);
}

void Client::fetched(const QByteArray &payload)
{
    QJsonObject response;
    // Anything else than the relay's answer must not pass for an empty
    // server, or the next upload would take it for one.
    if (!readReply(payload, response)) {
        report(PendingText + InvalidReplyText);
        return finish();
    }
    const QJsonObject remote = response.value("document"_L1).toObject();
    const QJsonObject local = currentContainer();
    const QJsonObject base = readBase();
    if (local.isEmpty() || (!remote.isEmpty() && remote.value("vaultId"_L1) != QJsonValue(vaultId))) {
        report(OtherVaultText);
        return finish();
    }
    const qint64 version = response.value("version"_L1).toInteger();
    // An older version, or the agreed one with other content, is a relay
    // gone back (replayed, restored from a backup): merged, what that
    // container lacks would count as deleted.
    const QByteArray remoteDigest = digestOf(remote);
    if (const Agreed agreed = readAgreed();
        agreed.known && (version < agreed.version || (version == agreed.version && remoteDigest != agreed.digest))) {
        report(OlderText);
        return finish();
    }
    cycleBaseVersion = base.value("version"_L1);
    cycleServerVersion = version;
    QString password = masterPassword();
    QPointer<Client> self(this);
    if (password.isEmpty())
        return fetchedLocked(response, local, base, version, remoteDigest);

    if (dialogOpen && dialogOpen()) {
        VaultSecret::wipe(password);
        return finish();
    }

    // Equal containers hold equal plaintext: in a quiet cycle only the local
    // one is looked up, and its list merged with itself is known.
    const QJsonObject baseDocument = base.value("document"_L1).toObject();
    const bool remoteIsLocal = same(local, remote);
    const bool baseIsLocal = same(baseDocument, local);
    QJsonArray localEntries, baseEntries, remoteEntries;
    QString error;
    if (!decrypt(local, password, localEntries, error) || !self) {
        VaultSecret::wipe(password);
        if (self) {
            report(DecryptText + error);
            finish();
        }
        return;
    }
    // A base that cannot be read back counts as none: its entries merge as
    // additions on both sides, so nothing is lost. An empty server agreed on
    // nothing either: taking its absence for deletions would empty the vault.
    if (!remote.isEmpty() && baseDocument.value("vaultId"_L1) == QJsonValue(vaultId)) {
        if (baseIsLocal) {
            baseEntries = localEntries;
        } else if (!decrypt(baseDocument, password, baseEntries, error)) {
            if (!self) {
                VaultSecret::wipe(password);
                return;
            }
            if (error != RefusedText) {
                VaultSecret::wipe(password);
                report(DecryptText + error);
                return finish();
            }
            baseEntries = {};
        }
    }
    if (remoteIsLocal) {
        remoteEntries = localEntries;
    } else if (!decrypt(remote, password, remoteEntries, error) || !self) {
        VaultSecret::wipe(password);
        if (self) {
            report(DecryptText + error);
            finish();
        }
        return;
    }

    const QJsonArray merged = remoteIsLocal && baseIsLocal && selfMerging(local, password, localEntries)
        ? localEntries
        : VaultMobile::merge(baseEntries, localEntries, remoteEntries);

    if (!remote.isEmpty() && merged == remoteEntries) {
        VaultSecret::wipe(password);
        QString acceptError;
        if (same(currentContainer(), local) && (remoteIsLocal || acceptContainer(remote, acceptError))) {
            if (!self)
                return;
            // A conflict copy stays announced while nothing newer came.
            const QString note = version == conflictVersion ? conflictNote : QString();
            agreeOnRemote(response, base, version, remoteDigest, UpToDateText + QString::number(version) + note);
        }
        if (self)
            finish();
        return;
    }
    cycleCopies = madeCopies(merged, localEntries, remoteEntries);
    sealMerged(merged, local, version, password);
}

void Client::fetchedLocked(const QJsonObject &response, const QJsonObject &local, const QJsonObject &base,
                           qint64 version, const QByteArray &remoteDigest)
{
    const QJsonObject remote = response.value("document"_L1).toObject();
    if (same(base.value("document"_L1).toObject(), local) && !remote.isEmpty()) {
        QPointer<Client> self(this);
        QString error;
        if (same(local, remote) || acceptContainer(remote, error)) {
            if (!self)
                return;
            agreeOnRemote(response, base, version, remoteDigest, LockedUpdatedText);
        }
        if (self)
            finish();
        return;
    }
    if (VaultMobile::same(versionOf(base), versionOf(response))) {
        cycleLocal = local;
        return upload(local, version);
    }
    report(UnlockToMergeText);
    finish();
}

void Client::agreeOnRemote(const QJsonObject &response, const QJsonObject &base, qint64 version,
                           const QByteArray &remoteDigest, const QString &done)
{
    QString error;
    if (!agree(version, remoteDigest, error) || (!same(response, base) && !storeBase(response, error)))
        report(PendingText + error);
    else
        report(done);
}

void Client::sealMerged(const QJsonArray &merged, const QJsonObject &local, qint64 version, QString &password)
{
    QPointer<Client> self(this);
    const QByteArray tag = passwordTag(password);
    const quint64 before = generation;
    QJsonObject sealed;
    QString error;
    const bool ok
        = bridge({{"op"_L1, "native_encrypt"_L1},
                  {"password"_L1, password},
                  {"document"_L1,
                   QJsonObject{{"model"_L1, QLatin1StringView(VaultDocument::DocumentModel)}, {"entries"_L1, merged}}}},
                 sealed, error);
    VaultSecret::wipe(password);
    if (!self)
        return;
    if (!ok)
        return finish();
    const QJsonObject envelope = sealed.value("envelope"_L1).toObject();
    if (generation == before)
        remember(envelope, tag, merged);
    QJsonObject container = local;
    container.insert("envelope"_L1, envelope);
    if (!same(currentContainer(), local))
        return finish();
    cycleLocal = local;
    upload(container, version);
}

void Client::upload(const QJsonObject &container, qint64 baseVersion)
{
    // The relay's answer is only required to carry a version, so uploaded() needs this copy.
    // cycleLocal must be set before the call, because uploaded() compares the vault with it.
    cycleUpload = container;
    const QJsonObject message{{"base"_L1, baseVersion}, {"document"_L1, container}};
    send(Stage::Put, VaultJson::compact(message, {.secret = false}));
}

void Client::uploaded(const QByteArray &payload)
{
    QJsonObject answer;
    if (!readReply(payload, answer) || !answer.value("version"_L1).isDouble()) {
        report(PendingText + InvalidReplyText);
        return finish();
    }
    // The base is the last state both sides descend from. An editor that
    // does not hold the upload (the user changed the vault meanwhile, or it
    // could not take it over) descends from this cycle's local container
    // instead, and so does the upload: with that container as base the next
    // merge keeps both the user's edits and the entries the upload brought
    // in. Its older version keeps a locked cycle from taking it for the
    // server's state.
    const QJsonObject container = cycleUpload;
    QJsonObject ancestor{{"document"_L1, cycleLocal}};
    if (!cycleBaseVersion.isUndefined())
        ancestor.insert("version"_L1, cycleBaseVersion);
    QPointer<Client> self(this);
    QString error;
    // A store gives a newer version; any other answer is not the relay's.
    const qint64 version = answer.value("version"_L1).toInteger();
    if (version <= cycleServerVersion) {
        report(OlderText);
        return finish();
    }
    if (!agree(version, digestOf(container), error)) {
        report(LocalPendingText + error);
        return finish();
    }
    const bool takenOver = same(currentContainer(), cycleLocal);
    if (!takenOver) {
        if (!storeBase(ancestor, error)) {
            report(LocalPendingText + error);
            return finish();
        }
    } else {
        if (!acceptContainer(container, error)) {
            if (self) {
                QString baseError;
                storeBase(ancestor, baseError);
                report(LocalPendingText + error);
                finish();
            }
            return;
        }
        if (!self)
            return;
        if (!storeBase({{"version"_L1, answer.value("version"_L1)}, {"document"_L1, container}}, error)) {
            report(LocalPendingText + error);
            return finish();
        }
    }
    const QStringList copies = std::exchange(cycleCopies, {});
    conflictVersion = copies.isEmpty() ? -1 : version;
    conflictNote = copies.isEmpty() ? QString() : u" · "_s + conflictText(int(copies.size()));
    report(SyncedText + QString::number(version) + conflictNote);
    if (!self)
        return;
    if (!copies.isEmpty() && takenOver && conflictsSaved)
        conflictsSaved(copies);
    if (self)
        finish();
}

void Client::finish()
{
    busy = false;
    cycleLocal = {};
    cycleUpload = {};
    cycleBaseVersion = QJsonValue(QJsonValue::Undefined);
    cycleServerVersion = 0;
    cycleCopies.clear();
}

QString conflictText(int copies)
{
    return copies == 1 ? u"1 conflicto: se guardó una copia"_s : u"%1 conflictos: se guardaron %1 copias"_s.arg(copies);
}

void Client::report(const QString &text)
{
    if (reportStatus)
        reportStatus(text);
}

// Tries the client's own memory first, then the knownEntries callback, and bridge() last. False
// can also mean that the client is gone, so callers must test their QPointer before they use a
// member. An empty container succeeds with no entries.
bool Client::decrypt(const QJsonObject &container, QString &password, QJsonArray &entries, QString &error)
{
    // fetched() compares this text with RefusedText, so it must not carry over from an earlier
    // call.
    error.clear();
    if (container.isEmpty()) {
        entries = {};
        return true;
    }
    const QJsonObject envelope = container.value("envelope"_L1).toObject();
    const QByteArray tag = passwordTag(password);
    if (known(envelope, password, entries))
        return true;
    if (knownEntries && knownEntries(envelope, entries)) {
        remember(envelope, tag, entries);
        return true;
    }
    const quint64 before = generation;
    const QPointer<Client> self(this);
    QJsonObject reply;
    const bool ok = bridge(
        {{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, container.value("envelope"_L1)}},
        reply, error);
    if (!self || !ok)
        return false; // the caller sees the client gone as well
    const QJsonObject document = reply.value("document"_L1).toObject();
    if (document.value("model"_L1) != QJsonValue(QLatin1StringView(VaultDocument::DocumentModel))
        || !document.value("entries"_L1).isArray())
        return false;
    entries = document.value("entries"_L1).toArray();
    // Opened before a lock, it must not outlive it.
    if (generation == before)
        remember(envelope, tag, entries);
    return true;
}

bool Client::known(const QJsonObject &envelope, const QString &password, QJsonArray &entries) const
{
    if (password.isEmpty())
        return false;
    const QByteArray tag = passwordTag(password);
    for (const Known &item : knownDocuments) {
        // The envelope alone is not enough: the tag must match too, so a different password does
        // not get entries that were opened with the right one.
        if (item.tag == tag && item.envelope == envelope) {
            entries = item.entries;
            return true;
        }
    }
    return false;
}

void Client::remember(const QJsonObject &envelope, const QByteArray &tag, const QJsonArray &entries)
{
    if (envelope.isEmpty())
        return;
    // A document already held is removed and put in front again, so it appears once and counts as
    // the newest. Lookups do not change the order; a fifth document pushes out the one remembered
    // longest ago.
    for (auto it = knownDocuments.begin(); it != knownDocuments.end(); ++it) {
        if (it->tag == tag && it->envelope == envelope) {
            knownDocuments.erase(it);
            break;
        }
    }
    knownDocuments.push_front({envelope, tag, entries, mergesToItself(entries)});
    if (knownDocuments.size() > KnownDocuments)
        knownDocuments.pop_back();
}

// Whether the container's entries merged with themselves give them back;
// remembered with the document, since a quiet cycle asks every time.
bool Client::selfMerging(const QJsonObject &container, const QString &password, const QJsonArray &entries) const
{
    const QJsonObject envelope = container.value("envelope"_L1).toObject();
    const QByteArray tag = passwordTag(password);
    for (const Known &item : knownDocuments) {
        if (item.tag == tag && item.envelope == envelope)
            return item.selfMerging;
    }
    // The document may have been dropped or never remembered, for instance after forget(); the
    // answer is then worked out from the entries.
    return mergesToItself(entries);
}

void Client::forget()
{
    // Clearing alone would not reach a decryption or encryption still under way; the changed
    // number keeps its result out of the emptied list.
    ++generation;
    knownDocuments.clear();
}

// A keyed digest stands for the password in the memory of documents, so
// that no further copy of the password is kept.
QByteArray Client::passwordTag(const QString &password) const
{
    // The password is hashed as its UTF-16 bytes, so ten code units give 20 bytes of input. The
    // same password gives the same tag as long as tagKey is unchanged.
    QByteArray tag(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(tag.data()), size_t(tag.size()),
                       reinterpret_cast<const unsigned char *>(password.constData()),
                       size_t(password.size()) * sizeof(QChar),
                       reinterpret_cast<const unsigned char *>(tagKey.constData()), size_t(tagKey.size()));
    return tag;
}

} // namespace VaultMobile
