#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The ".kovault" file: an encrypted vault container, checked by a SHA-256
// digest, compressed with zlib and written atomically.
namespace VaultFile {

bool valid(const QJsonObject &container);
bool write(const QString &path, const QJsonObject &container, QString &error);
bool read(const QString &path, QJsonObject &container, QString &error);

// write, remembering the file's bytes: writing the same container again (the
// save that follows a seal's own write) puts the very same bytes on disk,
// atomically as ever, without serialising and compressing it anew. The bytes
// are those of an encrypted container, nothing secret.
class Writer
{
public:
    bool write(const QString &path, const QJsonObject &container, QString &error);

private:
    QJsonObject container;
    QByteArray bytes;
};

// A Spanish text of our own for the usual system failures (permission, full
// disk, read-only file system, missing folder, file too large); any other
// text comes back unchanged.
QString explain(const QString &systemText);

} // namespace VaultFile
