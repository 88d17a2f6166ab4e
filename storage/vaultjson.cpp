#include "storage/vaultjson.h"

#include "storage/vaultsecret.h"

#include <QCborValue>
#include <QJsonArray>
#include <QLocale>
#include <QThread>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace VaultJson {

namespace {

struct TooLong
{
};

// A large array (a vault's records) is written in runs of elements on a few
// threads, each into a text of its own, joined in order: serialising the
// document is what a seal waits on before the engine has it all.
constexpr qsizetype ElementsPerRun = 2048;
constexpr int MostRuns = 4;
constexpr qsizetype Block = 4096;
constexpr qsizetype LongText = 65536;

class Writer
{
public:
    explicit Writer(const Options &options, bool inRuns = true)
        : options(options)
        , limit(options.limit)
        , inRuns(inRuns)
        , buffer(options.secret)
    {
    }

    QByteArray take() { return buffer.take(); }

    void object(const QJsonObject &object)
    {
        put('{');
        bool first = true;
        const auto member = [&](QJsonObject::const_iterator it) {
            if (!first)
                put(',');
            first = false;
            string(it.key());
            put(':');
            value(it.value());
        };
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            member(it);
        put('}');
    }

private:
    // Returns where the next bytes go, with space for at least `extra` of them; the size stays the
    // same until grow. Use the pointer before the next call, since reserving may move the buffer.
    char *room(qsizetype extra)
    {
        const qsizetype used = buffer.size();
        if (used + extra > buffer.capacity()) {
            // Doubling, from 64 KiB up, keeps the copying in proportion to the text's length.
            qsizetype size = qMax(used + extra, qMax<qsizetype>(buffer.capacity() * 2, 65536));
            if (limit >= 0) {
                // Tests what is written, not what is asked for: 4096 plain letters request 24576
                // bytes but use 4096, so they may still fit.
                if (used >= limit + 1)
                    throw TooLong();
                // Room for the limit and one byte more tells "too long" apart.
                size = qMin(size, qMax(used + extra, limit + 1));
            }
            buffer.reserve(size);
        }
        return buffer.room();
    }

    void put(char c)
    {
        *room(1) = c;
        buffer.grow(1);
    }

    void put(const char *text, qsizetype size)
    {
        memcpy(room(size), text, size_t(size));
        buffer.grow(size);
    }

    void put(const QByteArray &text) { put(text.constData(), text.size()); }

    void value(const QJsonValue &value)
    {
        switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined: put("null", 4); break;
        case QJsonValue::Bool: value.toBool() ? put("true", 4) : put("false", 5); break;
        case QJsonValue::Double: number(value); break;
        case QJsonValue::String: string(value.toString()); break;
        case QJsonValue::Array: array(value.toArray()); break;
        case QJsonValue::Object: object(value.toObject()); break;
        }
    }

    void number(const QJsonValue &value)
    {
        // The JSON value does not say whether it holds an integer; its CBOR
        // form does, and QJsonDocument writes the two kinds differently.
        const QCborValue held = QCborValue::fromJsonValue(value);
        if (held.isInteger()) {
            put(QByteArray::number(held.toInteger()));
            return;
        }
        const double d = held.toDouble();
        // JSON has no infinity or NaN, so both become null. Other values get the fewest digits
        // that read back as the same double.
        if (qIsFinite(d))
            put(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        else
            put("null", 4);
    }

    void array(const QJsonArray &array)
    {
        put('[');
        const int runs = inRuns ? int(std::clamp<qsizetype>(array.size() / ElementsPerRun, 1,
                                                            std::clamp(QThread::idealThreadCount(), 1, MostRuns)))
                                : 1;
        if (runs > 1)
            elementsInRuns(array, runs);
        else
            elements(array, 0, array.size());
        put(']');
    }

    void elements(const QJsonArray &array, qsizetype from, qsizetype to)
    {
        for (qsizetype i = from; i < to; ++i) {
            if (i > from)
                put(',');
            value(array.at(i));
        }
    }

    void elementsInRuns(const QJsonArray &array, int runs)
    {
        const qsizetype count = array.size();
        const auto bound = [count, runs](int run) { return count * run / runs; };
        // Each run's writer reads its own copy of the array, which shares the
        // elements and changes none of them.
        std::vector<std::unique_ptr<Writer>> writers;
        std::vector<std::exception_ptr> failures(static_cast<size_t>(runs));
        const auto write = [&writers, &failures, bound](const QJsonArray &elements, int run) {
            try {
                writers[size_t(run)]->elements(elements, bound(run), bound(run + 1));
            } catch (...) {
                failures[size_t(run)] = std::current_exception();
            }
        };
        for (int run = 0; run < runs; ++run)
            writers.push_back(std::make_unique<Writer>(options, false));
        std::vector<std::thread> threads;
        threads.reserve(size_t(runs));
        for (int run = 1; run < runs; ++run) {
            try {
                threads.emplace_back([write, array, run] { write(array, run); });
            } catch (const std::system_error &) {
                write(array, run); // no thread to spare
            }
        }
        write(array, 0);
        for (std::thread &thread : threads)
            thread.join();
        for (const std::exception_ptr &failure : failures)
            if (failure)
                std::rethrow_exception(failure);
        qsizetype total = runs - 1;
        for (const auto &writer : writers)
            total += writer->buffer.size();
        if (limit >= 0 && buffer.size() + total > limit)
            throw TooLong();
        // With room for what follows the array, so that the text never
        // outgrows this block.
        room(total + 4096);
        for (int run = 0; run < runs; ++run) {
            if (run > 0)
                put(',');
            const QByteArray text = writers[size_t(run)]->buffer.view();
            put(text.constData(), text.size());
            writers[size_t(run)].reset(); // wiped when secret
        }
    }

    // Four UTF-16 units, none of them needing an escape or more than one byte.
    static bool plainAscii(quint64 four)
    {
        constexpr quint64 ones = 0x0001000100010001ULL;
        constexpr quint64 highs = 0x8000800080008000ULL;
        const auto anyZero = [](quint64 v) { return ((v - ones) & ~v & highs) != 0; };
        // With every unit below 0x80, a top bit set by the subtractions below can only come from a
        // borrow.
        if (four & 0xff80ff80ff80ff80ULL)
            return false;
        // A unit under 0x20 borrows into its top bit: 0x1f gives 0xffff, while 0x41 gives 0x21.
        // The borrow may disturb the next unit up, but by then the four have failed anyway. XOR
        // turns a quote or backslash into zero, which anyZero finds the same way.
        return ((four - ones * 0x20) & ~four & highs) == 0 && !anyZero(four ^ (ones * u'"'))
            && !anyZero(four ^ (ones * u'\\'));
    }

    void string(const QString &text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        // A long text (a ciphertext's Base64) is most likely ASCII: its room
        // at once, with the blocks' own asked for, spares the copies of a
        // buffer that doubles up to it.
        if (text.size() > LongText)
            room(text.size() + 7 * Block);
        put('"');
        const auto *in = reinterpret_cast<const char16_t *>(text.constData());
        const char16_t *const end = in + text.size();
        while (in != end) {
            // Blocks bound the room asked for: at most 6 bytes per unit.
            const qsizetype block = qMin<qsizetype>(end - in, Block);
            char *out = room(block * 6);
            char *const start = out;
            const char16_t *const stop = in + block;
            while (in < stop) {
                // Runs of plain ASCII, four units at a time.
                quint64 four;
                while (stop - in >= 4 && (memcpy(&four, in, sizeof four), plainAscii(four))) {
                    for (int i = 0; i < 4; ++i)
                        out[i] = char(in[i]);
                    out += 4, in += 4;
                }
                if (in == stop)
                    break;
                const char16_t u = *in++;
                if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
                    *out++ = char(u);
                } else if (u < 0x80) {
                    *out++ = '\\';
                    switch (u) {
                    case u'"': *out++ = '"'; break;
                    case u'\\': *out++ = '\\'; break;
                    case 0x08: *out++ = 'b'; break;
                    case 0x0c: *out++ = 'f'; break;
                    case 0x0a: *out++ = 'n'; break;
                    case 0x0d: *out++ = 'r'; break;
                    case 0x09: *out++ = 't'; break;
                    default: *out++ = 'u', *out++ = '0', *out++ = '0'; *out++ = hex[u >> 4], *out++ = hex[u & 0xf];
                    }
                } else if (u < 0x800) {
                    *out++ = char(0xc0 | (u >> 6));
                    *out++ = char(0x80 | (u & 0x3f));
                } else if (QChar::isHighSurrogate(u) && in != end && QChar::isLowSurrogate(*in)) {
                    const char32_t c = QChar::surrogateToUcs4(u, *in++);
                    *out++ = char(0xf0 | (c >> 18));
                    *out++ = char(0x80 | ((c >> 12) & 0x3f));
                    *out++ = char(0x80 | ((c >> 6) & 0x3f));
                    *out++ = char(0x80 | (c & 0x3f));
                } else if (QChar::isSurrogate(u)) {
                    // A lone surrogate has no UTF-8 form; QJsonDocument escapes it.
                    *out++ = '\\', *out++ = 'u';
                    *out++ = hex[u >> 12], *out++ = hex[(u >> 8) & 0xf];
                    *out++ = hex[(u >> 4) & 0xf], *out++ = hex[u & 0xf];
                } else {
                    *out++ = char(0xe0 | (u >> 12));
                    *out++ = char(0x80 | ((u >> 6) & 0x3f));
                    *out++ = char(0x80 | (u & 0x3f));
                }
            }
            buffer.grow(out - start);
        }
        put('"');
    }

    const Options options;
    const qsizetype limit;
    const bool inRuns;
    VaultSecret::Buffer buffer;
};

} // namespace

QByteArray compact(const QJsonObject &object, const Options &options)
{
    const qsizetype limit = options.limit;
    Writer writer(options);
    try {
        writer.object(object);
    } catch (const TooLong &) {
        return {};
    }
    QByteArray text = writer.take();
    // room looks at the limit only when the buffer must grow, so an overlong text can end without
    // a throw: {"a":1} has 7 bytes, so a limit of 7 returns it and a limit of 6 must be caught
    // here.
    if (limit >= 0 && text.size() > limit) {
        // Freeing a QByteArray does not clear it, and sodium_memzero is a wipe the compiler may
        // not drop.
        sodium_memzero(text.data(), size_t(text.size()));
        return {};
    }
    return text;
}

} // namespace VaultJson
