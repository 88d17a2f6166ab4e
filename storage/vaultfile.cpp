#include "storage/vaultfile.h"

#include "storage/vaultfile_deflate.h"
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

#include <functional>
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
        parts[size_t(i)] = Deflate::part(part, i == count - 1);
        checksums[size_t(i)] = Deflate::adler32(part);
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
