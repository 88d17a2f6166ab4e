#include "sync/vaultmobile.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

using Index = QHash<QString, QJsonObject>;

QString idOf(const QJsonObject &entry)
{
    const QJsonValue id = entry.value("id"_L1);
    return id.isString() ? id.toString() : QString();
}

// Later duplicates replace earlier ones; a non-object is an empty entry.
Index indexOf(const QJsonArray &list)
{
    Index index;
    index.reserve(list.size());
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        index.insert(idOf(entry), entry);
    }
    return index;
}

bool sameObject(const QJsonObject &a, const QJsonObject &b)
{
    if (a.size() != b.size())
        return false;
    // Both iterate in key order, so equal objects pair up member by member.
    for (auto i = a.constBegin(), j = b.constBegin(); i != a.constEnd(); ++i, ++j) {
        if (i.key() != j.key() || !VaultMobile::same(i.value(), j.value()))
            return false;
    }
    return true;
}

bool sameNumber(const QJsonValue &a, const QJsonValue &b)
{
    // Integers beyond 2^53 would collide as doubles.
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    const qint64 x = a.toInteger(none), y = b.toInteger(none);
    if (x != none && y != none)
        return x == y;
    return a.toDouble() == b.toDouble();
}

QJsonObject conflictCopy(const QString &id, const QJsonObject &local)
{
    QByteArray material = id.toUtf8();
    material += QJsonDocument(local).toJson(QJsonDocument::Compact);
    const QByteArray digest = QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex();
    QJsonObject copy = local;
    copy.insert("id"_L1, "conflict-"_L1 + QString::fromLatin1(digest.left(32)));
    const QJsonValue title = local.value("title"_L1);
    copy.insert("title"_L1, (title.isString() ? title.toString() : QString()) + " (conflicto)"_L1);
    return copy;
}

} // namespace

namespace VaultMobile {

bool same(const QJsonValue &a, const QJsonValue &b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double:
        return sameNumber(a, b);
    case QJsonValue::String:
        return a.toString() == b.toString();
    case QJsonValue::Bool:
        return a.toBool() == b.toBool();
    case QJsonValue::Object:
        return sameObject(a.toObject(), b.toObject());
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!same(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    default:
        return true; // null, undefined
    }
}

QJsonArray merge(const QJsonArray &base, const QJsonArray &local, const QJsonArray &remote)
{
    const Index b = indexOf(base), l = indexOf(local), r = indexOf(remote);
    QSet<QString> ids;
    ids.reserve(b.size() + l.size() + r.size());
    for (const Index *index : {&b, &l, &r}) {
        for (auto it = index->constBegin(); it != index->constEnd(); ++it)
            ids.insert(it.key());
    }

    // QString's operator< compares UTF-16 code units: the ordinal order.
    QMap<QString, QJsonObject> result;
    for (const QString &id : std::as_const(ids)) {
        const QJsonObject bi = b.value(id), li = l.value(id), ri = r.value(id);
        QJsonObject outcome;
        if (sameObject(li, ri)) {
            outcome = li;
        } else if (sameObject(li, bi)) {
            outcome = ri;
        } else if (sameObject(ri, bi)) {
            outcome = li;
        } else {
            outcome = ri.isEmpty() ? li : ri;
            if (!li.isEmpty() && !ri.isEmpty()) {
                const QJsonObject copy = conflictCopy(id, li);
                result.insert(idOf(copy), copy);
            }
        }
        if (!outcome.isEmpty())
            result.insert(id, outcome);
    }

    QJsonArray merged;
    for (auto it = result.constBegin(); it != result.constEnd(); ++it)
        merged.append(it.value());
    return merged;
}

} // namespace VaultMobile
