#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

class QNetworkReply;

namespace VaultMobile {

// "1 conflicto: se guardó una copia", in the plural for more.
QString conflictText(int copies);

// Keeps the open vault in step with the paired phone through the relay:
// every 20 seconds (and on demand) it fetches the server's container,
// merges when both sides changed, uploads with optimistic concurrency and
// hands the synchronised container to the editor through the callbacks.
class Client : public QObject
{
public:
    Client(QObject *parent, QString vaultId, QJsonObject configurationOverride);
    ~Client() override;

    QJsonObject configuration() const;
    QString basePath() const;
    QNetworkRequest request() const;
    bool storeBase(const QJsonObject &base, QString &error);
    void sync();

    // Drops every document remembered from this unlocked session; the
    // editor calls it when it locks.
    void forget();

    // The plaintext entries of an envelope this session already opened
    // with this password, so that the editor's acceptContainer can skip
    // the engine; false when it is not known.
    bool known(const QJsonObject &envelope, const QString &password, QJsonArray &entries) const;

    bool isBusy() const { return busy; }

    QString vaultId;

    std::function<QJsonObject()> currentContainer;
    std::function<QString()> masterPassword;
    // Refuses (false, no message) while a seal of the editor is in flight:
    // the sealed edit would otherwise replace what it just took over.
    std::function<bool(const QJsonObject &container, QString &error)> acceptContainer;
    std::function<void(const QString &text)> reportStatus;
    // The ids of the conflict copies that a merge of this cycle made, once
    // the editor holds them; optional.
    std::function<void(const QStringList &ids)> conflictsSaved;

    // Whether a modal dialog is open anywhere in the application (the core
    // has no widgets to ask); unset counts as none.
    std::function<bool()> dialogOpen;
    // The editor's own records when they are exactly the plaintext of this
    // envelope (the one it holds, unlocked, no seal in flight); false
    // otherwise. Optional: it spares the engine run of a quiet cycle.
    std::function<bool(const QJsonObject &envelope, QJsonArray &entries)> knownEntries;

    struct Limits
    {
        int transferTimeoutMs = 25000; // without progress
        int requestDeadlineMs = 120000; // a whole request, however it trickles
        qsizetype maxReply = 4194304;
    };
    Limits limits;

    // Where the sync state files go; empty means the application's local
    // data folder.
    QString stateFolder;

private:
    enum class Stage { Get, Put };

    void send(Stage stage, const QByteArray &body = {});
    void received();
    void fetched(const QByteArray &body);
    // The fetch of a locked editor: the relay's copy taken over when the
    // local one is the base, or the local one sent when the relay holds the base.
    void fetchedLocked(const QJsonObject &response, const QJsonObject &local, const QJsonObject &base, qint64 version,
                       const QByteArray &remoteDigest);
    // The relay's copy is the local one now (or already was): both sides
    // agree on it, and it is the next merge's base; the report says `done`.
    void agreeOnRemote(const QJsonObject &response, const QJsonObject &base, qint64 version,
                       const QByteArray &remoteDigest, const QString &done);
    // Seals the merged entries under the local container and sends it.
    void sealMerged(const QJsonArray &merged, const QJsonObject &local, qint64 version, QString &password);
    void uploaded(const QByteArray &body);
    void upload(const QJsonObject &container, qint64 baseVersion);
    void finish();
    void report(const QString &text);

    QJsonObject readBase();

    // The relay state this computer last agreed with (fetched and taken, or
    // uploaded): its version and the SHA-256 of its container. The relay may
    // never go back behind it. Unknown for a state of an earlier release.
    struct Agreed
    {
        bool known = false;
        qint64 version = 0;
        QByteArray digest;
    };
    QString agreedPath() const;
    Agreed readAgreed() const;
    bool agree(qint64 version, const QByteArray &digest, QString &error);
    bool decrypt(const QJsonObject &container, QString &password, QJsonArray &entries, QString &error);
    void remember(const QJsonObject &envelope, const QByteArray &tag, const QJsonArray &entries);
    QByteArray passwordTag(const QString &password) const;
    bool selfMerging(const QJsonObject &container, const QString &password, const QJsonArray &entries) const;

    QNetworkAccessManager network;
    QTimer timer;
    QTimer deadline;
    bool busy = false;
    QJsonObject override;

    QNetworkReply *reply = nullptr;
    Stage stage = Stage::Get;
    QByteArray body;
    bool oversize = false;
    bool timedOut = false;
    QJsonObject cycleLocal;
    QJsonObject cycleUpload;
    QJsonValue cycleBaseVersion;
    qint64 cycleServerVersion = 0;
    QStringList cycleCopies;
    QList<QSslError> certificateErrors;
    // The last upload's conflict copies, announced with its version.
    qint64 conflictVersion = -1;
    QString conflictNote;

    struct Known
    {
        QJsonObject envelope;
        QByteArray tag;
        QJsonArray entries;
        bool selfMerging = false;
    };
    std::deque<Known> knownDocuments;
    struct BaseCache
    {
        QString path;
        qint64 size = -1;
        QDateTime modified;
        QJsonObject content;
    };
    BaseCache baseCache;
    QByteArray tagKey;
    quint64 generation = 0;
};

} // namespace VaultMobile
