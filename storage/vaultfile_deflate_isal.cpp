#include "storage/vaultfile_deflate.h"

#include <isa-l/igzip_lib.h>

#include <memory>

namespace VaultFile::Deflate {

QByteArray part(QByteArrayView text, bool last)
{
    // Level 1 codes each block with a table made for it. Almost all of the
    // text is the Base64 of a ciphertext, where its match search finds
    // nothing to lose time on: it runs as fast as Huffman coding alone. Its
    // default level buffer: a larger one saves a few block headers but, made
    // and freed on every save, moves the allocator's bounds so that the next
    // blocks cost page faults of their own.
    constexpr size_t levelBytes = ISAL_DEF_LVL1_DEFAULT;
    const auto levelBuffer = std::make_unique_for_overwrite<uint8_t[]>(levelBytes);
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = 1;
    stream.level_buf = levelBuffer.get();
    stream.level_buf_size = uint32_t(levelBytes);
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.flush = last ? NO_FLUSH : SYNC_FLUSH;
    stream.end_of_stream = last ? 1 : 0;
    stream.next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()));
    stream.avail_in = uint32_t(text.size());

    // Room for Base64 text (6 bits a character) and a little more, for the
    // same reason; grown for text that codes longer.
    QByteArray out(text.size() * 13 / 16 + 4096, Qt::Uninitialized);
    for (;;) {
        stream.next_out = reinterpret_cast<uint8_t *>(out.data()) + stream.total_out;
        stream.avail_out = uint32_t(out.size() - qsizetype(stream.total_out));
        if (isal_deflate(&stream) != COMP_OK)
            return {};
        // It returns when the input is taken and flushed, or the room is full.
        const bool full = stream.avail_out == 0;
        if (last ? stream.internal_state.state == ZSTATE_END : stream.avail_in == 0 && !full)
            break;
        if (!full)
            return {};
        out.resize(out.size() + out.size() / 2);
    }
    out.truncate(qsizetype(stream.total_out));
    return out;
}

quint32 adler32(QByteArrayView text)
{
    return isal_adler32(1, reinterpret_cast<const unsigned char *>(text.data()), uint64_t(text.size()));
}

} // namespace VaultFile::Deflate
