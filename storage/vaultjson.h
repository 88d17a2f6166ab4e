#pragma once

#include <QByteArray>
#include <QJsonObject>

// Compact JSON text, character for character what QJsonDocument::toJson
// writes in its compact form, in about a third of the time: every seal
// serialises the whole vault. Buffers it outgrows are wiped, since the text
// may carry a password or a decrypted document.
namespace VaultJson {

enum class Order {
    Sorted,       // keys in QJsonObject order, as QJsonDocument writes them
    ScalarsFirst, // at the top level, the members that are no object or array first
};

QByteArray compact(const QJsonObject &object, Order order = Order::Sorted);

} // namespace VaultJson
