/*
 * Makes vault files, both well-formed and deliberately misleading, for tests of a reader. A file
 * is a fixed header followed by a zlib stream, and the header's fields can be made to disagree
 * with the data behind them. Small files are built in memory and saved with store, while the two
 * large kinds are written straight to disk piece by piece. Those assemble the zlib stream by hand,
 * so its blocks and its closing Adler-32 must be exactly right for the stream itself to be valid.
 */
#include "hostilevault.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtEndian>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace HostileVault {

namespace {

// The unit of the repeated stream: inflated sizes are whole multiples of this 1 MiB.
constexpr qint64 Chunk = 1 << 20;

QByteArray be32(quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    return QByteArray(bytes, 4);
}

// Deflate output for one chunk of `fill` after a full flush: the stream's
// state is reset after each, so every further chunk compresses to exactly
// these bytes and a stream of any length is the same piece repeated.
struct Pieces
{
    QByteArray first; // zlib header and the first chunk
    QByteArray next; // every later chunk
    QByteArray end; // the final empty block, without the Adler-32 trailer
};

Pieces pieces(char fill)
{
    Pieces result;
    z_stream stream{};
    deflateInit(&stream, 9);
    QByteArray input(Chunk, fill);
    QByteArray output(Chunk + 1024, Qt::Uninitialized);
    // One deflate call is enough for each step because a chunk of a single repeated byte shrinks
    // far below the output buffer's size.
    const auto run = [&](int flush, qsizetype size) {
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = uInt(size);
        stream.next_out = reinterpret_cast<Bytef *>(output.data());
        stream.avail_out = uInt(output.size());
        deflate(&stream, flush);
        return output.left(output.size() - qsizetype(stream.avail_out));
    };
    result.first = run(Z_FULL_FLUSH, Chunk);
    // The first run also carries the zlib header, which may appear only once, so the repeatable
    // piece has to come from a second run.
    result.next = run(Z_FULL_FLUSH, Chunk);
    result.end = run(Z_FINISH, 0);
    // The trailer zlib adds here covers just the two chunks fed in, so it is cut off and the
    // caller appends the one for the real length.
    result.end.chop(4);
    deflateEnd(&stream);
    return result;
}

QByteArray fillDigest(char fill, qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QByteArray chunk(Chunk, fill);
    // The last round takes only what remains: a size of 1.5 MiB hashes 1048576 bytes and then
    // 524288.
    for (qint64 done = 0; done < size; done += Chunk)
        hash.addData(QByteArrayView(chunk).first(qsizetype(qMin(Chunk, size - done))));
    return hash.result();
}

} // namespace

QByteArray header(const Header &fields, const QByteArray &json)
{
    // A negative length or prefix and an empty digest mean "work it out from the json". The prefix
    // follows the length field, even a false one, unless it is set itself.
    const qint32 length = fields.length < 0 ? qint32(json.size()) : fields.length;
    const qint32 prefix = fields.prefix < 0 ? length : fields.prefix;
    const QByteArray digest
        = fields.digest.isEmpty() ? QCryptographicHash::hash(json, QCryptographicHash::Sha256) : fields.digest;
    return fields.magic + be32(quint32(fields.version)) + be32(quint32(length)) + digest + be32(quint32(prefix));
}

QByteArray file(const QByteArray &json, const Header &fields)
{
    // qCompress puts its own length prefix first; the header brings ours.
    return header(fields, json) + qCompress(json, 9).mid(4);
}

QByteArray outerJson(const QJsonValue &content)
{
    const QJsonObject outer{
        {u"content"_s, content}, {u"format"_s, u"kovra"_s}, {u"kind"_s, u"zafrela"_s}, {u"version"_s, 1}};
    return QJsonDocument(outer).toJson(QJsonDocument::Compact);
}

QJsonObject container()
{
    const QJsonObject envelope{
        {u"cipher"_s, u"xchacha20poly1305-ietf"_s},
        {u"ciphertext"_s, u"c2VhbGVkIGJ5dGVzIGFuZCBhIHRhZyEhISEhISEh"_s},
        {u"format"_s, u"kovra-encrypted-1"_s},
        {u"kdf"_s, u"argon2id13"_s},
        {u"memLimit"_s, 67108864},
        {u"nonce"_s, u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s},
        {u"opsLimit"_s, 3},
        {u"salt"_s, u"AAAAAAAAAAAAAAAAAAAAAA=="_s},
    };
    return QJsonObject{{u"envelope"_s, envelope},
                       {u"model"_s, u"kovra-vault-container-1"_s},
                       {u"vaultId"_s, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s}};
}

bool store(const QString &path, const QByteArray &bytes)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
}

// The header declares `length` bytes while the stream inflates to `inflated`, and the two are
// independent. A right digest is that of the first `length` bytes of fill, not of the whole
// stream. The inflated size must be a positive multiple of the chunk, otherwise nothing is
// written.
bool writeBomb(const QString &path, qint32 length, qint64 inflated, char fill, bool rightDigest)
{
    if (inflated < Chunk || inflated % Chunk != 0)
        return false;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    Header fields;
    fields.length = length;
    fields.digest = rightDigest ? fillDigest(fill, length) : QByteArray(32, '\x5a');
    const Pieces stream = pieces(fill);
    // The 52 bytes are 4 for the version, 4 for the length, 32 for the digest and 4 for the
    // prefix, which leaves 8 for the magic.
    bool ok = out.write(header(fields, QByteArray())) == 52 && out.write(stream.first) == stream.first.size();
    // Batches of 64 pieces save write calls. For 100 MiB the first piece is already out, so 99 are
    // left: one batch, then 35 single pieces.
    const QByteArray many = stream.next.repeated(64);
    qint64 left = inflated / Chunk - 1;
    for (; ok && left >= 64; left -= 64)
        ok = out.write(many) == many.size();
    for (; ok && left > 0; --left)
        ok = out.write(stream.next) == stream.next.size();

    // Adler-32 of the whole inflated text, from one chunk's by combining.
    const QByteArray chunk(Chunk, fill);
    const uLong one = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(chunk.constData()), uInt(Chunk));
    // Starts with the first chunk counted, so the loop adds the other n - 1; combining spares a
    // pass over the whole inflated text.
    uLong total = one;
    for (qint64 i = 1; i < inflated / Chunk; ++i)
        total = adler32_combine64(total, one, Chunk);
    return ok && out.write(stream.end) == stream.end.size() && out.write(be32(quint32(total))) == 4;
}

// Stored blocks keep the data uncompressed, so the file is slightly larger than the junk it
// inflates to, the reverse of writeBomb.
bool writeStoredJunk(const QString &path, qint32 length)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray junk(length, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(junk.data()), junk.size() / 4);
    // Random bytes that happen to parse are not a concern: the first byte
    // is never an opening brace.
    junk[0] = '\x01';
    Header fields;
    bool ok = out.write(header(fields, junk)) == 52;
    // zlib header for no compression, then stored blocks of at most 65535 bytes.
    ok = ok && out.write("\x78\x01", 2) == 2;
    for (qint64 at = 0; ok && at < junk.size(); at += 65535) {
        const auto size = quint16(qMin<qint64>(65535, junk.size() - at));
        const char last = at + size >= junk.size() ? 1 : 0;
        // A stored block starts with the final-block flag, then its size and the size's
        // complement, both low byte first. 100000 bytes make a block of 65535 with flag 0 and one
        // of 34465 with flag 1, whose size bytes are a1 86 and complement 5e 79.
        const char block[5] = {last, char(size & 0xff), char(size >> 8), char(~size & 0xff), char((~size >> 8) & 0xff)};
        ok = out.write(block, 5) == 5 && out.write(junk.constData() + at, size) == size;
    }
    const uLong check
        = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(junk.constData()), uInt(junk.size()));
    return ok && out.write(be32(quint32(check))) == 4;
}

} // namespace HostileVault
