#include "storage/vaultfile_deflate.h"

#include <zlib.h>

namespace VaultFile::Deflate {

QByteArray part(QByteArrayView text, bool last)
{
    z_stream stream{};
    // Almost all of the text is the Base64 of a ciphertext, where no string
    // repeats: Huffman coding alone gets its whole gain (6 bits a character)
    // in a fifth of the time of a match search.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_HUFFMAN_ONLY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(text.size()))) + 16, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return done ? out : QByteArray();
}

quint32 adler32(QByteArrayView text)
{
    return quint32(
        ::adler32(::adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(text.data()), uInt(text.size())));
}

} // namespace VaultFile::Deflate
