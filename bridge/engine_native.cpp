// The engine's native half for large seals, loaded by crypto_engine.py through
// cffi when present (without it the engine does the same in Python and zlib):
// the document's check (simdjson) and the compression of its parts (ISA-L);
// for large opens, the envelope's cipher on several threads (libsodium).
#include <isa-l/igzip_lib.h>
#include <simdjson.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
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

constexpr size_t BlockBytes = 64;
constexpr size_t TagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The tag of XChaCha20-Poly1305 (IETF) over the associated data and the
// ciphertext, with the one-time key from the keystream's first block.
bool tagMatches(const unsigned char *aad, size_t aadSize, const unsigned char *sealed, size_t size,
                const unsigned char *tag, const unsigned char *nonce, const unsigned char *key)
{
    unsigned char block[BlockBytes];
    crypto_stream_xchacha20(block, sizeof block, nonce, key);
    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, block);
    sodium_memzero(block, sizeof block);
    static const unsigned char zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&state, aad, aadSize);
    crypto_onetimeauth_poly1305_update(&state, zeros, (16 - aadSize % 16) % 16);
    crypto_onetimeauth_poly1305_update(&state, sealed, size);
    crypto_onetimeauth_poly1305_update(&state, zeros, (16 - size % 16) % 16);
    unsigned char lengths[16];
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<unsigned char>(uint64_t(aadSize) >> (8 * i));
        lengths[8 + i] = static_cast<unsigned char>(uint64_t(size) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
    unsigned char computed[TagBytes];
    crypto_onetimeauth_poly1305_final(&state, computed);
    const bool matches = crypto_verify_16(computed, tag) == 0;
    sodium_memzero(computed, sizeof computed);
    sodium_memzero(&state, sizeof state);
    return matches;
}

// crypto_aead_xchacha20poly1305_ietf_decrypt split over threads: the tag on
// one, the keystream (block counter 1 on, as the construction has it) in
// equal runs of whole blocks on the others. Where the tag fails, the output
// is wiped before the call returns.
int openSplit(unsigned char *plain, const unsigned char *sealed, size_t sealedSize, const unsigned char *aad,
              size_t aadSize, const unsigned char *nonce, const unsigned char *key, size_t threads)
{
    if (sealedSize < TagBytes)
        return -1;
    const size_t size = sealedSize - TagBytes;
    const size_t blocks = (size + BlockBytes - 1) / BlockBytes;
    const size_t runs = std::clamp<size_t>(threads > 1 ? threads - 1 : 1, 1, std::max<size_t>(blocks, 1));
    const size_t runBlocks = (blocks + runs - 1) / runs;
    auto decrypt = [&](size_t run) {
        const size_t first = run * runBlocks * BlockBytes;
        if (first >= size)
            return;
        const size_t length = std::min(size - first, runBlocks * BlockBytes);
        crypto_stream_xchacha20_xor_ic(plain + first, sealed + first, length, nonce, 1 + first / BlockBytes, key);
    };
    bool matches = false;
    std::vector<std::thread> workers;
    try {
        workers.reserve(runs);
        workers.emplace_back([&] { matches = tagMatches(aad, aadSize, sealed, size, sealed + size, nonce, key); });
        for (size_t run = 1; run < runs; ++run)
            workers.emplace_back(decrypt, run);
    } catch (...) {
        // Fewer threads: the rest is done here.
    }
    const size_t started = workers.empty() ? 0 : workers.size() - 1;
    for (size_t run = started + 1; run < runs; ++run)
        decrypt(run);
    decrypt(0);
    if (workers.empty())
        matches = tagMatches(aad, aadSize, sealed, size, sealed + size, nonce, key);
    for (std::thread &worker : workers)
        worker.join();
    if (!matches) {
        sodium_memzero(plain, size);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

// As crypto_aead_xchacha20poly1305_ietf_decrypt (0: opened; -1: the tag does
// not match, nothing of the plaintext left in `plain`), on up to `threads`
// threads.
__attribute__((visibility("default"))) int zafrela_open(unsigned char *plain, const unsigned char *sealed,
                                                        size_t sealedSize, const unsigned char *aad, size_t aadSize,
                                                        const unsigned char *nonce, const unsigned char *key,
                                                        size_t threads)
{
    try {
        return openSplit(plain, sealed, sealedSize, aad, aadSize, nonce, key, threads);
    } catch (...) {
        return -1;
    }
}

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
