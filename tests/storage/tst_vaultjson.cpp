/*
 * Checks VaultJson against Qt's own JSON code: what compact writes must match QJsonDocument byte
 * for byte, and what parse reads must give an equal document, or the same error at the same
 * offset. The generators at the top build awkward strings and large arrays, and the _data slots
 * turn them into rows for the slot of the same name. Expected texts and documents are mostly
 * computed by Qt at run time rather than written out. Two further tests cover the size limit and
 * the parts of an array that a PartWork receives while parse runs. Where fewer than two threads
 * are reported, reading in parts is not required.
 */
#include "storage/vaultjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <limits>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString allControlCharacters()
{
    QString text;
    // Starts at 0, so the null character is in the text too; appending a QChar at a time keeps it
    // from ending the string.
    for (char16_t c = 0; c < 0x20; ++c)
        text.append(QChar(c));
    // JSON demands an escape for the quote and the backslash but lets DEL and the slash stand as
    // they are, so escaping too much shows up as well as escaping too little.
    return text + u"\x7f\"\\/"_s;
}

// A surrogate pair split across the writer's 4096-unit blocks.
QString pairAcrossBlocks()
{
    // The 4095 letters fill units 0 to 4094, which puts the high surrogate at 4095, last in the
    // first block, and the low one at 4096, first in the second. The tail brings the string to
    // 9097 units, into a third block.
    return QString(4095, u'a') + u"\U0001F511"_s + QString(5000, u'ß');
}

// Elements of a large array whose strings hold what a scanner could take
// for structure: quotes after backslashes, brackets, braces and commas.
QByteArray elements(int count, const QByteArray &separator = ",")
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        // Separators go between elements and the brackets are left to the caller, so lists can be
        // joined around a bad element; a count of 0 gives an empty text.
        if (i)
            text += separator;
        // The notes end in a backslash, written as two before the closing quote: a scanner that
        // looks back one character only would take that quote for an escaped one.
        text += QJsonDocument(QJsonObject{{"id"_L1, i},
                                          {"title"_L1, u"Cuenta \\ \"]} ñ %1"_s.arg(i)},
                                          {"notes"_L1, u"[{,}] \\"_s},
                                          {"urls"_L1, QJsonArray{u"https://a.example/\""_s, i % 7}},
                                          {"ok"_L1, i % 2 == 0}})
                    .toJson(QJsonDocument::Compact);
    }
    return text;
}

// Elements of lengths as varied as real records'.
QByteArray varied(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ',';
        // The notes run from 0 to 300 characters: 0, 93, 186, 279, then 71 for i = 4. The product
        // is an int, which holds for i up to 271181.
        text += "{\"id\":" + QByteArray::number(i) + ",\"notes\":\"" + QByteArray((i * 7919) % 301, 'n') + "\"}";
    }
    return text;
}

// Elements where "},{\"" stands elsewhere than between two of them: at
// the end of a string and between the objects of an inner array.
QByteArray cutBait(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ',';
        // QJsonObject sorts its keys, so notes comes last. For i = 5 the text is
        // {"fields":[{"n":5},{"n":1}],"id":5,"notes":"},{"}, with the bait once in the inner array
        // and once where the string closes.
        text += QJsonDocument(QJsonObject{{"fields"_L1, QJsonArray{QJsonObject{{"n"_L1, i}}, QJsonObject{{"n"_L1, 1}}}},
                                          {"id"_L1, i},
                                          {"notes"_L1, u"},{"_s}})
                    .toJson(QJsonDocument::Compact);
    }
    return text;
}

} // namespace

class TestVaultJson : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameTextAsQt_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addRow("empty") << QJsonObject();
        QTest::addRow("control characters") << QJsonObject{{allControlCharacters(), allControlCharacters()}};
        QTest::addRow("non-ASCII") << QJsonObject{{u"clave ñ"_s, u"é € 中 \U0001F600 \U0010FFFF"_s}};
        // Halves of pairs with nothing to join: followed by a letter, alone, last in the string
        // with no unit after it to look at, and in the wrong order.
        QTest::addRow("lone surrogates") << QJsonObject{{"high"_L1, QString(QChar(0xd800)) + u"x"_s},
                                                        {"low"_L1, QString(QChar(0xdfff))},
                                                        {"high at end"_L1, u"x"_s + QChar(0xdbff)},
                                                        {"reversed"_L1, QString(QChar(0xdc00)) + QChar(0xd800)}};
        QTest::addRow("long strings") << QJsonObject{{"pair"_L1, pairAcrossBlocks()},
                                                     {"plain"_L1, QString(100000, u'z')}};
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double
        // would change its digits. JSON has no NaN or infinity; Qt writes null for them.
        QTest::addRow("numbers") << QJsonObject{{"int"_L1, 42},
                                                {"negative"_L1, -7},
                                                {"int64"_L1, qint64(9007199254740993)},
                                                {"int64 max"_L1, std::numeric_limits<qint64>::max()},
                                                {"double"_L1, 0.1},
                                                {"whole double"_L1, 3.0},
                                                {"large"_L1, 1e300},
                                                {"tiny"_L1, -1.5e-7},
                                                {"negative zero"_L1, -0.0},
                                                {"nan"_L1, std::numeric_limits<double>::quiet_NaN()},
                                                {"infinity"_L1, std::numeric_limits<double>::infinity()}};
        // Keys are given out of order on purpose of the comparison: QJsonObject keeps them sorted,
        // so the text has A, m, z.
        QTest::addRow("nested") << QJsonObject{
            {"a"_L1,
             QJsonArray{1, u"x"_s, true, false, QJsonValue::Null, QJsonArray(), QJsonObject(),
                        QJsonArray{QJsonObject{{"b"_L1, QJsonArray{2.5}}}}}},
            {"o"_L1, QJsonObject{{"z"_L1, 1}, {"A"_L1, 2}, {"m"_L1, QJsonObject{{"k"_L1, u"v"_s}}}}}};
        const QJsonDocument parsed
            = QJsonDocument::fromJson(R"({"n":12345678901234567890,"d":1.0,"e":1E3,"i":-0,"s":"\u00e9\ud83d\ude00"})");
        QTest::addRow("parsed from text") << parsed.object();
        // Large arrays are written in runs on threads and joined.
        const QJsonArray records = QJsonDocument::fromJson('[' + elements(12000) + ']').array();
        QTest::addRow("records in runs") << QJsonObject{{"document"_L1, QJsonObject{{"entries"_L1, records}}},
                                                        {"op"_L1, u"x"_s}};
        QJsonArray mixed;
        // 9001 is prime, so no split into several runs comes out even. The numbers are both whole
        // and fractional: 1 for i = 2, 2.5 for i = 5.
        for (int i = 0; i < 9001; ++i)
            mixed.append(i % 3 == 0       ? QJsonValue(QJsonArray{i, u"\\"_s})
                             : i % 3 == 1 ? QJsonValue(u"é\""_s)
                                          : QJsonValue(i * 0.5));
        QTest::addRow("runs of arrays, strings and numbers") << QJsonObject{{"a"_L1, mixed}, {"b"_L1, QJsonArray()}};
    }

    void sameTextAsQt()
    {
        QFETCH(QJsonObject, object);
        const QByteArray expected = QJsonDocument(object).toJson(QJsonDocument::Compact);
        QCOMPARE(VaultJson::compact(object), expected);
        // The secret option may change how the text is made, but not a byte of it.
        QCOMPARE(VaultJson::compact(object, {.secret = false}), expected);
    }

    void limit()
    {
        // Each é is one unit but two bytes in UTF-8, so the text is 400011 bytes long, 11 of them
        // around the string. A limit counted in characters would let far too much through.
        const QJsonObject object{{"text"_L1, QString(200000, u'é')}};
        const QByteArray full = VaultJson::compact(object);
        // The limit is inclusive: a text of exactly that size is returned whole, and one byte less
        // gives an empty result instead of a truncated text.
        QCOMPARE(VaultJson::compact(object, {.limit = full.size()}), full);
        QVERIFY(VaultJson::compact(object, {.limit = full.size() - 1}).isEmpty());
        QVERIFY(VaultJson::compact(object, {.limit = 10}).isEmpty());
        QVERIFY(VaultJson::compact(object, {.limit = full.size() - 1, .secret = false}).isEmpty());
        QCOMPARE(VaultJson::compact(QJsonObject(), {.limit = 2}), QByteArray("{}"));

        // Over the limit only once the runs of a large array are joined.
        const QJsonObject records{{"e"_L1, QJsonDocument::fromJson('[' + elements(12000) + ']').array()}};
        const QByteArray text = VaultJson::compact(records);
        QCOMPARE(VaultJson::compact(records, {.limit = text.size()}), text);
        QVERIFY(VaultJson::compact(records, {.limit = text.size() - 1}).isEmpty());
        QVERIFY(VaultJson::compact(records, {.limit = text.size() / 2, .secret = false}).isEmpty());
    }

    // Whatever the shape, the document (or the error, at its offset) of
    // QJsonDocument::fromJson; a text whose bulk is one sound array is read
    // in parts.
    void sameDocumentAsQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Whether parse must report having read the text in parts; errors and overridden arrays
        // expect false.
        QTest::addColumn<bool>("inParts");
        const QByteArray many = elements(12000);
        const QByteArray list = '[' + many + ']';
        QTest::addRow("an opened vault") << "{\"ok\":true,\"document\":{\"entries\":" + list + ",\"model\":\"m\"}}\n"
                                         << true;
        QTest::addRow("the array alone, white space around") << " \n" + list + "\t " << true;
        QTest::addRow("inside an array, inside an object") << "{\"a\":[1,{\"b\":" + list + "}],\"z\":null}" << true;
        QTest::addRow("nested in an array") << '[' + list + ']' << true;
        QTest::addRow("escaped keys on the way") << "{\"d\\u006fc\":{\"en\\\"tries\":" + list + "}}" << true;
        QTest::addRow("strings") << "[\"" + QByteArray(200000, 'x') + "\",\"\\\"]\"," + many + "]" << true;
        // The last of two equal keys counts, so here the large array is dropped from the document,
        // while in the next row it is the one that stays.
        QTest::addRow("a later duplicate key wins") << "{\"d\":{\"e\":" + list + "},\"d\":{\"e\":[]}}" << false;
        QTest::addRow("an earlier duplicate key loses") << "{\"d\":{\"e\":[]},\"d\":{\"e\":" + list + "}}" << true;
        // A leading zero is not valid JSON. The fault lies deep inside the array, yet its offset
        // must be counted from the start of the whole text.
        QTest::addRow("bad element in the middle")
            << '[' + elements(6000) + ",{\"a\":01}," + elements(6000) + ']' << false;
        QTest::addRow("comma too many at the end") << '[' + many + ",]" << false;
        QTest::addRow("comma too many at the start") << "[," + many + ']' << false;
        QTest::addRow("two commas") << '[' + elements(6000) + ",," + elements(6000) + ']' << false;
        QTest::addRow("separated by white space") << '[' + elements(12000, " , ") + ']' << true;
        QTest::addRow("garbage after the array") << list + " x" << false;
        QTest::addRow("garbage after the object") << "{\"e\":" + list + "} x" << false;
        QTest::addRow("cut short") << list.first(list.size() / 2) << false;
        // The extra quote swaps inside and outside of strings for what follows, so quotes that
        // opened a string now close one.
        QTest::addRow("string never closed") << "[\"" + many << false;
        QTest::addRow("not JSON") << QByteArray(2 << 20, 'a') << false;
        QTest::addRow("cuts to be taken for commas") << "{\"e\":[" + cutBait(20000) + "]}" << true;
        // The large array has to be found past a small one that looks the same at its start.
        QTest::addRow("a small array of objects first") << "{\"a\":[{\"x\":1}],\"e\":" + list + '}' << true;
        QTest::addRow("a bracket in a string after the array") << "{\"e\":" + list + ",\"m\":\"]\"}" << true;
        QTest::addRow("a bracket too many at the end") << list + ']' << false;
    }

    void sameDocumentAsQt()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, inParts);
        QJsonParseError expectedError;
        const QJsonDocument expected = QJsonDocument::fromJson(text, &expectedError);
        QJsonParseError error;
        // Starts as the opposite of what is expected, so the check below passes only if parse sets
        // it.
        bool parted = !inParts;
        QCOMPARE(VaultJson::parse(text, &error, &parted), expected);
        QCOMPARE(error.error, expectedError.error);
        QCOMPARE(error.offset, expectedError.offset);
        if (QThread::idealThreadCount() >= 2)
            QCOMPARE(parted, inParts);
    }

    // Work asked for on the parts of one array gets them, on whatever
    // threads, when and only when the text is read in parts at that path:
    // of about equal size, end to end that very array. Otherwise the last
    // word is that nothing counts.
    void partsHandedOn_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<bool>("handed");
        const QByteArray list = '[' + elements(12000) + ']';
        const QByteArray vault = "{\"ok\":true,\"document\":{\"entries\":" + list + ",\"model\":\"m\"}}\n";
        const QStringList entries{u"document"_s, u"entries"_s};
        QTest::addRow("an opened vault") << vault << entries << true;
        QTest::addRow("records of varied length")
            << "{\"document\":{\"entries\":[" + varied(30000) + "]}}" << entries << true;
        // The last element is added apart, without a comma: 80001 elements of 7 bytes each.
        QTest::addRow("small records") << "{\"document\":{\"entries\":[" + QByteArray("{\"a\":1},").repeated(80000)
                + "{\"a\":1}]}}" << entries
                                       << true;
        // An empty path means the array at the root.
        QTest::addRow("the array alone") << list << QStringList() << true;
        QTest::addRow("escaped keys on the way")
            << "{\"d\\u006fc\":{\"en\\\"tries\":" + list + "}}" << QStringList{u"doc"_s, u"en\"tries"_s} << true;
        QTest::addRow("cuts to be taken for commas")
            << "{\"e\":[" + cutBait(20000) + "]}" << QStringList{u"e"_s} << true;
        // The path stops at the object that holds the array, one key short of it.
        QTest::addRow("another path") << vault << QStringList{u"document"_s} << false;
        // The empty path names the outer array, whose single element is the large one, so the work
        // gets nothing.
        QTest::addRow("inside an array") << "[" + list + "]" << QStringList() << false;
        QTest::addRow("not read in parts")
            << "{\"d\":{\"e\":" + list + "},\"d\":{\"e\":[]}}" << QStringList{u"d"_s, u"e"_s} << false;
        QTest::addRow("bad element in the middle")
            << "{\"e\":[" + elements(6000) + ",{\"a\":01}," + elements(6000) + "]}" << QStringList{u"e"_s} << false;
        QTest::addRow("small") << QByteArray("{\"e\":[{\"a\":1},{\"a\":2}]}") << QStringList{u"e"_s} << false;
    }

    void partsHandedOn()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, path);
        QFETCH(bool, handed);
        std::vector<QJsonArray> parts;
        // Neither a valid count nor the 0 that means nothing counts, so a callback that was never
        // called is told apart from one that withdrew the parts.
        int announced = -1;
        QJsonDocument document;
        {
            // The first callback makes room for the announced count, so it must run before any
            // part arrives. Each part then writes its own slot, which is why the second callback
            // needs no lock even when called from several threads.
            const VaultJson::PartWork work(
                path, [&](int count) { announced = count, parts.assign(size_t(count), QJsonArray()); },
                [&](int part, const QJsonArray &elements) { parts[size_t(part)] = elements; });
            // The work is not passed in: parse finds it because it is current while the object
            // lives, and the check after the block makes sure that ends with it.
            document = VaultJson::parse(text);
        }
        QVERIFY(!VaultJson::PartWork::current());
        QCOMPARE(document, QJsonDocument::fromJson(text));
        if (!handed || QThread::idealThreadCount() < 2) {
            // Parts may have been handed over before the text proved unsuitable, so their contents
            // are not looked at; what matters is the final count of 0.
            QCOMPARE(announced, 0);
            return;
        }
        QVERIFY(announced >= 2);
        QJsonValue at = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        for (const QString &key : path)
            at = at.toObject().value(key);
        QJsonArray joined;
        qsizetype smallest = std::numeric_limits<qsizetype>::max();
        qsizetype largest = 0;
        // Joined by part number, not by order of arrival, so a part delivered under the wrong
        // number makes the comparison below fail.
        for (const QJsonArray &part : parts) {
            smallest = std::min(smallest, part.size());
            largest = std::max(largest, part.size());
            for (const auto &element : part)
                joined.append(element);
        }
        QCOMPARE(joined, at.toArray());
        // The largest part may have at most one and a half times the elements of the smallest:
        // 1000 and 1500 pass, 1000 and 1501 do not. An empty part beside a filled one fails too.
        QVERIFY2(largest * 2 <= smallest * 3, qPrintable(u"%1 to %2"_s.arg(smallest).arg(largest)));
    }
};

QTEST_GUILESS_MAIN(TestVaultJson)
#include "tst_vaultjson.moc"
