#include "vault/vaultkeeper.h"

#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"

#include <QThread>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString InvalidVault = u"Zafrela inválida."_s;
const QString InvalidId = u"Identificador de zafrela inválido."_s;
const QString LockedDuringUnlock = u"La sesión se bloqueó durante el desbloqueo."_s;
const QString Locked = u"Zafrela bloqueada."_s;
const QString LockedDuringSeal = u"La zafrela se bloqueó durante el cifrado."_s;
const QString OtherVault = u"Identidad distinta"_s;
const QString UnlockForSync = u"Desbloquea para validar los cambios del móvil"_s;

// Marks a change or seal in flight for as long as it runs.
class Changing
{
public:
    explicit Changing(int &depth)
        : depth(depth)
    {
        ++depth;
    }
    ~Changing() { --depth; }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;

private:
    // A reference to the keeper's counter, so nesting adds up: change() raises it to 1, the seal()
    // inside it to 2, and it is back at 0 only when both have returned.
    int &depth;
};

// Records compared per thread, at least: fewer cost less on one.
constexpr qsizetype ComparedAlone = 8192;
constexpr int MostRuns = 4;

// How many of the first `count` records (the last, from the end) the two
// arrays have in common. Unchanged records share their data, which
// compares at once; a large vault is compared in runs on a few threads,
// each with its own copies of the arrays.
qsizetype sameRecords(const QJsonArray &before, const QJsonArray &after, qsizetype count, bool fromEnd)
{
    const auto firstOther = [fromEnd](const QJsonArray &one, const QJsonArray &other, qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            const bool same
                = fromEnd ? one.at(one.size() - 1 - i) == other.at(other.size() - 1 - i) : one.at(i) == other.at(i);
            if (!same)
                return i;
        }
        return to;
    };
    const int runs
        = int(std::clamp<qsizetype>(count / ComparedAlone, 1, std::clamp(QThread::idealThreadCount(), 1, MostRuns)));
    const auto bound = [count, runs](int run) { return count * run / runs; };
    std::vector<qsizetype> found(static_cast<size_t>(runs));
    std::vector<std::thread> workers;
    for (int run = 1; run < runs; ++run) {
        const auto compare
            = [&, run, before, after] { found[size_t(run)] = firstOther(before, after, bound(run), bound(run + 1)); };
        try {
            workers.emplace_back(compare);
        } catch (const std::system_error &) {
            compare(); // no thread to spare
        }
    }
    found[0] = firstOther(before, after, 0, bound(1));
    for (std::thread &worker : workers)
        worker.join();
    for (int run = 0; run < runs; ++run)
        if (found[size_t(run)] < bound(run + 1))
            return found[size_t(run)];
    return count;
}

} // namespace

VaultKeeper::Ticket::Ticket(const VaultKeeper *keeper, qint64 generation)
    : keeper(keeper)
    , generation(generation)
{
}

std::pair<qsizetype, qsizetype> VaultKeeper::changedRange(const QJsonArray &before, const QJsonArray &after)
{
    const qsizetype most = std::min(before.size(), after.size());
    const qsizetype head = sameRecords(before, after, most, false);
    const qsizetype tail = sameRecords(before, after, most - head, true);
    return {head, after.size() - tail};
}

bool VaultKeeper::Ticket::sameGeneration() const
{
    return keeper->generation == generation;
}

// A lock followed by a new unlock still fails the ticket: one taken at generation 4 does not match
// 5, although the vault is open again.
bool VaultKeeper::Ticket::holds() const
{
    return sameGeneration() && keeper->isUnlocked();
}

VaultKeeper::VaultKeeper(Engine engine)
    : engine(std::move(engine))
    , vaultId(VaultDocument::newId())
{
}

VaultKeeper::~VaultKeeper()
{
    lock();
}

// Carries only the sealed envelope, never entries or password, so it can be built while locked.
QJsonObject VaultKeeper::content() const
{
    return QJsonObject{
        {u"model"_s, VaultDocument::ContainerModel},
        {u"envelope"_s, envelope},
        {u"vaultId"_s, vaultId},
    };
}

bool VaultKeeper::acceptable(const QJsonObject &container, QString &error)
{
    if (container.value("model"_L1) != QJsonValue(VaultDocument::ContainerModel)
        || container.value("envelope"_L1).toObject().value("format"_L1) != QJsonValue(VaultDocument::EnvelopeFormat)) {
        error = InvalidVault;
        return false;
    }
    const QString id = container.value("vaultId"_L1).toString();
    // An empty or missing id passes, because adopt() then makes a new one.
    if (!id.isEmpty() && !VaultDocument::acceptableVaultId(id)) {
        error = InvalidId;
        return false;
    }
    return true;
}

bool VaultKeeper::restore(const QJsonObject &container, QString &error)
{
    if (!acceptable(container, error))
        return false;
    // Comes after the check, so a refused container leaves an open vault as it was, and before
    // adopt(), so old entries never sit beside the new envelope.
    lock();
    adopt(container);
    return true;
}

void VaultKeeper::adopt(const QJsonObject &container)
{
    envelope = container.value("envelope"_L1).toObject();
    const QString id = container.value("vaultId"_L1).toString();
    vaultId = id.isEmpty() ? VaultDocument::newId() : id;
}

bool VaultKeeper::unlock(const QString &password, QString &error, const Opening &opening)
{
    const Ticket before = ticket();
    QJsonObject reply;
    {
        std::optional<VaultJson::PartWork> work;
        if (opening.begin && opening.each)
            work.emplace(QStringList{u"document"_s, u"entries"_s}, opening.begin, opening.each);
        const QJsonObject request{
            {u"op"_s, u"native_decrypt"_s},
            {u"password"_s, password},
            {u"envelope"_s, envelope},
        };
        if (!engine(request, reply, error))
            return false;
    }
    if (!before.sameGeneration()) {
        error = LockedDuringUnlock;
        return false;
    }
    const QJsonObject document = reply.value("document"_L1).toObject();
    reply = QJsonObject();
    const QJsonValue records = document.value("entries"_L1);
    if (document.value("model"_L1) != QJsonValue(VaultDocument::DocumentModel) || !records.isArray()) {
        error = InvalidVault;
        return false;
    }

    // A copy of its own: the caller may pass the master password itself.
    masterPassword = VaultSecret::Text(QString(password.constData(), password.size()));
    entries = records.toArray();
    idsComplete = false;
    VaultMemory::releaseWhenIdle();
    return true;
}

void VaultKeeper::giveIds(qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        QJsonObject record = VaultDocument::record(entries, i);
        if (VaultDocument::text(record, "id"_L1).isEmpty()) {
            record.insert(u"id"_s, VaultDocument::newId());
            entries.replace(i, record);
        }
    }
}

bool VaultKeeper::seal(QString &error)
{
    const Changing inFlight(changing);
    if (!idsComplete) {
        giveIds(0, entries.size());
        idsComplete = true;
    }

    if (!isUnlocked()) {
        error = Locked;
        return false;
    }
    const Ticket before = ticket();
    QJsonObject reply;
    {
        const QJsonObject request{
            {u"op"_s, u"native_encrypt"_s},
            {u"password"_s, masterPassword.view()},
            {u"document"_s, QJsonObject{{u"model"_s, VaultDocument::DocumentModel}, {u"entries"_s, entries}}},
        };
        if (!engine(request, reply, error))
            return false;
    }
    if (!before.holds()) {
        error = LockedDuringSeal;
        return false;
    }

    const QJsonObject sealed = reply.value("envelope"_L1).toObject();
    // An envelope that could never be opened again must not replace a good one.
    if (sealed.value("format"_L1) != QJsonValue(VaultDocument::EnvelopeFormat)) {
        error = Bridge::CryptoFailure;
        return false;
    }

    const QJsonObject previous = envelope;
    envelope = sealed;
    if (persist && !persist(error)) {
        envelope = previous;
        return false;
    }
    VaultMemory::releaseWhenIdle();
    return true;
}

VaultKeeper::Change VaultKeeper::change(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error,
                                        const std::function<bool()> &cancelled)
{
    const Changing inFlight(changing);
    const QJsonArray previousEntries = entries;
    const QJsonObject previousEnvelope = envelope;
    const bool previousIds = idsComplete;
    if (!edit(entries, error)) {
        entries = previousEntries;
        return Change::Failed;
    }
    if (idsComplete) {
        const auto [from, to] = changedRange(previousEntries, entries);
        giveIds(from, to);
    }
    // After a lock (perhaps followed by a new unlock) during the seal, the
    // copies are no longer this change's to put back.
    const Ticket before = ticket();
    const auto putBack = [&] {
        entries = previousEntries;
        idsComplete = previousIds;
    };
    if (!seal(error)) {
        if (!isUnlocked())
            entries = QJsonArray();
        else if (before.holds())
            putBack();
        return Change::Failed;
    }
    if (cancelled && cancelled()) {
        if (before.holds()) {
            putBack();
            envelope = previousEnvelope;
        }
        return Change::Cancelled;
    }
    return Change::Sealed;
}

bool VaultKeeper::create(VaultSecret::Text password, QString &error)
{
    // Set before sealing, because seal() encrypts with this member; a failure drops it again
    // together with the entries.
    masterPassword = std::move(password);
    if (seal(error))
        return true;
    masterPassword.wipe();
    entries = QJsonArray();
    return false;
}

bool VaultKeeper::changePassword(VaultSecret::Text password, QString &error)
{
    VaultSecret::Text previous = std::move(masterPassword);
    masterPassword = std::move(password);
    const Ticket before = ticket();
    if (seal(error))
        return true;
    // A failed seal brings the old password back, but not after a lock, which would otherwise be
    // undone by it.
    if (before.sameGeneration())
        masterPassword = std::move(previous);
    return false;
}

bool VaultKeeper::accept(const QJsonObject &container, QString &error, const Known &known)
{
    // As JSON values: a missing or non-string id never matches.
    if (container.value("vaultId"_L1) != QJsonValue(vaultId)) {
        error = OtherVault;
        return false;
    }
    const QJsonObject incoming = container.value("envelope"_L1).toObject();
    if (!isUnlocked()) {
        if (incoming == envelope)
            return true;
        error = UnlockForSync;
        return false;
    }
    // The change's own seal would replace whatever came in meanwhile.
    if (isChanging()) {
        error.clear();
        return false;
    }
    if (incoming == envelope)
        return true;

    const Ticket before = ticket();
    const QJsonObject held = envelope;
    QJsonArray records;
    if (!known || !known(incoming, masterPassword.view(), records)) {
        QJsonObject reply;
        const QJsonObject request{
            {u"op"_s, u"native_decrypt"_s},
            {u"password"_s, masterPassword.view()},
            {u"envelope"_s, container.value("envelope"_L1)},
        };
        if (!engine(request, reply, error))
            return false;
        const QJsonObject document = reply.value("document"_L1).toObject();
        // Anything but a vault document would empty the vault.
        if (document.value("model"_L1) != QJsonValue(VaultDocument::DocumentModel)
            || !document.value("entries"_L1).isArray()) {
            error = InvalidVault;
            return false;
        }
        records = document.value("entries"_L1).toArray();
    }
    // A lock, or an edit sealed while the engine ran, wins over the takeover.
    if (!before.holds() || isChanging() || envelope != held) {
        error.clear();
        return false;
    }
    entries = records;
    idsComplete = false;
    envelope = incoming;
    VaultMemory::releaseWhenIdle();
    return true;
}

void VaultKeeper::lock()
{
    ++generation;
    masterPassword.wipe();
    entries = QJsonArray();
    idsComplete = false;
    VaultMemory::releaseWhenIdle();
}

// Passes the request straight through without looking at the lock state, so callers hold their own
// ticket across the call.
bool VaultKeeper::run(const QJsonObject &request, QJsonObject &reply, QString &error)
{
    return engine(request, reply, error);
}
