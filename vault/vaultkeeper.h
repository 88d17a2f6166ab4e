#pragma once

#include "storage/vaultjson.h"
#include "storage/vaultsecret.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <utility>

// The open vault without any widget: the container's envelope and vault id
// always, the master password and the records while unlocked, and the lock
// generation that every wait is checked against. The vault counts as
// unlocked exactly while the master password is non-empty. VaultEditor owns
// one; tests and the background features use it directly.
class VaultKeeper
{
public:
    // One engine command: the local engine's gateway, or a stand-in in tests.
    using Engine = std::function<bool(const QJsonObject &request, QJsonObject &reply, QString &error)>;

    // The lock generation at the moment it was taken. Whatever waited (an
    // engine run, a dialog) asks holds() before it touches the vault again.
    class Ticket
    {
    public:
        // Same generation as when taken, and still unlocked.
        bool holds() const;

    private:
        friend class VaultKeeper;
        Ticket(const VaultKeeper *keeper, qint64 generation);
        bool sameGeneration() const;

        const VaultKeeper *keeper;
        qint64 generation;
    };

    enum class Change { Sealed, Failed, Cancelled };

    explicit VaultKeeper(Engine engine);
    ~VaultKeeper();
    VaultKeeper(const VaultKeeper &) = delete;
    VaultKeeper &operator=(const VaultKeeper &) = delete;

    // {"model", "envelope", "vaultId"}, in every state.
    QJsonObject content() const;
    // Whether a container can be taken over ("model", envelope "format",
    // "vaultId"); false with the message otherwise.
    static bool acceptable(const QJsonObject &container, QString &error);
    // Checks a container, locks and takes it over; unchanged on failure.
    bool restore(const QJsonObject &container, QString &error);
    // Takes over an acceptable container; the owner has locked just before.
    void adopt(const QJsonObject &container);
    // Work on the opened records in parts, while unlock() waits, each part
    // on the thread that read it (the list's rows), as VaultJson::PartWork
    // tells it: when unlock() succeeds and the last begin() announced parts,
    // they are records() end to end.
    struct Opening
    {
        VaultJson::PartWork::Begin begin;
        VaultJson::PartWork::Each each;
    };
    // Opens the envelope with password; on success the records are replaced.
    bool unlock(const QString &password, QString &error, const Opening &opening = {});
    // Seals the records into a new envelope and persists it; on failure the
    // envelope stays as it was.
    bool seal(QString &error);
    // A transaction on the records: edit changes them (false refuses, with
    // error filled, and changes nothing), then they are sealed. On a failed
    // seal the records and the envelope come back; when cancelled() says
    // so after a successful seal, both come back as well (Cancelled).
    Change change(const std::function<bool(QJsonArray &entries, QString &error)> &edit, QString &error,
                  const std::function<bool()> &cancelled = {});
    // An empty vault's first seal under password; on failure the vault
    // stays empty and locked.
    bool create(VaultSecret::Text password, QString &error);
    // Takes password as the new master password and seals; on failure the
    // previous one stays in force unless a lock came in between.
    bool changePassword(VaultSecret::Text password, QString &error);
    // Plaintext records already known for an envelope opened with this
    // password (the sync client's memory); false when not known.
    using Known = std::function<bool(const QJsonObject &envelope, const QString &password, QJsonArray &records)>;
    // Takes over a synchronised container of this vault: its envelope and,
    // decrypted with the master password (or known), its records. A locked
    // vault only accepts the envelope it already holds. Refused without a
    // message while a change is in flight, and when a lock or a change came
    // during the wait. False leaves everything as it was.
    bool accept(const QJsonObject &container, QString &error, const Known &known = {});
    // Forgets the master password and the records; the envelope and the
    // vault id stay. Increments the lock generation in every state.
    void lock();

    // Any other engine command, through the same engine.
    bool run(const QJsonObject &request, QJsonObject &reply, QString &error);

    Ticket ticket() const { return Ticket(this, generation); }
    bool isUnlocked() const { return !masterPassword.isEmpty(); }
    bool isEmpty() const { return envelope.isEmpty(); }
    // A change or a seal is waiting for the engine: the records may not be
    // the envelope's plaintext, and nothing may be taken over meanwhile.
    bool isChanging() const { return changing > 0; }
    const QJsonArray &records() const { return entries; }
    const QJsonObject &sealedEnvelope() const { return envelope; }
    QString vaultIdentifier() const { return vaultId; }
    qint64 lockGeneration() const { return generation; }
    // A copy of the master password with its own storage (empty when locked);
    // the caller wipes it.
    QString passwordCopy() const { return masterPassword.copy(); }
    // The master password itself, shared: for a check or a copy made at
    // once, never kept across a wait (a lock could then not wipe it).
    const QString &passwordView() const { return masterPassword.view(); }

    // Writes the new container; false with error filled refuses the envelope.
    std::function<bool(QString &error)> persist;

    // The records from the first that differs to the last that differs, as
    // [from, to) of `after`: what an edit of `before` changed, inserted or
    // left out (empty when nothing changed).
    static std::pair<qsizetype, qsizetype> changedRange(const QJsonArray &before, const QJsonArray &after);

private:
    Engine engine;
    QJsonObject envelope;
    QJsonArray entries;
    VaultSecret::Text masterPassword;
    QString vaultId;
    qint64 generation = 0;
    int changing = 0;
    // Every record is known to have an id: a seal then only looks at the
    // records a change made.
    bool idsComplete = false;
    void giveIds(qsizetype from, qsizetype to);
};
