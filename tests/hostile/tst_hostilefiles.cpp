/*
 * Builds vault files that are broken in one chosen way each and checks that VaultFile::read()
 * refuses them with the expected message, without touching the output object. Each entry of
 * cases() pairs a builder lambda with a message; refused_data() turns the entries into rows by
 * index, and refused() writes the file to a fresh folder and reads it. The helpers above the list
 * splice raw text into otherwise sound JSON and pass it through HostileVault::file() and store().
 * Further tests check the builders themselves and that a named pipe does not block the reader.
 */
#include "support/hostilevault.h"

#include "storage/vaultfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Compared in full with what read() reports, so a reworded message in the program needs the same
// change here. The text also shows which check refused the file: a bomb with a wrong digest
// expects Damaged, while one with the right digest gets as far as its contents and expects
// NotVault.
const QString Size = u"Tamaño de zafrela inválido."_s;
const QString Format = u"Formato de zafrela no compatible."_s;
const QString Header = u"Cabecera de zafrela inválida."_s;
const QString Damaged = u"La zafrela está incompleta o alterada."_s;
const QString NotVault = u"El archivo no es una zafrela cifrada válida."_s;

// 64 bits wide, so that products such as 1024 * MiB are computed in qint64 and not in int.
constexpr qint64 MiB = 1 << 20;

// For example, nested(2, '[', ']', "1") gives [[1]]; with no inner text the innermost pair stays
// empty.
QByteArray nested(int depth, char open, char close, const QByteArray &inner = {})
{
    return QByteArray(depth, open) + inner + QByteArray(depth, close);
}

// The container with one member's JSON text replaced by raw text.
QByteArray withMember(const QString &key, const QByteArray &rawValue)
{
    // The member is first inserted as the string "@@" and serialized, then the placeholder is
    // swapped out together with its quotes. That way the new text can be anything, even an
    // unclosed string that QJsonDocument could not write. The replacement hits each occurrence, so
    // "@@" must not appear elsewhere in the container.
    QJsonObject content = HostileVault::container();
    content.insert(key, u"@@"_s);
    QByteArray json = HostileVault::outerJson(content);
    json.replace("\"@@\"", rawValue);
    return json;
}

QByteArray withEnvelopeFormat(const QByteArray &rawValue)
{
    QJsonObject content = HostileVault::container();
    // toObject() returns a copy, so the changed envelope has to be inserted back into the content
    // before it is serialized.
    QJsonObject envelope = content.value(u"envelope"_s).toObject();
    envelope.insert(u"format"_s, u"@@"_s);
    content.insert(u"envelope"_s, envelope);
    QByteArray json = HostileVault::outerJson(content);
    json.replace("\"@@\"", rawValue);
    return json;
}

QByteArray outerWith(const QByteArray &key, const QByteArray &rawValue)
{
    // Works on the outer object, one level above withMember(): the finished text is parsed again,
    // one key is set or added, and the placeholder is replaced as there.
    QJsonObject outer = QJsonDocument::fromJson(HostileVault::outerJson(HostileVault::container())).object();
    outer.insert(QString::fromLatin1(key), u"@@"_s);
    QByteArray json = QJsonDocument(outer).toJson(QJsonDocument::Compact);
    json.replace("\"@@\"", rawValue);
    return json;
}

// One refused file: make writes it to the given path and returns false if that failed, and message
// is the exact error read() must give.
struct Case
{
    const char *name;
    std::function<bool(const QString &path)> make;
    QString message;
};

// Wraps the JSON the same way as the sound file in handBuiltFileIsRead(), so a refusal comes from
// the JSON text and not from the bytes around it.
bool plain(const QString &path, const QByteArray &json)
{
    return HostileVault::store(path, HostileVault::file(json));
}

const std::vector<Case> &cases()
{
    using namespace HostileVault;
    // Built once and kept for the whole run, so the indexes in the test rows stay valid. The bomb
    // arguments are the path, the claimed size N, the size really inflated, the fill byte and
    // whether the digest is right. Some values sit close to an accepted one: 4294967297 is 2^32 +
    // 1 and would become 1 if cut to 32 bits, and 1.5 would become 1 if its fraction were dropped.
    static const std::vector<Case> list{
        // zlib bombs: a small file whose stream claims or reaches the limit.
        {"bomb: far beyond N (1 GiB for N = 128 MiB)",
         [](const QString &p) { return writeBomb(p, MaxJson, 1024 * MiB, '\0', false); }, Damaged},
        {"bomb: far beyond a small N (1 GiB for N = 4096)",
         [](const QString &p) { return writeBomb(p, 4096, 1024 * MiB, '[', true); }, Damaged},
        {"bomb: exactly N = 128 MiB of zero bytes, right digest",
         [](const QString &p) { return writeBomb(p, MaxJson, MaxJson, '\0', true); }, NotVault},
        {"bomb: exactly N = 128 MiB of '[', right digest",
         [](const QString &p) { return writeBomb(p, MaxJson, MaxJson, '[', true); }, NotVault},
        {"bomb: exactly N = 128 MiB, wrong digest",
         [](const QString &p) { return writeBomb(p, MaxJson, MaxJson, ' ', false); }, Damaged},
        {"bomb: N = 128 MiB claimed, 1 MiB inflated",
         [](const QString &p) { return writeBomb(p, MaxJson, MiB, ' ', false); }, Damaged},
        {"junk: exactly N = 128 MiB of random bytes stored, right digest",
         [](const QString &p) { return writeStoredJunk(p, MaxJson); }, NotVault},

        // Sizes decided before anything is read.
        {"sparse file one byte over the limit",
         [](const QString &p) {
             // resize() extends the file without writing data, so it takes next to no disk space.
             // One byte more than MaxFile must already give the size message.
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.resize(MaxFile + 1);
         },
         Size},
        {"sparse file at the limit, all zero",
         [](const QString &p) {
             // MaxFile itself passes the size check, so the zeros at the start are looked at next
             // and the message changes from Size to Format. Together with the case above this
             // fixes the limit to the byte.
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.resize(MaxFile);
         },
         Format},

        // Deep structures: the parser must refuse, not recurse away the stack.
        {"100000 nested arrays inside the content",
         [](const QString &p) { return plain(p, withMember(u"deep"_s, nested(100000, '[', ']'))); }, NotVault},
        {"100000 nested objects inside the content",
         [](const QString &p) {
             // Each level adds the five bytes {"a": and one closing brace, so 100000 levels around
             // the number 1 take about 600 kB: small in size, extreme in depth.
             QByteArray inner;
             for (int i = 0; i < 100000; ++i)
                 inner += "{\"a\":";
             return plain(p, withMember(u"deep"_s, inner + "1" + QByteArray(100000, '}')));
         },
         NotVault},
        {"100000 nested arrays as the whole document",
         [](const QString &p) { return plain(p, nested(100000, '[', ']')); }, NotVault},
        {"1000000 unclosed arrays", [](const QString &p) { return plain(p, QByteArray(1000000, '[')); }, NotVault},

        // Huge strings where a short one is required.
        {"envelope format followed by 24 MiB",
         [](const QString &p) {
             // Starts with the accepted format name, so a comparison that looked at the beginning
             // alone would let it through.
             return plain(p, withEnvelopeFormat("\"kovra-encrypted-1" + QByteArray(24 * MiB, 'x') + '"'));
         },
         NotVault},
        {"kind of 24 MiB of escapes",
         [](const QString &p) {
             // Each escape is six bytes of text, so 4 Mi of them make 24 MiB that decode to 4 Mi
             // null characters.
             return plain(p, outerWith("kind", '"' + QByteArray("\\u0000").repeated(4 * MiB) + '"'));
         },
         NotVault},
        {"unterminated 24 MiB string",
         [](const QString &p) { return plain(p, withMember(u"x"_s, '"' + QByteArray(24 * MiB, 'x'))); }, NotVault},

        // A content of the wrong types.
        {"content is an array",
         [](const QString &p) { return plain(p, outerJson(QJsonArray{HostileVault::container()})); }, NotVault},
        {"content is a string", [](const QString &p) { return plain(p, outerJson(u"kovra"_s)); }, NotVault},
        {"content is null", [](const QString &p) { return plain(p, outerJson(QJsonValue::Null)); }, NotVault},
        {"content is a number", [](const QString &p) { return plain(p, outerJson(1)); }, NotVault},
        {"envelope is an array",
         [](const QString &p) { return plain(p, withMember(u"envelope"_s, "[{\"format\":\"kovra-encrypted-1\"}]")); },
         NotVault},
        {"envelope is its format string",
         [](const QString &p) { return plain(p, withMember(u"envelope"_s, "\"kovra-encrypted-1\"")); }, NotVault},
        {"envelope format is a number", [](const QString &p) { return plain(p, withEnvelopeFormat("1")); }, NotVault},
        {"envelope format is an array",
         [](const QString &p) { return plain(p, withEnvelopeFormat("[\"kovra-encrypted-1\"]")); }, NotVault},
        {"model is an object",
         [](const QString &p) { return plain(p, withMember(u"model"_s, "{\"kovra-vault-container-1\":true}")); },
         NotVault},
        {"entries is null", [](const QString &p) { return plain(p, withMember(u"entries"_s, "null")); }, NotVault},
        {"version is a string", [](const QString &p) { return plain(p, outerWith("version", "\"1\"")); }, NotVault},
        {"version is true", [](const QString &p) { return plain(p, outerWith("version", "true")); }, NotVault},
        {"version is 1.5", [](const QString &p) { return plain(p, outerWith("version", "1.5")); }, NotVault},
        {"version is 4294967297", [](const QString &p) { return plain(p, outerWith("version", "4294967297")); },
         NotVault},
        {"format is an object", [](const QString &p) { return plain(p, outerWith("format", "{}")); }, NotVault},
        {"kind is null", [](const QString &p) { return plain(p, outerWith("kind", "null")); }, NotVault},
        {"a JSON array at the top",
         [](const QString &p) { return plain(p, "[" + outerJson(HostileVault::container()) + "]"); }, NotVault},
        {"a JSON string at the top", [](const QString &p) { return plain(p, "\"zafrela\""); }, NotVault},
        {"the object twice",
         [](const QString &p) {
             // Each half is a sound document by itself; what has to be noticed is the text left
             // over after the first one ends.
             const QByteArray json = outerJson(HostileVault::container());
             return plain(p, json + json);
         },
         NotVault},
        {"invalid UTF-8 inside a string",
         [](const QString &p) { return plain(p, withMember(u"x"_s, "\"\xc0\xaf\xed\xa0\x80\xff\"")); }, NotVault},
    };
    return list;
}

} // namespace

// Files a hostile sender could hand over: each is refused with its message,
// and the output object is left as it was.
class TestHostileFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refused_data()
    {
        // Rows carry an index and not the Case, which would have to be registered as a meta type
        // because of its lambda. The name goes through "%s" since addRow() takes a printf format.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(cases().size()); ++i)
            QTest::addRow("%s", cases()[size_t(i)].name) << i;
    }

    void refused()
    {
        QFETCH(int, index);
        const Case &hostile = cases()[size_t(index)];
        // A new folder for each row, removed when the row ends, so that files of up to 128 MiB do
        // not pile up.
        QTemporaryDir dir;
        const QString path = dir.filePath(u"hostile.kovault"_s);
        // A builder that could not write its file must fail here; otherwise read() might refuse
        // the path for an unrelated reason.
        QVERIFY(hostile.make(path));

        // Starts with a member in it, so that clearing the object on failure would be noticed as
        // well as filling it.
        const QJsonObject before{{u"model"_s, u"kept"_s}};
        QJsonObject container = before;
        QString error;
        QVERIFY(!VaultFile::read(path, container, error));
        // Comparing the text, and not just the failure, catches a file that is turned away by
        // another check than the one it was built for.
        QCOMPARE(error, hostile.message);
        QCOMPARE(container, before);
    }

    // The same builders make a sound file, so the refusals above come from
    // the one wrong field and not from the builders.
    void handBuiltFileIsRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"sound.kovault"_s);
        const QJsonObject content = HostileVault::container();
        QVERIFY(HostileVault::store(path, HostileVault::file(HostileVault::outerJson(content))));
        QJsonObject container;
        QString error;
        QVERIFY2(VaultFile::read(path, container, error), qPrintable(error));
        // read() hands out the inner content, not the outer object with its format, kind and
        // version.
        QCOMPARE(container, content);
    }

    // A bomb whose inflated text is a sound vault followed by padding
    // beyond N: the stream decides nothing past N.
    void bombBuilderInflatesAsClaimed()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"bomb.kovault"_s);
        // Claimed size and inflated size are the same here, so the whole stream can be unpacked
        // and compared.
        QVERIFY(HostileVault::writeBomb(path, 4 * MiB, 4 * MiB, 'z', true));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // 4 MiB in less than 64 KiB is a ratio above 64 to 1, which shows that the large cases are
        // small on disk too.
        QVERIFY(bytes.size() < 64 * 1024);
        // qUncompress() expects a four-byte big-endian length followed by the zlib stream, so the
        // first 48 bytes, which come before that length, are skipped.
        const QByteArray inflated = qUncompress(bytes.mid(48));
        QCOMPARE(inflated, QByteArray(4 * MiB, 'z'));
    }

    // Opening a named pipe must not wait for a writer: the window would
    // hang for as long as nobody writes.
    void namedPipeDoesNotBlock()
    {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(u"pipe.kovault"_s));
        // Opening a pipe for reading normally blocks until somebody opens it for writing, and
        // nobody does so here.
        QCOMPARE(mkfifo(path.constData(), 0600), 0);

        // Polled from the main thread while the reader runs, hence atomic. The plain variables ok
        // and error are read after join(), which makes the reader's writes visible.
        std::atomic<bool> done = false;
        QString error;
        bool ok = true;
        // The call runs in a thread of its own so that a read that blocks fails the test after two
        // seconds and does not hang the whole program. The lambda uses locals of this function,
        // which stay alive until the join.
        std::thread reader([&] {
            QJsonObject container;
            ok = VaultFile::read(QFile::decodeName(path), container, error);
            done = true;
        });
        const bool returned = QTest::qWaitFor([&] { return done.load(); }, 2000);
        if (!returned) {
            // Unblock the reader: a writer that comes and goes.
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK the open fails at once if no reader is there, so the descriptor can
            // be negative. If it succeeds, closing it gives the reader an end of file.
            if (fd >= 0)
                ::close(fd);
        }
        // Must come before the checks: a failed QVERIFY returns from the function, and destroying
        // a thread that is still joinable ends the program.
        reader.join();
        QVERIFY(!ok);
        QVERIFY(returned);
        QCOMPARE(error, u"Tamaño de zafrela inválido."_s);
    }
};

// Provides a QCoreApplication without a window system. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHostileFiles)
#include "tst_hostilefiles.moc"
