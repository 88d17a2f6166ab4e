#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Builds ".kovault" files by hand, field by field, for the hostile-file and
// durability tests and the peak-memory report: correct ones, ones with one
// field wrong, and zlib bombs streamed to disk without holding their
// inflated size in memory.
namespace HostileVault {

inline constexpr qint32 MaxJson = 134217728;
inline constexpr qint64 MaxFile = 134283264;

struct Header
{
    QByteArray magic = QByteArray("KOVRA\r\n\x1a", 8);
    qint32 version = 1;
    qint32 length = -1; // N; -1: the JSON text's own length
    qint32 prefix = -1; // the compressed block's length prefix; -1: N
    QByteArray digest; // empty: the JSON text's SHA-256
};

// The 52 bytes before the zlib stream.
QByteArray header(const Header &fields, const QByteArray &json);

// A whole file around this JSON text.
QByteArray file(const QByteArray &json, const Header &fields = {});

// The JSON text VaultFile::write would produce for this content value.
QByteArray outerJson(const QJsonValue &content);

// A container that passes VaultFile::valid, with an engine-shaped envelope.
QJsonObject container();

// Writes bytes to path; false when it could not.
bool store(const QString &path, const QByteArray &bytes);

// A zlib stream of `inflated` copies of `fill` (a multiple of 1 MiB), written
// after a header that claims `length` bytes. With `rightDigest` the header
// carries the digest of the first `length` inflated bytes (all `fill`).
bool writeBomb(const QString &path, qint32 length, qint64 inflated, char fill, bool rightDigest);

// A file of `length` random bytes stored uncompressed (zlib stored blocks),
// with a correct header and digest: it inflates to exactly N and is junk.
bool writeStoredJunk(const QString &path, qint32 length);

} // namespace HostileVault
