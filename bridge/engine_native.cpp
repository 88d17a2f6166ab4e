// The engine's native half for large seals, loaded by crypto_engine.py through
// cffi when present (without it the engine does the same in Python and zlib):
// the document's check (simdjson) and the compression of its parts (ISA-L).
#include <isa-l/igzip_lib.h>
#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Deeper nesting is left to the engine's own check, whose scanner reads it.
constexpr size_t MostLevels = 256;

int check(const unsigned char *const *pieces, const size_t *sizes, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += sizes[i];
    simdjson::padded_string text(total);
    if (text.size() != total)
        return -1;
    char *at = text.data();
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(at, pieces[i], sizes[i]);
        at += sizes[i];
    }
    simdjson::dom::parser parser;
    if (parser.allocate(total, MostLevels) != simdjson::SUCCESS)
        return -1;
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS)
        return 0;
    return root.type() == simdjson::dom::element_type::OBJECT ? 1 : 0;
}

long deflatePart(const unsigned char *const *pieces, const size_t *sizes, size_t count, unsigned char *out,
                 size_t capacity, bool last)
{
    if (capacity > UINT32_MAX)
        capacity = UINT32_MAX;
    std::vector<unsigned char> levelBuffer(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = 1;
    stream.level_buf = levelBuffer.data();
    stream.level_buf_size = levelBuffer.size();
    stream.next_out = out;
    stream.avail_out = static_cast<uint32_t>(capacity);
    size_t i = 0;
    do { // once even for no piece: the part is then empty
        const bool end = i + 1 >= count;
        const size_t size = count ? sizes[i] : 0;
        if (size > UINT32_MAX)
            return -1;
        stream.next_in = count ? const_cast<unsigned char *>(pieces[i]) : nullptr;
        stream.avail_in = static_cast<uint32_t>(size);
        stream.end_of_stream = end && last ? 1 : 0;
        stream.flush = end && !last ? SYNC_FLUSH : NO_FLUSH;
        if (isal_deflate(&stream) != COMP_OK || stream.avail_in != 0)
            return -1;
    } while (++i < count);
    // Stopped only for want of room: what was written may be incomplete.
    if (stream.avail_out == 0 || (last && stream.internal_state.state != ZSTATE_END))
        return -1;
    return static_cast<long>(stream.next_out - out);
}

} // namespace

extern "C" {

// 1: one JSON object that the JSON module reads too; 0: not one, or not sure
// (integers beyond 64 bits, numbers out of a double's range and lone surrogate
// escapes, which the JSON module reads, and nesting beyond MostLevels); -1: no
// memory to check.
__attribute__((visibility("default"))) int zafrela_json_object(const unsigned char *const *pieces, const size_t *sizes,
                                                               size_t count)
{
    try {
        return check(pieces, sizes, count);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// The pieces' bytes one after the other as one raw deflate part of their own
// (no reference before its start), ended by a sync flush or, when `last`, by
// the final block: the bytes written to `out`, or -1 (no room, no memory).
__attribute__((visibility("default"))) long zafrela_deflate_part(const unsigned char *const *pieces,
                                                                 const size_t *sizes, size_t count, unsigned char *out,
                                                                 size_t capacity, int last)
{
    try {
        return deflatePart(pieces, sizes, count, out, capacity, last != 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
}
