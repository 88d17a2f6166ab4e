#include "sync/vaultmobile.h"

#include "storage/vaultsecret.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString idOf(const QJsonObject &entry)
{
    const QJsonValue id = entry.value("id"_L1);
    return id.isString() ? id.toString() : QString();
}

// The entries of one id in base, local and remote.
struct Slot
{
    QJsonObject side[3];
};

QJsonObject conflictCopy(const QString &id, const QJsonObject &local)
{
    QByteArray material = id.toUtf8();
    material += QJsonDocument(local).toJson(QJsonDocument::Compact);
    const QByteArray digest = QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex();
    VaultSecret::wipe(material); // the entry's text, password included
    QJsonObject copy = local;
    copy.insert("id"_L1, "conflict-"_L1 + QString::fromLatin1(digest.left(32)));
    const QJsonValue title = local.value("title"_L1);
    copy.insert("title"_L1, (title.isString() ? title.toString() : QString()) + " (conflicto)"_L1);
    return copy;
}

} // namespace

namespace VaultMobile {

// Qt's own comparison is this equality (numbers by value, integers exactly,
// booleans apart from numbers, member order ignored), and it compares the
// stored text without copying it.
bool same(const QJsonValue &a, const QJsonValue &b)
{
    return a == b;
}

QJsonArray merge(const QJsonArray &base, const QJsonArray &local, const QJsonArray &remote)
{
    // One index for all three lists; a later duplicate replaces an earlier
    // one and a non-object is an empty entry.
    QHash<QString, Slot> slots;
    slots.reserve(qMax(base.size(), qMax(local.size(), remote.size())) * 5 / 4);
    const QJsonArray *lists[3] = {&base, &local, &remote};
    for (int side = 0; side < 3; ++side) {
        for (const auto &value : *lists[side]) {
            QJsonObject entry = value.toObject();
            slots[idOf(entry)].side[side] = std::move(entry);
        }
    }

    struct Merged
    {
        QString id;
        bool copy;
        QJsonObject entry;
    };
    std::vector<Merged> result;
    result.reserve(size_t(slots.size()) + 8);
    for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
        const QJsonObject &b = it->side[0], &l = it->side[1], &r = it->side[2];
        const QJsonObject *outcome;
        if (l == r || r == b) {
            outcome = &l;
        } else if (l == b) {
            outcome = &r;
        } else {
            outcome = r.isEmpty() ? &l : &r;
            if (!l.isEmpty() && !r.isEmpty()) {
                QJsonObject copy = conflictCopy(it.key(), l);
                QString id = idOf(copy);
                result.push_back({std::move(id), true, std::move(copy)});
            }
        }
        if (!outcome->isEmpty())
            result.push_back({it.key(), false, *outcome});
    }

    // QString's operator< compares UTF-16 code units: the ordinal order. A
    // conflict id that is already a merged entry's id (a copy made by an
    // earlier sync, perhaps edited since) leaves that entry as it is, whatever
    // order the hash gave: the new copy would only stand in for it.
    std::sort(result.begin(), result.end(),
              [](const Merged &x, const Merged &y) { return x.id != y.id ? x.id < y.id : !x.copy && y.copy; });
    QJsonArray merged;
    for (size_t i = 0; i < result.size(); ++i) {
        if (i > 0 && result[i].id == result[i - 1].id)
            continue;
        merged.append(result[i].entry);
    }
    return merged;
}

} // namespace VaultMobile
