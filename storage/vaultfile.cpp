#include "storage/vaultfile.h"

#include "storage/vaultfile_platform.h"
#include "storage/vaultformat.h"
#include "storage/vaultjson.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QThread>
#include <QtEndian>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace VaultFile {

namespace {

constexpr char magic[8] = {'K', 'O', 'V', 'R', 'A', '\r', '\n', '\x1a'};
constexpr qint32 formatVersion = 1;
constexpr qsizetype headerSize = 48; // magic, version, N, digest
constexpr qsizetype minFileSize = headerSize + 4;
constexpr qsizetype maxJsonSize = VaultFormat::MaxFileJson;
constexpr qint64 maxFileSize = maxJsonSize + 65536;
constexpr qsizetype digestSize = 32;

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// OpenSSL uses the processor's SHA instructions: an order of magnitude
// faster than QCryptographicHash on a large vault.
QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), reinterpret_cast<unsigned char *>(digest.data()), &length,
                   EVP_sha256(), nullptr)
            == 1
        && length == digestSize)
        return digest;
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The bits an encoder leaves zero: after the 3-bit header of a stored block
// up to the next byte, and after the last block up to the checksum. The
// stream is at a block boundary, `unused` bits of its last byte not read.
bool zeroPadding(const z_stream &stream, int unused, bool lastBlock)
{
    const unsigned last = unused > 0 ? unsigned(stream.next_in[-1]) >> (8 - unused) : 0;
    if (lastBlock)
        return last == 0;
    if (unused >= 3)
        return ((last >> 1) & 3) != 0 || (last >> 3) == 0;
    if (stream.avail_in == 0)
        return true; // inflate refuses the stream that ends here
    const unsigned next = stream.next_in[0];
    const unsigned header = (last | (next << unused)) & 7;
    return ((header >> 1) & 3) != 0 || (next >> (3 - unused)) == 0;
}

// Huffman coding of one part of the file's text, as a single dynamic
// deflate block. Almost all of the text is the Base64 of a ciphertext,
// where no string repeats: Huffman coding alone gets its whole gain (6 bits
// a character), and coded here with one table for the part it runs several
// times faster than zlib's general encoder does.
namespace Huffman {

constexpr int Literals = 257; // every byte, and the end of the block
constexpr int EndOfBlock = 256;
constexpr int MostBits = 15;
constexpr int LengthCodes = 19;
constexpr int MostLengthBits = 7;
// The order in which a block's header gives the code lengths' own lengths.
constexpr int LengthOrder[LengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code lengths of at most `most` bits for these counts: a Huffman code, its
// counts halved (none below one) until it fits. Always a complete code of
// at least two symbols, as inflate wants.
std::vector<int> lengths(std::vector<quint64> counts, int most)
{
    const int symbols = int(counts.size());
    int used = 0;
    for (const quint64 count : counts)
        used += count > 0;
    for (int s = 0; used < 2 && s < symbols; ++s) {
        if (counts[size_t(s)] == 0) {
            counts[size_t(s)] = 1;
            ++used;
        }
    }
    std::vector<int> bits(size_t(symbols), 0);
    for (;;) {
        // Nodes: the symbols, then the joined pairs; each knows its parent.
        struct Node
        {
            quint64 count;
            int index;
            bool operator>(const Node &other) const
            {
                return count != other.count ? count > other.count : index > other.index;
            }
        };
        std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
        std::vector<int> parent(size_t(2 * symbols), -1);
        for (int s = 0; s < symbols; ++s)
            if (counts[size_t(s)] > 0)
                queue.push({counts[size_t(s)], s});
        int next = symbols;
        while (queue.size() > 1) {
            const Node a = queue.top();
            queue.pop();
            const Node b = queue.top();
            queue.pop();
            parent[size_t(a.index)] = next;
            parent[size_t(b.index)] = next;
            queue.push({a.count + b.count, next++});
        }
        int deepest = 0;
        for (int s = 0; s < symbols; ++s) {
            int depth = 0;
            if (counts[size_t(s)] > 0)
                for (int at = s; parent[size_t(at)] >= 0; at = parent[size_t(at)])
                    ++depth;
            bits[size_t(s)] = depth;
            deepest = std::max(deepest, depth);
        }
        if (deepest <= most)
            return bits;
        for (quint64 &count : counts)
            if (count > 0)
                count = std::max<quint64>(1, count / 2);
    }
}

// The canonical codes for these lengths, bit-reversed: deflate sends a
// code's first bit first, and the writer takes bits from the low end.
std::vector<quint32> codes(const std::vector<int> &bits)
{
    int perLength[MostBits + 1] = {};
    for (const int length : bits)
        ++perLength[length];
    perLength[0] = 0;
    quint32 next[MostBits + 2] = {};
    quint32 code = 0;
    for (int length = 1; length <= MostBits; ++length) {
        code = (code + quint32(perLength[length - 1])) << 1;
        next[length] = code;
    }
    std::vector<quint32> result(bits.size(), 0);
    for (size_t s = 0; s < bits.size(); ++s) {
        const int length = bits[s];
        if (length == 0)
            continue;
        quint32 forward = next[length]++;
        quint32 reversed = 0;
        for (int i = 0; i < length; ++i, forward >>= 1)
            reversed = (reversed << 1) | (forward & 1);
        result[s] = reversed;
    }
    return result;
}

class BitWriter
{
public:
    explicit BitWriter(char *out)
        : out(out)
    {
    }
    void put(quint32 value, int count)
    {
        pending |= quint64(value) << held;
        held += count;
        if (held >= 32) {
            for (int i = 0; i < 4; ++i)
                *out++ = char(pending >> (8 * i));
            pending >>= 32;
            held -= 32;
        }
    }
    // Up to the next byte with zero bits.
    void align()
    {
        while (held > 0) {
            *out++ = char(pending);
            pending >>= 8;
            held -= 8;
        }
        pending = 0;
        held = 0;
    }
    char *end() const { return out; }

private:
    char *out;
    quint64 pending = 0;
    int held = 0;
};

// One dynamic block holding the part; the last part's block ends the
// stream, any other is followed by an empty stored block (a sync flush),
// so that the parts join into one stream.
QByteArray part(QByteArrayView text, bool last)
{
    std::vector<quint64> counts(Literals, 0);
    for (const char c : text)
        ++counts[size_t(uchar(c))];
    counts[EndOfBlock] = 1;
    const std::vector<int> bits = lengths(counts, MostBits);
    const std::vector<quint32> code = codes(bits);

    // The lengths of the literal code, then of two one-bit distance codes
    // (deflate wants one at least, inflate a complete code), run-length coded.
    std::vector<int> all(bits);
    all.push_back(1);
    all.push_back(1);
    struct Step
    {
        int symbol, extra, extraBits;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < all.size();) {
        const int length = all[i];
        size_t run = 1;
        while (i + run < all.size() && all[i + run] == length)
            ++run;
        i += run;
        if (length == 0) {
            while (run >= 11) {
                const size_t taken = std::min<size_t>(run, 138);
                steps.push_back({18, int(taken - 11), 7});
                run -= taken;
            }
            if (run >= 3) {
                steps.push_back({17, int(run - 3), 3});
                run = 0;
            }
        } else {
            steps.push_back({length, 0, 0});
            --run;
            while (run >= 3) {
                const size_t taken = std::min<size_t>(run, 6);
                steps.push_back({16, int(taken - 3), 2});
                run -= taken;
            }
        }
        for (; run > 0; --run)
            steps.push_back({length, 0, 0});
    }
    std::vector<quint64> lengthCounts(LengthCodes, 0);
    for (const Step &step : steps)
        ++lengthCounts[size_t(step.symbol)];
    const std::vector<int> lengthBits = lengths(lengthCounts, MostLengthBits);
    const std::vector<quint32> lengthCode = codes(lengthBits);
    int sent = LengthCodes;
    while (sent > 4 && lengthBits[size_t(LengthOrder[sent - 1])] == 0)
        --sent;

    // Sized for exactly the bits to come (with freed blocks overwritten, a
    // larger block costs its size again): the header, the codes, the
    // flush and the padding.
    qint64 total = 3 + 5 + 5 + 4 + 3 * qint64(sent);
    for (const Step &step : steps)
        total += lengthBits[size_t(step.symbol)] + step.extraBits;
    for (int b = 0; b < Literals; ++b)
        total += qint64(counts[size_t(b)]) * bits[size_t(b)];
    total += 3 + 7 + 32 + 7;
    QByteArray out(qsizetype(total / 8) + 16, Qt::Uninitialized);
    BitWriter writer(out.data());
    writer.put(last ? 1 : 0, 1);
    writer.put(2, 2); // dynamic Huffman codes
    writer.put(Literals - 257, 5);
    writer.put(2 - 1, 5);
    writer.put(quint32(sent - 4), 4);
    for (int i = 0; i < sent; ++i)
        writer.put(quint32(lengthBits[size_t(LengthOrder[i])]), 3);
    for (const Step &step : steps) {
        writer.put(lengthCode[size_t(step.symbol)], lengthBits[size_t(step.symbol)]);
        if (step.extraBits > 0)
            writer.put(quint32(step.extra), step.extraBits);
    }
    // Code and length in one word per byte for the long run.
    quint32 table[256];
    for (int b = 0; b < 256; ++b)
        table[b] = code[size_t(b)] | quint32(bits[size_t(b)]) << 16;
    for (const char c : text) {
        const quint32 entry = table[uchar(c)];
        writer.put(entry & 0xffff, int(entry >> 16));
    }
    writer.put(code[EndOfBlock], bits[EndOfBlock]);
    if (!last) {
        writer.put(0, 3); // an empty stored block, not the last
        writer.align();
        for (const char c : {'\x00', '\x00', '\xff', '\xff'})
            writer.put(uchar(c), 8);
    }
    writer.align();
    Q_ASSERT(writer.end() <= out.constData() + out.size());
    out.truncate(writer.end() - out.constData());
    return out;
}

} // namespace Huffman

// Parts of a large text are coded on threads of their own into one zlib
// stream, as parallel gzip tools do: no part refers to another, and the
// Adler-32 of the whole is combined from the parts'.
constexpr qsizetype partBytes = qsizetype(1) << 20;
constexpr int mostParts = 4;

// The file's block: the text's length (4 bytes, big-endian, as qCompress
// frames it) and one zlib stream, after `headroom` bytes left for the
// caller; and the text's SHA-256 digest, taken while the parts are coded.
QByteArray deflated(const QByteArray &text, qsizetype headroom, QByteArray &digest)
{
    // One part per MiB, at least one, and no more than there are cores to code them.
    const int most = qBound(1, QThread::idealThreadCount(), mostParts);
    const int count = int(qBound<qsizetype>(1, text.size() / partBytes, qsizetype(most)));
    std::vector<qsizetype> bounds;
    for (int i = 0; i <= count; ++i)
        bounds.push_back(text.size() * i / count);
    std::vector<QByteArray> parts(static_cast<size_t>(count));
    std::vector<uLong> checksums(static_cast<size_t>(count));
    const auto code = [&](int i) {
        const QByteArrayView part = QByteArrayView(text).sliced(bounds[i], bounds[i + 1] - bounds[i]);
        parts[size_t(i)] = Huffman::part(part, i == count - 1);
        checksums[size_t(i)]
            = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(part.data()), uInt(part.size()));
    };
    // The digest on a thread of its own too: coding a part takes about as long.
    std::vector<std::thread> workers;
    const auto start = [&workers](const std::function<void()> &job) {
        try {
            workers.emplace_back(job);
        } catch (const std::system_error &) {
            job(); // no thread to spare
        }
    };
    start([&digest, &text] { digest = sha256(text); });
    for (int i = 1; i < count; ++i)
        start([&code, i] { code(i); });
    code(0);
    for (std::thread &worker : workers)
        worker.join();

    qsizetype size = headroom + 4 + 2 + 4;
    uLong checksum = adler32(0, nullptr, 0);
    for (int i = 0; i < count; ++i) {
        if (parts[size_t(i)].isEmpty())
            return {};
        size += parts[size_t(i)].size();
        checksum = adler32_combine(checksum, checksums[size_t(i)], z_off_t(bounds[i + 1] - bounds[i]));
    }
    // Sized once, the caller's header room in front: the file is this block.
    QByteArray block(headroom, Qt::Uninitialized);
    block.reserve(size);
    block.append(bigEndian32(quint32(text.size())));
    block.append("\x78\xda", 2); // deflate, 32 KiB window, level 9
    for (QByteArray &part : parts)
        block.append(std::exchange(part, {}));
    block.append(bigEndian32(quint32(checksum)));
    return block;
}

// zlib into a buffer of exactly the announced size. qUncompress would keep
// doubling its buffer for a stream that inflates past its length prefix, so
// a small crafted file could claim gigabytes of memory. Block by block, so
// that nothing the digest does not cover can vary: no trailing bytes, no
// padding bits set.
QByteArray inflateExactly(const QByteArray &block, qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()) + 4);
    stream.avail_in = uInt(block.size() - 4);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(size);
    int result = Z_OK;
    bool padding = true;
    while (padding && result == Z_OK) {
        result = inflate(&stream, Z_BLOCK);
        if (result == Z_OK && (stream.data_type & 128) != 0)
            padding = zeroPadding(stream, stream.data_type & 7, (stream.data_type & 64) != 0);
    }
    const bool whole = padding && result == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == uLong(size);
    inflateEnd(&stream);
    return whole ? out : QByteArray();
}

} // namespace

bool valid(const QJsonObject &container)
{
    const QJsonValue envelope = container.value("envelope"_L1);
    return container.value("model"_L1) == QJsonValue(VaultFormat::ContainerModel) && envelope.isObject()
        && envelope.toObject().value("format"_L1) == QJsonValue(VaultFormat::EnvelopeFormat)
        && !container.contains("entries"_L1);
}

namespace {

// The whole file for a container, or false with the message.
bool encode(const QJsonObject &container, QByteArray &file, QString &error)
{
    if (!valid(container)) {
        error = u"La zafrela debe estar cifrada antes de guardarse."_s;
        return false;
    }
    // QJsonObject keeps its keys sorted, which is exactly the member order of
    // the file: "content", "format", "kind", "version".
    const QJsonObject outer{
        {"content"_L1, container}, {"format"_L1, "kovra"_L1}, {"kind"_L1, "zafrela"_L1}, {"version"_L1, formatVersion}};
    QByteArray json = VaultJson::compact(outer, {.limit = maxJsonSize, .secret = false});
    if (json.isEmpty()) {
        error = u"La zafrela supera el tamaño admitido."_s;
        return false;
    }
    QByteArray digest;
    QByteArray block = deflated(json, headerSize, digest);
    const auto length = quint32(json.size());
    json = QByteArray();
    if (block.size() <= headerSize + 4) {
        error = u"No se pudo comprimir la zafrela."_s;
        return false;
    }
    const QByteArray header
        = QByteArray(magic, sizeof magic) + bigEndian32(quint32(formatVersion)) + bigEndian32(length) + digest;
    memcpy(block.data(), header.constData(), size_t(headerSize));
    file = std::move(block);
    return true;
}

bool store(const QString &path, const QByteArray &bytes, QString &error)
{
    // A new vault is the user's alone; saving over a file keeps its mode.
    const bool existed = QFileInfo::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    if (!existed && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error = file.errorString();
        file.cancelWriting();
        return false;
    }
    // A small file stays in the write buffer until the commit, which does
    // not check its last flush: a full disk would replace the vault with a
    // truncated one. Flush and sync while a failure can still be reported.
    std::string failure;
    if (file.write(bytes) != bytes.size() || !file.flush() || !Platform::syncFile(file.handle(), failure)) {
        error = failure.empty() ? file.errorString() : QString::fromStdString(failure);
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    // The rename itself lives in the folder: without this a power cut can
    // bring back the previous file, or no file at all for a new vault. The
    // file is in place either way, so a failure here is not reported.
    Platform::syncFolder(QFile::encodeName(QFileInfo(path).absolutePath()).toStdString());
    return true;
}

bool readFile(const QString &path, QJsonObject &container, QString &error)
{
    // Opening a named pipe waits for a writer, a device may never end: only
    // regular files (and folders, which fail to open) get that far.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !info.isDir()) {
        error = u"Tamaño de zafrela inválido."_s;
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    const qint64 size = file.size();
    if (size < minFileSize || size > maxFileSize) {
        error = u"Tamaño de zafrela inválido."_s;
        return false;
    }

    const QByteArray head = file.read(headerSize);
    const qint32 version = head.size() >= 16 ? qFromBigEndian<qint32>(head.constData() + 8) : 0;
    const qint32 length = head.size() >= 16 ? qFromBigEndian<qint32>(head.constData() + 12) : 0;
    if (head.size() < 16 || memcmp(head.constData(), magic, sizeof magic) != 0 || version != formatVersion || length < 1
        || length > maxJsonSize) {
        error = u"Formato de zafrela no compatible."_s;
        return false;
    }

    // As long as the size checked above, should the file grow meanwhile.
    QByteArray block = file.read(size - headerSize);
    file.close();
    if (head.size() < headerSize || block.size() < 4 || qFromBigEndian<quint32>(block.constData()) != quint32(length)) {
        error = u"Cabecera de zafrela inválida."_s;
        return false;
    }

    QByteArray json = inflateExactly(block, length);
    block = QByteArray();
    if (json.size() != length || sha256(json) != head.mid(16, digestSize)) {
        error = u"La zafrela está incompleta o alterada."_s;
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    json = QByteArray();
    const QJsonObject outer = document.object();
    const QJsonObject content = outer.value("content"_L1).toObject();
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || outer.value("format"_L1) != QJsonValue("kovra"_L1) || outer.value("version"_L1).toInt() != 1
        || outer.value("kind"_L1) != QJsonValue("zafrela"_L1) || !valid(content)) {
        error = u"El archivo no es una zafrela cifrada válida."_s;
        return false;
    }
    container = content;
    return true;
}

} // namespace

QString explain(const QString &systemText)
{
    using Platform::Failure;
    switch (Platform::failureOf(systemText.toLocal8Bit().toStdString())) {
    case Failure::Permission: return u"No tienes permiso para usar este archivo o su carpeta."_s;
    case Failure::DiskFull: return u"No queda espacio libre en el disco."_s;
    case Failure::ReadOnly: return u"El disco o la carpeta solo admiten lectura."_s;
    case Failure::Missing: return u"La carpeta o el archivo no existen."_s;
    case Failure::TooLarge: return u"El archivo es demasiado grande para este disco."_s;
    case Failure::Other: break;
    }
    return systemText;
}

bool write(const QString &path, const QJsonObject &container, QString &error)
{
    QByteArray bytes;
    if (encode(container, bytes, error) && store(path, bytes, error))
        return true;
    error = explain(error);
    return false;
}

bool Writer::write(const QString &path, const QJsonObject &next, QString &error)
{
    if (bytes.isEmpty() || next != container) {
        QByteArray made;
        if (!encode(next, made, error)) {
            error = explain(error);
            return false;
        }
        container = next;
        bytes = std::move(made);
    }
    if (store(path, bytes, error))
        return true;
    error = explain(error);
    return false;
}

bool read(const QString &path, QJsonObject &container, QString &error)
{
    if (readFile(path, container, error))
        return true;
    error = explain(error);
    return false;
}

} // namespace VaultFile
