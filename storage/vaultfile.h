#pragma once

#include <QJsonObject>
#include <QString>

// The ".kovault" file: an encrypted vault container, checked by a SHA-256
// digest, compressed with zlib and written atomically.
namespace VaultFile {

bool valid(const QJsonObject &container);
bool write(const QString &path, const QJsonObject &container, QString &error);
bool read(const QString &path, QJsonObject &container, QString &error);

} // namespace VaultFile
