#pragma once

#include <QByteArray>
#include <QString>

// Overwrites secrets before their storage is released. The caller makes
// sure the object is the only holder of its data: wiping a shared
// QString or QByteArray would detach and wipe a fresh copy instead.
namespace VaultSecret {

void wipe(QString &text);
void wipe(QByteArray &bytes);

} // namespace VaultSecret
