/*
 * Exercises VaultMobile::merge, the three-way merge of a base, a local and a remote list of JSON
 * entries, in three ways. A table of hand-written triples pins down one rule per row, a separate
 * test checks output order and repeatability, and a third runs seeded random triples through both
 * the C++ merge and a Python script and compares the results pairwise. Expected conflict ids are
 * hashed here from JSON text typed by hand, so they do not depend on the merge's own
 * serialisation. Results are compared with VaultMobile::same, and the compact JSON text is printed
 * when a comparison fails.
 */
#include "support/fakeengine.h"
#include "support/testpaths.h"

#include "sync/vaultmobile.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Malformed JSON, or JSON whose top level is not an array, gives an empty list and no error, so a
// typo in a row's literal shows up only as a wrong input or expectation.
QJsonArray list(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// The conflict id of a local entry, from its compact JSON text written by hand.
QString conflictId(const char *id, const char *compactLocal)
{
    // The hash covers the id's bytes followed directly by the entry's JSON, with no separator. The
    // hand-written text must match Qt's compact form byte for byte: no spaces, and keys in sorted
    // order, so "password" precedes "title" even where the entry literal has them the other way
    // round.
    const QByteArray digest = QCryptographicHash::hash(QByteArray(id) + compactLocal, QCryptographicHash::Sha256);
    // Keeps 32 of the 64 hex digits, so an id is 9 + 32 = 41 characters long.
    return "conflict-"_L1 + QString::fromLatin1(digest.toHex().left(32));
}

QString text(const QJsonArray &entries)
{
    return QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact));
}

// Random entry lists in which many entries agree, so that every rule of
// the merge is reached, with duplicates, missing ids and odd elements.
class Cases
{
public:
    // The seed fixes the sequence of draws, so a failing case can be reached again by running the
    // same seed.
    explicit Cases(quint32 seed)
        : random(seed)
    {
    }

    // Returns one array holding the three lists in the order base, local, remote. Up to five
    // entries are put in base, and both other sides receive their own variant of them, so an entry
    // may be untouched, changed on one side, or changed on both.
    QJsonArray triple()
    {
        QJsonArray base, local, remote;
        const int count = int(random.bounded(6));
        for (int i = 0; i < count; ++i) {
            const QJsonObject entry = anyEntry();
            base.append(entry);
            local.append(variant(entry));
            remote.append(variant(entry));
        }
        // Works through pointers so that the three lists themselves change, not copies. The extra
        // entry gives additions known to one side, or a second entry with an id already present;
        // shuffling then varies which duplicate comes last, which matters because the later one
        // takes part in the merge.
        for (QJsonArray *side : {&base, &local, &remote}) {
            if (random.bounded(3) == 0)
                side->append(anyEntry());
            if (random.bounded(8) == 0)
                side->append(pick({QJsonValue(5), QJsonValue(u"x"_s), QJsonValue(QJsonValue::Null)}));
            shuffle(*side);
        }
        return {base, local, remote};
    }

private:
    // Needs a non-empty list, since there is no valid index to draw from an empty one.
    QJsonValue pick(const QList<QJsonValue> &values) { return values.at(random.bounded(int(values.size()))); }

    QJsonValue scalar()
    {
        // Holds values that are easy to confuse: true, 1, 1.0 and "1", or null, 0 and "". The
        // string with quotes, a backslash and characters outside ASCII tests escaping and
        // encoding, which also feed the hash in a conflict id.
        return pick({QJsonValue(true), QJsonValue(false), QJsonValue(1), QJsonValue(1.0), QJsonValue(0),
                     QJsonValue(2.5), QJsonValue(-7), QJsonValue(QJsonValue::Null), QJsonValue(u"1"_s),
                     QJsonValue(u"ñ \"q\" \\ \U0001F511"_s), QJsonValue(u""_s)});
    }

    QJsonObject anyEntry()
    {
        QJsonObject entry;
        // Of ten outcomes, eight give a string id from a small pool, so that entries collide; 8
        // gives the number 3 and 9 leaves the id out.
        const int idKind = int(random.bounded(10));
        if (idKind < 8)
            entry.insert(
                "id"_L1,
                pick({u"a"_s, u"b"_s, u"B"_s, u"A"_s, u"é"_s, u"\U0001F511"_s, u"\uFF5E"_s, u"conflict-0"_s, u""_s}));
        else if (idKind == 8)
            entry.insert("id"_L1, 3);
        if (random.bounded(4) != 0)
            entry.insert("title"_L1, random.bounded(5) ? pick({u"Correo"_s, u"Banco"_s, u"Ñu"_s}) : scalar());
        entry.insert("password"_L1, scalar());
        if (random.bounded(2))
            entry.insert("urls"_L1, QJsonArray{scalar(), scalar()});
        // These key names sort differently by UTF-16 unit than by code point, and key order
        // affects the compact JSON that a conflict id is hashed from.
        if (random.bounded(3) == 0)
            entry.insert(pick({u"x"_s, u"Z"_s, u"é"_s, u"\U0001F511"_s, u"\uFF5E"_s}).toString(),
                         QJsonObject{{"k"_L1, scalar()}});
        return entry;
    }

    // Three of the six outcomes return the entry as it is, which keeps many sides in agreement.
    // The empty object of case 0 has no id, so it acts much like a deletion of the entry on that
    // side.
    QJsonValue variant(const QJsonObject &entry)
    {
        switch (random.bounded(6)) {
        case 0: return QJsonObject();
        case 1: {
            QJsonObject changed = entry;
            changed.insert("password"_L1, scalar());
            return changed;
        }
        case 2: {
            QJsonObject changed = entry;
            changed.insert("notes"_L1, pick({u"n1"_s, u"n2"_s}));
            return changed;
        }
        default: return entry;
        }
    }

    // Moves randomly chosen elements over until the source is empty, so nothing is lost or
    // doubled.
    void shuffle(QJsonArray &side)
    {
        QJsonArray shuffled;
        while (!side.isEmpty())
            shuffled.append(side.takeAt(random.bounded(int(side.size()))));
        side = shuffled;
    }

    // Shared by all the helpers: adding, removing or reordering a draw anywhere changes the cases
    // that follow for the same seed.
    QRandomGenerator random;
};

} // namespace

// Qt Test runs the private slots as tests and pairs rules_data() with rules() by name. Columns are
// fetched by name and type, so a change to one of the two must be made in both.
class TestMerge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QJsonArray>("base");
        QTest::addColumn<QJsonArray>("local");
        QTest::addColumn<QJsonArray>("remote");
        QTest::addColumn<QJsonArray>("expected");

        const char *a = R"([{"id":"A","title":"t","password":"p"}])";
        const char *a1 = R"([{"id":"A","title":"t1","password":"p1"}])";
        const char *a2 = R"([{"id":"A","title":"t2","password":"p2"}])";
        // In a conflict the remote version keeps the id "A", and the local one is added as a copy
        // with a hashed id and a suffixed title. The hash is taken from the local entry as it was
        // before id and title were replaced.
        const QJsonArray conflict = [] {
            QJsonArray merged = list(R"([{"id":"A","title":"t2","password":"p2"}])");
            merged.append(QJsonObject{{"id"_L1, conflictId("A", R"({"id":"A","password":"p1","title":"t1"})")},
                                      {"title"_L1, u"t1 (conflicto)"_s},
                                      {"password"_L1, u"p1"_s}});
            return merged;
        }();

        QTest::addRow("all empty") << QJsonArray() << QJsonArray() << QJsonArray() << QJsonArray();
        QTest::addRow("first sync from here") << QJsonArray() << list(a) << QJsonArray() << list(a);
        QTest::addRow("unchanged") << list(a) << list(a) << list(a) << list(a);
        QTest::addRow("same edit on both sides") << list(a) << list(a1) << list(a1) << list(a1);
        QTest::addRow("deleted on both sides") << list(a) << QJsonArray() << QJsonArray() << QJsonArray();
        QTest::addRow("edited remotely") << list(a) << list(a) << list(a2) << list(a2);
        QTest::addRow("added remotely") << QJsonArray() << QJsonArray() << list(a2) << list(a2);
        QTest::addRow("deleted on the phone") << list(a) << list(a) << QJsonArray() << QJsonArray();
        QTest::addRow("edited locally") << list(a) << list(a1) << list(a) << list(a1);
        QTest::addRow("deleted locally") << list(a) << QJsonArray() << list(a) << QJsonArray();
        // An edit outweighs a deletion, whichever side made it, so this row and the next keep the
        // edited entry without a conflict copy.
        QTest::addRow("deleted here, edited on the phone") << list(a) << QJsonArray() << list(a2) << list(a2);
        QTest::addRow("edited here, deleted on the phone") << list(a) << list(a1) << QJsonArray() << list(a1);
        QTest::addRow("edited differently") << list(a) << list(a1) << list(a2) << conflict;
        QTest::addRow("added on both sides differently") << QJsonArray() << list(a1) << list(a2) << conflict;
        // A missing title counts as empty, so the copy's title is the bare suffix, leading space
        // included, while other fields such as "n" are carried over.
        QTest::addRow("missing title") << list(a) << list(R"([{"id":"A","n":1}])") << list(a2) << [] {
            QJsonArray merged = list(R"([{"id":"A","title":"t2","password":"p2"}])");
            merged.append(QJsonObject{
                {"id"_L1, conflictId("A", R"({"id":"A","n":1})")}, {"title"_L1, u" (conflicto)"_s}, {"n"_L1, 1}});
            return merged;
        }();
        // If true equalled 1, the local side would look unchanged and the remote 1 would come out.
        QTest::addRow("a boolean is no number") << list(R"([{"id":"A","v":1}])") << list(R"([{"id":"A","v":true}])")
                                                << list(R"([{"id":"A","v":1}])") << list(R"([{"id":"A","v":true}])");
        // Both sides went from 0 to one and the same number, so this is a shared edit; telling 1.0
        // from 1 would produce a conflict copy.
        QTest::addRow("numbers by value") << list(R"([{"id":"A","v":0}])") << list(R"([{"id":"A","v":1.0}])")
                                          << list(R"([{"id":"A","v":1}])") << list(R"([{"id":"A","v":1}])");
        QTest::addRow("null is no empty string") << list(R"([{"id":"A","v":""}])") << list(R"([{"id":"A","v":null}])")
                                                 << list(R"([{"id":"A","v":""}])") << list(R"([{"id":"A","v":null}])");
        QTest::addRow("array order matters") << list(R"([{"id":"A","v":[1,2]}])") << list(R"([{"id":"A","v":[2,1]}])")
                                             << list(R"([{"id":"A","v":[1,2]}])") << list(R"([{"id":"A","v":[2,1]}])");
        QTest::addRow("nested objects compare deeply")
            << list(R"([{"id":"A","v":{"a":{"b":1}}}])") << list(R"([{"id":"A","v":{"a":{"b":1}}}])")
            << list(R"([{"id":"A","v":{"a":{"b":2}}}])") << list(R"([{"id":"A","v":{"a":{"b":2}}}])");
        // The local entry with v 2 replaces the one with v 1 and equals the base, so nothing has
        // changed. Taking the first would yield v 1 as a local edit.
        QTest::addRow("the later duplicate takes part")
            << list(R"([{"id":"A","v":2}])") << list(R"([{"id":"A","v":1},{"id":"A","v":2}])")
            << list(R"([{"id":"A","v":2}])") << list(R"([{"id":"A","v":2}])");
        // A numeric id counts as no id, so both entries fall under the same key and the later one
        // survives, with its 7 intact.
        QTest::addRow("entries without id share one")
            << QJsonArray() << list(R"([{"t":1},{"id":7,"t":2}])") << QJsonArray() << list(R"([{"id":7,"t":2}])");
        // The 5 shares the missing id with the entry before it and replaces it; being empty, it
        // then counts as absent and nothing is output.
        QTest::addRow("a non-object is an empty entry")
            << QJsonArray() << list(R"([{"t":1},5])") << QJsonArray() << QJsonArray();
        // An earlier sync's conflict copy, edited since, while the same conflict
        // stands: the new copy would take its id, and the edited one stays.
        const QString copyId = conflictId("A", R"({"id":"A","password":"p1","title":"t1"})");
        const QJsonObject firstCopy{{"id"_L1, copyId}, {"title"_L1, u"t1 (conflicto)"_s}, {"password"_L1, u"p1"_s}};
        const QJsonObject editedCopy{{"id"_L1, copyId}, {"title"_L1, u"mía"_s}, {"password"_L1, u"p9"_s}};
        const auto plus = [](QJsonArray entries, const QJsonObject &entry) {
            entries.append(entry);
            return entries;
        };
        QTest::addRow("an edited conflict copy stays")
            << list(a) << plus(list(a1), editedCopy) << list(a2) << plus(list(a2), editedCopy);
        // Here the copy is in the base too, so the local edit to it is an ordinary one-sided edit,
        // while "A" still conflicts and would produce the same copy id.
        QTest::addRow("a synced conflict copy edited here stays")
            << plus(list(a), firstCopy) << plus(list(a1), editedCopy) << plus(list(a2), firstCopy)
            << plus(list(a2), editedCopy);
        // Deleting the copy locally does not settle the conflict: "A" still differs on both sides,
        // and the same local content hashes to the same id.
        QTest::addRow("a deleted conflict copy comes back with the conflict")
            << plus(list(a), firstCopy) << list(a1) << plus(list(a2), firstCopy) << conflict;
        // U+1F511 starts with the surrogate D83D, which sorts before FF5E, although its code point
        // is the higher one. Ordering by code point or by UTF-8 bytes would swap the last two.
        QTest::addRow("UTF-16 order")
            << QJsonArray() << list("[{\"id\":\"\xEF\xBD\x9E\"},{\"id\":\"\xF0\x9F\x94\x91\"},{\"id\":\"z\"}]")
            << QJsonArray() << list("[{\"id\":\"z\"},{\"id\":\"\xF0\x9F\x94\x91\"},{\"id\":\"\xEF\xBD\x9E\"}]");
    }

    void rules()
    {
        QFETCH(QJsonArray, base);
        QFETCH(QJsonArray, local);
        QFETCH(QJsonArray, remote);
        QFETCH(QJsonArray, expected);
        const QJsonArray merged = VaultMobile::merge(base, local, remote);
        QVERIFY2(VaultMobile::same(merged, expected), qPrintable(text(merged)));
    }

    void outputOrderAndDeterminism()
    {
        const QJsonArray base = list(R"([{"id":"b","v":0}])");
        const QJsonArray local = list(R"([{"id":"b","v":1},{"id":"a"},{"id":"B"}])");
        const QJsonArray remote = list(R"([{"id":"b","v":2}])");
        const QJsonArray merged = VaultMobile::merge(base, local, remote);
        QStringList ids;
        for (const QJsonValue &entry : merged)
            ids << entry.toObject().value("id"_L1).toString();
        // Ids sort by code unit, not by alphabet: "B" (0x42) comes before "a" (0x61). The copy
        // made for "b" starts with "c" and so lands last.
        QCOMPARE(ids.mid(0, 3), (QStringList{u"B"_s, u"a"_s, u"b"_s}));
        QCOMPARE(ids.size(), 4);
        QVERIFY(ids.at(3).startsWith("conflict-"_L1));
        QCOMPARE(ids.at(3).size(), 41);

        // Another input order, another run: the same result, conflict id included.
        const QJsonArray reordered = list(R"([{"id":"B"},{"id":"a"},{"id":"b","v":1}])");
        QVERIFY(VaultMobile::same(VaultMobile::merge(base, reordered, remote), merged));
        QVERIFY(VaultMobile::same(VaultMobile::merge(base, local, remote), merged));
    }

    // Five seeds with 200 triples each give 1000 cases. They go to the script in a single run as
    // one JSON object, and the results are matched to ours by position.
    void againstSecondMerge()
    {
        QJsonArray cases;
        QList<QJsonArray> ours;
        for (const quint32 seed : {1u, 7u, 42u, 1234u, 99991u}) {
            Cases generator(seed);
            for (int i = 0; i < 200; ++i) {
                const QJsonArray triple = generator.triple();
                cases.append(triple);
                ours.append(VaultMobile::merge(triple.at(0).toArray(), triple.at(1).toArray(), triple.at(2).toArray()));
            }
        }
        QProcess oracle;
        oracle.start(TestSupport::realPython(), {TestSupport::sourceDir() + u"/tests/sync/merge_oracle.py"_s});
        QVERIFY(oracle.waitForStarted());
        oracle.write(QJsonDocument(QJsonObject{{"cases"_L1, cases}}).toJson(QJsonDocument::Compact));
        // Closing the channel signals end of input; a script that reads its input to the end would
        // otherwise wait until the timeout.
        oracle.closeWriteChannel();
        QVERIFY(oracle.waitForFinished(60000));
        QCOMPARE(oracle.exitCode(), 0);
        const QJsonArray theirs
            = QJsonDocument::fromJson(oracle.readAllStandardOutput()).object().value("results"_L1).toArray();
        // Output that cannot be parsed, or that lacks "results", becomes an empty array and fails
        // here, before the loop indexes into it.
        QCOMPARE(theirs.size(), ours.size());
        int conflicts = 0;
        for (qsizetype i = 0; i < ours.size(); ++i) {
            QVERIFY2(VaultMobile::same(ours.at(i), theirs.at(i)),
                     qPrintable(u"case %1: %2\nours   %3\ntheirs %4"_s.arg(i).arg(
                         text(cases.at(i).toArray()), text(ours.at(i)), text(theirs.at(i).toArray()))));
            conflicts += int(text(ours.at(i)).count("conflict-"_L1) > 0);
        }
        // The generator must reach the conflict rule, or the ids went unchecked.
        QVERIFY(conflicts > 20);
    }
};

// Starts a QCoreApplication without a GUI, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestMerge)
#include "tst_merge.moc"
