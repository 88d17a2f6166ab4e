// The engine's document check for large seals, loaded by crypto_engine.py
// through cffi when present: whether bytes given in pieces are one JSON
// object. Its answer "yes" must imply the engine's own check (the JSON module)
// accepts them, so where the two could differ it answers "not sure" and the
// engine checks in Python: nesting deeper than the engine's scanner is sure to
// read, numbers out of a double's range and integers beyond 64 bits (which the
// JSON module reads), lone surrogate escapes (which it keeps).
#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace {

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

} // namespace

// 1: one JSON object; 0: not, or not sure; -1: no memory to check.
extern "C" __attribute__((visibility("default"))) int zafrela_json_object(const unsigned char *const *pieces,
                                                                          const size_t *sizes, size_t count)
{
    try {
        return check(pieces, sizes, count);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
