/*
 * Checks how VaultFile stores a sealed vault: which containers it accepts, the exact bytes it
 * writes, what it refuses to read, and that a failed save leaves the earlier file alone. The
 * helpers build containers and lay out files by hand, so each case can alter one part while the
 * rest still fits together. Data functions supply rows to the test function of the same stem, and
 * init() gives each row a fresh path in one shared temporary folder. Tests run in the order they
 * are declared, and the memory test and a file count depend on that.
 */
#include "storage/vaultfile.h"

#include "vault/vaultdocument.h"
#include <cerrno>
#include <cstring>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <optional>
#include <utility>

#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

using namespace Qt::StringLiterals;

namespace {

// The first two messages come from writing, the others from reading. The tests compare whole
// strings, so a reworded message in VaultFile must be changed here too.
const QString invalidContainer = u"La zafrela debe estar cifrada antes de guardarse."_s;
const QString tooLarge = u"La zafrela supera el tamaño admitido."_s;
// The reading messages follow the order of the checks: file length first, then magic, version and
// text length, then the repeated length, then stream and digest, and last the JSON inside. A file
// with several faults reports the earliest one.
const QString badSize = u"Tamaño de zafrela inválido."_s;
const QString badFormat = u"Formato de zafrela no compatible."_s;
const QString badHeader = u"Cabecera de zafrela inválida."_s;
const QString damaged = u"La zafrela está incompleta o alterada."_s;
const QString notVault = u"El archivo no es una zafrela cifrada válida."_s;

// 128 MiB plus 64 KiB: 134217728 + 65536. It bounds the whole file, while the text length in the
// header has its own limit of 134217728.
constexpr qint64 maxFile = 134283264;

// A sealed envelope with fixed contents. No test here decrypts it: only its format decides whether
// a container is valid, and the other members just have to come back unchanged.
QJsonObject envelope()
{
    return {{"format"_L1, "kovra-encrypted-1"_L1},
            {"kdf"_L1, "argon2id13"_L1},
            {"opsLimit"_L1, 3},
            {"salt"_L1, "c2FsdHNhbHRzYWx0c2FsdA=="_L1},
            {"ciphertext"_L1, u"Y2lmcmFkbyDDsSDwn5SR"_s}};
}

// Passing an empty object gives a container that was never sealed, which the writer and the reader
// must both refuse.
QJsonObject container(const QJsonObject &sealed = envelope())
{
    return {{"model"_L1, "kovra-vault-container-1"_L1},
            {"vaultId"_L1, u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"_s},
            {"envelope"_L1, sealed}};
}

// Gives the four header bytes of a number, the highest first: 134217729 becomes 08 00 00 01. The
// conversion fills all four bytes, so the array may start uninitialized.
QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A file laid out by hand: the outer JSON text and every header field chosen.
QByteArray craft(const QByteArray &json, qint32 version = 1, std::optional<qint64> n = {},
                 std::optional<qint64> prefix = {}, QByteArray stream = {})
{
    // A null stream means "compress the text"; mid(4) drops the length that qCompress puts in
    // front, because the header below writes its own. The test is for null, not empty, so a caller
    // can still ask for a file with an empty stream.
    if (stream.isNull())
        stream = qCompress(json, 9).mid(4);
    // Offsets: magic 0, version 8, text length 12, SHA-256 16, repeated length 48, stream 52. The
    // repeated length follows n unless it is given, and the digest is always that of the text
    // passed in, so a case that alters the text still gets past the digest check.
    return QByteArray("KOVRA\r\n\x1a", 8) + bigEndian(quint32(version)) + bigEndian(quint32(n.value_or(json.size())))
        + QCryptographicHash::hash(json, QCryptographicHash::Sha256)
        + bigEndian(quint32(prefix.value_or(n.value_or(json.size())))) + stream;
}

// Builds the outer text byte for byte as the writer must produce it. QJsonObject keeps its keys
// sorted, so content, format, kind and version stand in alphabetical order; another order would
// change the digest that layout() compares.
QByteArray outerText(const QJsonObject &content,
                     const QByteArray &tail = ",\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":1}")
{
    return "{\"content\":" + QJsonDocument(content).toJson(QJsonDocument::Compact) + tail;
}

// An unreadable file gives the same empty array as an empty one, so comparisons with it rely on
// the earlier content not being empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so a shorter file leaves no tail of a longer one behind, which the reader would
// see as bytes after the stream.
void putFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A zlib stream of `size` zero bytes, made without holding them all.
QByteArray zeroStream(qint64 size)
{
    z_stream stream{};
    deflateInit(&stream, 9);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char chunk[1 << 16];
    // The condition admits zero so that a size of 0 still makes one round and ends the stream. For
    // 1 GiB there are 1024 rounds of 1 MiB, and the last one leaves 0 and asks deflate to finish.
    for (qint64 left = size; left >= 0;) {
        const qint64 take = qMin<qint64>(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(take);
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        // deflate may have more output than the chunk holds. A completely filled chunk means it
        // must be called again before new input is given, or the rest of the input would be lost.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            result = deflate(&stream, flush);
            out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH && result == Z_STREAM_END)
            break;
    }
    deflateEnd(&stream);
    return out;
}

// The highest resident size so far, which Linux gives in KiB. It never falls, so only growth
// between two calls says anything, and an earlier, larger peak would hide it.
long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Lowers the largest file size this process may write for as long as the object lives, which makes
// a write fail midway without a full disk. The limit holds for the whole process, so the scope
// should stay small.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previous);
        // Going past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write fail with EFBIG instead, so it must be set before the limit is lowered.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        // Only the soft limit is lowered. Without privileges a process cannot raise its hard limit
        // again, and the destructor could then not restore it.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first, so there is no moment in which the limit is low and the
        // signal deadly.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A copy would restore the old limit when it was destroyed, while the original still counts on
    // the lower one.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

} // namespace

// Each private slot is one test, apart from init() and the _data functions. The folder lasts for
// the whole run, so whatever a test leaves there under another name is still there for the later
// ones.
class TestVaultFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    // The vault file under test. Some tests point it elsewhere, and init() sets it back.
    QString path;
    // An object no vault can produce. If it is still in the output after a failed read, the reader
    // has not touched its result.
    const QJsonObject sentinel{{"sentinel"_L1, true}};

    // Reads the file at path and demands three things at once: refusal, the exact message, and an
    // output object left as it was.
    void expectReadFailure(const QString &message)
    {
        QJsonObject out = sentinel;
        QString error;
        QVERIFY(!VaultFile::read(path, out, error));
        QCOMPARE(error, message);
        QCOMPARE(out, sentinel);
    }

private Q_SLOTS:
    // Qt Test calls this before each test and each data row. The accented name also sends a
    // non-ASCII path through the file layer, and removing the file lets "new file" cases start
    // with none.
    void init()
    {
        path = dir.filePath(u"bóveda.kovault"_s);
        QFile::remove(path);
    }

    // Runs first, while the peak resident size is still small.
    void streamInflatingPastItsLengthIsRefusedWithoutTheMemory()
    {
        const QByteArray json = outerText(container());
        // Both lengths state the true size of the small text, so the header is accepted and only
        // the stream is wrong: it inflates to 1 GiB of zeros, though it takes about 1 MiB in the
        // file.
        putFile(path, craft(json, 1, json.size(), json.size(), zeroStream(qint64(1) << 30)));
        // Taken after the stream has been built, so the memory spent on making it is not charged
        // to the reader.
        const long before = peakResidentKb();
        expectReadFailure(damaged);
        // 256 * 1024 KiB is 256 MiB, a quarter of what the stream inflates to. A reader that
        // inflated everything before comparing lengths would go past it.
        QVERIFY2(peakResidentKb() - before < 256 * 1024, "reading claimed the inflated size");
    }

    // Several codes share one message, such as EACCES and EPERM. The last row has no text of its
    // own and must come through in the system's words.
    void systemErrorsInSpanish_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::addRow("permission") << EACCES << u"No tienes permiso para usar este archivo o su carpeta."_s;
        QTest::addRow("not permitted") << EPERM << u"No tienes permiso para usar este archivo o su carpeta."_s;
        QTest::addRow("disk full") << ENOSPC << u"No queda espacio libre en el disco."_s;
        QTest::addRow("quota") << EDQUOT << u"No queda espacio libre en el disco."_s;
        QTest::addRow("read-only") << EROFS << u"El disco o la carpeta solo admiten lectura."_s;
        QTest::addRow("missing") << ENOENT << u"La carpeta o el archivo no existen."_s;
        QTest::addRow("too large") << EFBIG << u"El archivo es demasiado grande para este disco."_s;
        QTest::addRow("rare: kept") << EXDEV << QString::fromLocal8Bit(std::strerror(EXDEV));
    }

    // Qt reports strerror's text; the usual ones become our own.
    void systemErrorsInSpanish()
    {
        QFETCH(int, code);
        QFETCH(QString, expected);
        // The input is made with strerror at run time rather than written out, so it matches what
        // the same system would report.
        QCOMPARE(VaultFile::explain(QString::fromLocal8Bit(std::strerror(code))), expected);
        // A message that is already the program's own must pass through unchanged.
        QCOMPARE(VaultFile::explain(u"La zafrela está incompleta o alterada."_s),
                 u"La zafrela está incompleta o alterada."_s);
    }

    // Through the file layer itself: a folder that is not there.
    void missingFolderInSpanish()
    {
        QString error;
        // A missing folder on writing and a missing file on reading are both ENOENT, hence the one
        // message for both.
        QVERIFY(!VaultFile::write(dir.filePath(u"no/existe/v.kovault"_s), container(), error));
        QCOMPARE(error, u"La carpeta o el archivo no existen."_s);
        QJsonObject read;
        QVERIFY(!VaultFile::read(dir.filePath(u"falta.kovault"_s), read, error));
        QCOMPARE(error, u"La carpeta o el archivo no existen."_s);
    }

    // The rows fix the rule: the model must match, the envelope must be an object whose format is
    // the expected string, and there must be no entries member. The vault id is not required.
    void validity_data()
    {
        QTest::addColumn<QJsonObject>("candidate");
        QTest::addColumn<bool>("valid");
        QJsonObject withEntries = container();
        withEntries.insert("entries"_L1, QJsonArray());
        QJsonObject nullEntries = container();
        // The presence of the key is what counts: entries set to null is refused just like an
        // empty or a filled array.
        nullEntries.insert("entries"_L1, QJsonValue::Null);
        QJsonObject otherModel = container();
        otherModel.insert("model"_L1, "kovra-vault-1"_L1);
        QJsonObject noModel = container();
        noModel.remove("model"_L1);
        QJsonObject envelopeText = container();
        // The right format text, but as the envelope itself instead of a member of it.
        envelopeText.insert("envelope"_L1, "kovra-encrypted-1"_L1);
        QJsonObject formatNumber = envelope();
        formatNumber.insert("format"_L1, 1);

        QTest::addRow("sealed") << container() << true;
        QTest::addRow("no vault id") << QJsonObject{{"model"_L1, "kovra-vault-container-1"_L1},
                                                    {"envelope"_L1, QJsonObject{{"format"_L1, "kovra-encrypted-1"_L1}}}}
                                     << true;
        QTest::addRow("plaintext entries beside the envelope") << withEntries << false;
        QTest::addRow("entries null") << nullEntries << false;
        QTest::addRow("never sealed") << container(QJsonObject()) << false;
        QTest::addRow("envelope of another format")
            << container(QJsonObject{{"format"_L1, "kovra-encrypted-2"_L1}}) << false;
        QTest::addRow("envelope format a number") << container(formatNumber) << false;
        QTest::addRow("envelope a string") << envelopeText << false;
        QTest::addRow("document model") << otherModel << false;
        QTest::addRow("no model") << noModel << false;
        QTest::addRow("empty") << QJsonObject() << false;
    }

    void validity()
    {
        QFETCH(QJsonObject, candidate);
        QFETCH(bool, valid);
        QCOMPARE(VaultFile::valid(candidate), valid);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QJsonObject>("content");
        QJsonObject extra = container();
        // A member the program does not know, with a fraction in it, must survive saving and
        // loading.
        extra.insert("later"_L1, QJsonObject{{"n"_L1, 1.5}});
        QJsonObject big = envelope();
        big.insert("ciphertext"_L1, QString(3 << 20, u'Q'));
        QTest::addRow("container") << container();
        QTest::addRow("unknown members kept") << extra;
        QTest::addRow("large envelope") << container(big);
    }

    void roundTrip()
    {
        QFETCH(QJsonObject, content);
        QString error;
        QVERIFY(VaultFile::write(path, content, error));
        QVERIFY(error.isEmpty());
        // Starts from the sentinel, so the comparison below also shows that a successful read
        // replaces the object instead of adding to it.
        QJsonObject back = sentinel;
        QVERIFY2(VaultFile::read(path, back, error), qPrintable(error));
        QCOMPARE(back, content);
        QVERIFY(error.isEmpty());
    }

    // Each row aims at a different difficulty for the compressor. The generators have fixed seeds,
    // so a failure comes back with the same data.
    void layout_data()
    {
        QTest::addColumn<QJsonObject>("content");
        // Large enough to be coded in parts on several threads.
        QByteArray random(5 << 20, Qt::Uninitialized);
        // Fills whole 32-bit words, so the size must be a multiple of 4: 5242880 bytes are 1310720
        // words. As Base64 they become nearly 7 million characters.
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
        QJsonObject big = envelope();
        big.insert("ciphertext"_L1, QString::fromLatin1(random.toBase64()));
        QTest::addRow("container") << container();
        QTest::addRow("large envelope") << container(big);
        // Counts that a plain Huffman code would give codes longer than
        // deflate allows, one character almost alone, and many byte values.
        QString skewed;
        // The counts are Fibonacci numbers: 1, 1, 2, 3, 5 and so on up to 832040 for the thirtieth
        // character. Each is about the sum of those before it, which deepens a Huffman tree by
        // nearly one level per character, well past deflate's 15 bits.
        for (qint64 count = 1, next = 1, letter = 0; letter < 30; ++letter) {
            skewed += QString(count, QChar(char16_t(u'A' + letter)));
            count = std::exchange(next, count + next);
        }
        QJsonObject deep = envelope();
        deep.insert("ciphertext"_L1, skewed);
        QTest::addRow("codes limited in length") << container(deep);
        QJsonObject alone = envelope();
        alone.insert("ciphertext"_L1, QString(3 << 20, u'Q') + u"x"_s);
        QTest::addRow("one character almost alone") << container(alone);
        QString wide;
        // Walks the code points from U+0020 to U+2FFFF, then starts over at U+0001, since 0x2ffff
        // % 0x2ffff + 1 is 1. Characters above U+FFFF count twice in size(), so one pass gives
        // about 325000 units and the loop makes a little over six. Surrogates are skipped because
        // alone they are not valid text.
        for (char32_t c = 0x20; wide.size() < (2 << 20); c = c % 0x2ffff + 1)
            if (!QChar::isSurrogate(c))
                wide += QString::fromUcs4(&c, 1);
        QJsonObject many = envelope();
        many.insert("ciphertext"_L1, wide);
        QTest::addRow("many byte values") << container(many);
        // Strings met again at every distance of the window and past it:
        // lengths and distances coded, no part referring to another.
        QByteArray pieces;
        QRandomGenerator repeats(11);
        while (pieces.size() < (3 << 20)) {
            // Distances run from 1 to 39999, past deflate's window of 32768, so some repeats lie
            // too far back to be referred to. Lengths run from 3, the shortest match deflate has,
            // to 299, beyond its longest of 258.
            const auto back = qsizetype(repeats.bounded(1, 40000));
            if (pieces.size() > back && repeats.bounded(2) == 0)
                pieces += pieces.mid(pieces.size() - back, repeats.bounded(3, 300));
            else
                pieces += QByteArray::number(repeats.generate64(), 36);
        }
        QJsonObject repeated = envelope();
        repeated.insert("ciphertext"_L1, QString::fromLatin1(pieces));
        QTest::addRow("repeats at every distance") << container(repeated);
        // Half ASCII, half two-byte characters: over 7 bits a byte, coded
        // longer than Base64 is.
        QString dense;
        QRandomGenerator characters(13);
        // The ASCII half runs from 0x23 to 0x5b, which leaves out the quote and the backslash, so
        // JSON escapes nothing. The other half, 0x80 to 0x7ff, takes two bytes each in UTF-8.
        while (dense.size() < (2 << 20))
            dense += QChar(char16_t(characters.bounded(2) == 0 ? characters.bounded(0x23, 0x5c)
                                                               : characters.bounded(0x80, 0x800)));
        QJsonObject hard = envelope();
        hard.insert("ciphertext"_L1, dense);
        QTest::addRow("text that hardly compresses") << container(hard);
    }

    // Checks the written bytes against the format field by field, without help from VaultFile, so
    // that a mistake shared by writer and reader cannot go unnoticed.
    void layout()
    {
        QFETCH(QJsonObject, content);
        QString error;
        QVERIFY(VaultFile::write(path, content, error));
        const QByteArray bytes = fileBytes(path);
        const QByteArray json = outerText(content);
        QCOMPARE(bytes.left(8), QByteArray("KOVRA\r\n\x1a", 8));
        QCOMPARE(qFromBigEndian<qint32>(bytes.constData() + 8), 1);
        QCOMPARE(qFromBigEndian<qint32>(bytes.constData() + 12), json.size());
        QCOMPARE(bytes.mid(16, 32), QCryptographicHash::hash(json, QCryptographicHash::Sha256));
        // qCompress's framing, any compression level: the length, one zlib stream.
        QCOMPARE(qFromBigEndian<quint32>(bytes.constData() + 48), quint32(json.size()));
        // From byte 48 the file is what qUncompress expects, the length and then the stream, so
        // Qt's own decoder can confirm it independently.
        QCOMPARE(qUncompress(bytes.mid(48)), json);
        // And our own reader, which also wants every padding bit zero.
        QJsonObject back;
        QVERIFY2(VaultFile::read(path, back, error), qPrintable(error));
        QCOMPARE(back, content);
    }

    void damagedFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray json = outerText(container());
        const QByteArray good = craft(json);
        // Flips the lowest bit of one byte and leaves the rest of a good file alone, so the
        // expected message belongs to that byte.
        const auto changed = [&](qsizetype at) {
            QByteArray bytes = good;
            bytes[at] = char(bytes[at] ^ 0x01);
            return bytes;
        };
        const auto asFile
            = [](const QJsonObject &content, const QByteArray &tail) { return craft(outerText(content, tail)); };
        const QByteArray normalTail = ",\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":1}";
        QJsonObject withEntries = container();
        withEntries.insert("entries"_L1, QJsonArray{QJsonObject{{"password"_L1, "x"_L1}}});

        QTest::addRow("empty") << QByteArray() << badSize;
        // The header is 52 bytes long. One byte less is a wrong size, while a bare header, in "no
        // stream" below, passes that check and fails as damaged.
        QTest::addRow("51 bytes") << good.left(51) << badSize;
        QTest::addRow("magic") << changed(0) << badFormat;
        QTest::addRow("magic end") << changed(7) << badFormat;
        QTest::addRow("version 2") << craft(json, 2) << badFormat;
        QTest::addRow("version 0") << craft(json, 0) << badFormat;
        // The length also differs from the repeated one here, yet the format message is expected:
        // the range is checked before the two are compared.
        QTest::addRow("N zero") << craft(json, 1, 0, json.size()) << badFormat;
        QTest::addRow("N negative") << craft(json, 1, -5, json.size()) << badFormat;
        // One more than 134217728. Both fields carry it, so only the limit can be the reason for
        // refusal.
        QTest::addRow("N above the limit") << craft(json, 1, 134217729, 134217729) << badFormat;
        QTest::addRow("N differs from the prefix") << craft(json, 1, json.size() + 1, json.size()) << badHeader;
        QTest::addRow("prefix changed") << changed(51) << badHeader;
        QTest::addRow("prefix high byte") << changed(48) << badHeader;
        QTest::addRow("digest first byte") << changed(16) << damaged;
        QTest::addRow("digest last byte") << changed(47) << damaged;
        QTest::addRow("zlib header") << changed(52) << damaged;
        // The middle of the stream: it starts at 52 and has size - 52 bytes, so its middle is 52 +
        // (size - 52) / 2, which is size / 2 + 26.
        QTest::addRow("zlib stream") << changed(good.size() / 2 + 26) << damaged;
        // The last four bytes of a zlib stream are its Adler-32 checksum.
        QTest::addRow("zlib checksum") << changed(good.size() - 1) << damaged;
        QTest::addRow("stream cut") << good.left(good.size() - 10) << damaged;
        QTest::addRow("no stream") << good.left(52) << damaged;
        QTest::addRow("one byte after the stream") << good + '\0' << damaged;
        QTest::addRow("a second stream after the stream") << good + qCompress(json, 9).mid(4) << damaged;
        // Both lengths agree and the digest is right, so these two rows depend on the reader
        // comparing the stated length with what really comes out of the stream.
        QTest::addRow("stream shorter than N") << craft(json, 1, json.size() + 5, json.size() + 5) << damaged;
        QTest::addRow("stream longer than N") << craft(json, 1, json.size() - 5, json.size() - 5) << damaged;
        // From here on the file around the text is correct, digest included, so the refusal has to
        // come from looking at the JSON. This row cuts "1}" from the tail and puts "2}" in its
        // place.
        QTest::addRow("outer version 2") << asFile(container(), normalTail.left(normalTail.size() - 2) + "2}")
                                         << notVault;
        QTest::addRow("outer version text")
            << asFile(container(), ",\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":\"1\"}") << notVault;
        QTest::addRow("no version") << asFile(container(), ",\"format\":\"kovra\",\"kind\":\"zafrela\"}") << notVault;
        QTest::addRow("other kind") << asFile(container(), ",\"format\":\"kovra\",\"kind\":\"otra\",\"version\":1}")
                                    << notVault;
        QTest::addRow("other format") << asFile(container(),
                                                ",\"format\":\"KOVRA\",\"kind\":\"zafrela\",\"version\":1}")
                                      << notVault;
        QTest::addRow("content with entries") << asFile(withEntries, normalTail) << notVault;
        QTest::addRow("envelope of another format")
            << asFile(container(QJsonObject{{"format"_L1, "plain"_L1}}), normalTail) << notVault;
        QTest::addRow("never sealed") << asFile(container(QJsonObject()), normalTail) << notVault;
        QTest::addRow("content an array") << craft("{\"content\":[],\"format\":\"kovra\",\"kind\":\"zafrela\","
                                                   "\"version\":1}")
                                          << notVault;
        QTest::addRow("top level an array") << craft("[" + json + "]") << notVault;
        QTest::addRow("not JSON") << craft(json.left(json.size() - 1)) << notVault;
        // The two bytes, which never occur in UTF-8, land inside the key "envelope": the opening
        // takes 11 bytes, and 9 more reach its next-to-last letter.
        QTest::addRow("not UTF-8") << craft(json.left(20) + "\xff\xfe" + json.mid(20)) << notVault;
    }

    void damagedFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        putFile(path, bytes);
        expectReadFailure(message);
    }

    // The reader judges the outer JSON by its meaning, not its spelling: order, extra members,
    // white space and 1.0 for 1 are all accepted, as long as the digest fits the text.
    void lenientReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        const QByteArray content = QJsonDocument(container()).toJson(QJsonDocument::Compact);
        QTest::addRow("members in another order")
            << "{\"version\":1,\"kind\":\"zafrela\",\"format\":\"kovra\",\"content\":" + content + "}";
        QTest::addRow("further members") << "{\"content\":" + content
                + ",\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":1,\"note\":[1]}";
        QTest::addRow("version 1.0") << "{\"content\":" + content
                + ",\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":1.0}";
        QTest::addRow("white space") << "{ \"content\" : " + content
                + " ,\n\"format\":\"kovra\",\"kind\":\"zafrela\",\"version\":1 }\n";
    }

    void lenientReading()
    {
        QFETCH(QByteArray, json);
        putFile(path, craft(json));
        QJsonObject out;
        QString error;
        QVERIFY2(VaultFile::read(path, out, error), qPrintable(error));
        QCOMPARE(out, container());
    }

    void sizeBounds()
    {
        // The largest file is looked at: anything after the stream is refused.
        putFile(path, craft(outerText(container())));
        // Growing the file adds zero bytes after a complete stream. The size is still allowed, so
        // the refusal comes from the trailing bytes.
        QVERIFY(QFile::resize(path, maxFile));
        expectReadFailure(damaged);

        // One byte more is refused before the header is looked at.
        QVERIFY(QFile::resize(path, maxFile + 1));
        expectReadFailure(badSize);
        // Without a valid magic the answer is still the size message, which shows that the length
        // is checked before any content.
        putFile(path, QByteArray(60, 'x'));
        QVERIFY(QFile::resize(path, maxFile + 1));
        expectReadFailure(badSize);
    }

    // Every single bit flipped after the header, the padding bits of the
    // stream included, is refused: the file the writer made is the only one
    // that opens.
    void everyFlippedBitIsRefused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("stream");
        // Texts of several lengths end their last byte on different bits.
        for (const qsizetype length : {2, 5}) {
            QJsonObject sealed = envelope();
            sealed.insert("ciphertext"_L1, u"Y2lmcmFk"_s.left(length));
            const QByteArray json = outerText(container(sealed));
            QTest::addRow("compressed, ciphertext of %d", int(length)) << json << qCompress(json, 9).mid(4);
        }
        // Stored blocks pad their header to a whole byte.
        const QByteArray json = outerText(container());
        // Level 0 makes deflate store the text uncompressed. A stored block has a 3-bit header
        // followed by padding up to the next byte, bits that a decoder may simply skip.
        z_stream stream{};
        QVERIFY(deflateInit(&stream, 0) == Z_OK);
        // 64 spare bytes are ample for one stored block: 2 bytes of zlib header, 5 of block header
        // and 4 of checksum. The single deflate call below needs that room to finish in one go.
        QByteArray stored(json.size() + 64, Qt::Uninitialized);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(json.constData()));
        stream.avail_in = uInt(json.size());
        stream.next_out = reinterpret_cast<Bytef *>(stored.data());
        stream.avail_out = uInt(stored.size());
        QCOMPARE(deflate(&stream, Z_FINISH), Z_STREAM_END);
        stored.truncate(qsizetype(stream.total_out));
        deflateEnd(&stream);
        QTest::addRow("stored") << json << stored;
    }

    void everyFlippedBitIsRefused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, stream);
        const QByteArray good = craft(json, 1, {}, {}, stream);
        putFile(path, good);
        QJsonObject out;
        QString error;
        // The unaltered file must open first; otherwise the refusals below would prove nothing
        // about the flipped bits.
        QVERIFY2(VaultFile::read(path, out, error), qPrintable(error));
        // Starts at the repeated length, at byte 48, and goes through the whole stream, checksum
        // included.
        for (qsizetype at = 48; at < good.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray bytes = good;
                bytes[at] = char(bytes[at] ^ (1 << bit));
                putFile(path, bytes);
                QVERIFY2(!VaultFile::read(path, out, error), qPrintable(u"byte %1 bit %2 opens"_s.arg(at).arg(bit)));
            }
        }
    }

    // A new vault is the user's alone, whatever the umask; a file saved
    // over keeps the mode its owner gave it.
    void fileMode_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // -1 stands for no earlier file; the other rows give the mode set on an existing one
        // before it is saved over.
        QTest::addRow("new file") << -1 << 0600;
        QTest::addRow("own file") << 0600 << 0600;
        QTest::addRow("shared with the group") << 0640 << 0640;
        QTest::addRow("readable by all") << 0644 << 0644;
    }

    void fileMode()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QString error;
        if (before >= 0) {
            QVERIFY(VaultFile::write(path, container(), error));
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
        }
        // A mask of 022 would let an ordinary new file become 0644, so 0600 has to come from the
        // writer. The old mask is put back before the check, which would leave the function on
        // failure and keep the changed mask for later tests.
        const mode_t umask = ::umask(022);
        const bool written = VaultFile::write(path, container(), error);
        ::umask(umask);
        QVERIFY2(written, qPrintable(error));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // 07777 drops the file type and keeps the permission bits along with set-id and sticky.
        QCOMPARE(int(info.st_mode & 07777), after);
    }

    void unreadablePath_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addRow("missing") << u"falta.kovault"_s;
        QTest::addRow("folder") << u"carpeta"_s;
    }

    void unreadablePath()
    {
        QFETCH(QString, where);
        // Made for both rows, though only the second one uses it. The exact message is left open;
        // the test asks for some message and an untouched result.
        QDir(dir.path()).mkpath(u"carpeta"_s);
        path = dir.filePath(where);
        QJsonObject out = sentinel;
        QString error;
        QVERIFY(!VaultFile::read(path, out, error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(out, sentinel);
    }

    void refusedContainerTouchesNoFile_data()
    {
        QTest::addColumn<QJsonObject>("content");
        QJsonObject withEntries = container();
        withEntries.insert("entries"_L1, QJsonArray());
        QTest::addRow("entries beside a valid envelope") << withEntries;
        QTest::addRow("never sealed") << container(QJsonObject());
        QTest::addRow("no model") << QJsonObject{{"envelope"_L1, envelope()}};
    }

    // Saves a good vault first, so a refusal that came only after opening or truncating the file
    // would show in its bytes.
    void refusedContainerTouchesNoFile()
    {
        QFETCH(QJsonObject, content);
        QString error;
        QVERIFY(VaultFile::write(path, container(), error));
        const QByteArray before = fileBytes(path);
        QVERIFY(!VaultFile::write(path, content, error));
        QCOMPARE(error, invalidContainer);
        QCOMPARE(fileBytes(path), before);
        // Counts the plain files in the shared folder, where the vault must be the only one.
        // unwritablePlace() leaves another file there, so it has to stay declared after this test.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    }

    void tooLargeTouchesNoFile()
    {
        QString error;
        QVERIFY(VaultFile::write(path, container(), error));
        const QByteArray before = fileBytes(path);
        // 65 members of 2 MiB: just over the limit once written.
        QJsonObject huge = envelope();
        const QString chunk(2 << 20, u'A');
        // 65 * 2097152 is 136314880, above 134217728. The text would compress to very little, so
        // this also shows that the limit applies to the JSON and not to the finished file.
        for (int i = 0; i < 65; ++i)
            huge.insert(u"part%1"_s.arg(i), chunk);
        QVERIFY(!VaultFile::write(path, container(huge), error));
        QCOMPARE(error, tooLarge);
        QCOMPARE(fileBytes(path), before);
    }

    void unwritablePlace_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addRow("parent is a file") << u"archivo/bóveda.kovault"_s;
        QTest::addRow("parent missing") << u"no/existe/bóveda.kovault"_s;
        QTest::addRow("target is a folder") << u"carpeta"_s;
    }

    void unwritablePlace()
    {
        QFETCH(QString, where);
        putFile(dir.filePath(u"archivo"_s), "no es una carpeta");
        // The inner folder gives the target something to lose: it must still be there after the
        // write to its parent has failed.
        QDir(dir.path()).mkpath(u"carpeta/dentro"_s);
        QString error;
        QVERIFY(!VaultFile::write(dir.filePath(where), container(), error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(fileBytes(dir.filePath(u"archivo"_s)), QByteArray("no es una carpeta"));
        QVERIFY(QFileInfo(dir.filePath(u"carpeta/dentro"_s)).isDir());
    }

    void failedWriteKeepsTheEarlierFile()
    {
        // A folder of its own, so the listing below, hidden files included, can demand exactly one
        // name. A temporary file left by the failed write would appear there.
        QTemporaryDir own;
        path = own.filePath(u"bóveda.kovault"_s);
        QString error;
        QVERIFY(VaultFile::write(path, container(), error));
        const QByteArray before = fileBytes(path);
        // Random bytes hardly compress: 256 KiB become 349528 Base64 characters and shrink back to
        // about 256 KiB, still far beyond the 64 KiB allowed.
        QByteArray noise(256 * 1024, Qt::Uninitialized);
        for (auto &byte : noise)
            byte = char(QRandomGenerator::global()->generate());
        QJsonObject bigger = envelope();
        bigger.insert("ciphertext"_L1, QString::fromLatin1(noise.toBase64()));
        {
            // Writes past 64 KiB fail, whoever runs the test (root included).
            FileSizeLimit limit(64 * 1024);
            QVERIFY(!VaultFile::write(path, container(bigger), error));
        }
        QVERIFY(!error.isEmpty());
        QCOMPARE(fileBytes(path), before);
        QCOMPARE(QDir(own.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(path).fileName()});
        // With the limit gone the same container is written, so the failure above was due to the
        // limit and not to the content.
        QVERIFY(VaultFile::write(path, container(bigger), error));
    }

    // The writer's remembered bytes: the same container gives the same file,
    // written again each time; a changed or refused one is never served from
    // what was remembered.
    void writerReusesOnlyTheSameContainer()
    {
        VaultFile::Writer writer;
        QString error;
        QVERIFY(writer.write(path, container(), error));
        const QByteArray first = fileBytes(path);
        // Writing without a Writer must give the same bytes, so the output depends on the
        // container alone.
        QVERIFY(VaultFile::write(path, container(), error));
        QCOMPARE(fileBytes(path), first);

        // With the file gone, an unchanged container must still be written out again; remembering
        // the bytes is no reason to skip the write.
        QVERIFY(QFile::remove(path));
        QVERIFY(writer.write(path, container(), error));
        QCOMPARE(fileBytes(path), first);

        QJsonObject changed = envelope();
        changed.insert("ciphertext"_L1, u"b3RybyBjaWZyYWRv"_s);
        QVERIFY(writer.write(path, container(changed), error));
        QJsonObject back;
        QVERIFY(VaultFile::read(path, back, error));
        QCOMPARE(back, container(changed));

        QJsonObject plain = container(changed);
        plain.insert("entries"_L1, QJsonArray());
        // Differs from the last accepted container only by an empty entries array. The check must
        // come before anything remembered is used, and the earlier file must stay readable.
        QVERIFY(!writer.write(path, plain, error));
        QCOMPARE(error, invalidContainer);
        QVERIFY(VaultFile::read(path, back, error));
        QCOMPARE(back, container(changed));
    }
};

// Runs with a QCoreApplication and so needs no display.
QTEST_GUILESS_MAIN(TestVaultFile)
#include "tst_vaultfile.moc"
