/*
 * Checks the password generator through statistics and set membership, since its output is random
 * and no exact string can be expected. Two data-driven tests cover the accepted lengths and the
 * character classes, and two sampling tests cover the evenness of the draw and the mixing of
 * positions. The four character sets are restated here rather than taken from the generator, so a
 * change to its alphabet has to be repeated in them.
 */
#include "vault/vaultpasswords.h"

#include <QHash>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString Upper = u"ABCDEFGHJKLMNPQRSTUVWXYZ"_s;
const QString Lower = u"abcdefghijkmnopqrstuvwxyz"_s;
const QString Digits = u"23456789"_s;
const QString Symbols = u"!@#$%&*-_"_s;

// Counts positions, not distinct characters: "AAb" against Upper gives 2. A result equal to the
// password length therefore proves that nothing lies outside the set.
int countFrom(const QString &password, const QString &set)
{
    int count = 0;
    for (const QChar c : password)
        count += set.contains(c) ? 1 : 0;
    return count;
}

} // namespace

class PasswordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with its _data slot by name and runs the test once per row, so both
    // must be renamed together.
    void lengthBounds_data();
    void lengthBounds();
    void classes_data();
    void classes();
    void frequenciesNearUniform();
    void classCharactersShuffled();
};

void PasswordsTest::lengthBounds_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expected");
    // A length outside 12 to 128 must yield an empty string, not a clamped one; the rows sit on
    // both sides of each bound.
    QTest::addRow("negative") << -12 << 0;
    QTest::addRow("11") << 11 << 0;
    QTest::addRow("12") << 12 << 12;
    QTest::addRow("24") << 24 << 24;
    QTest::addRow("128") << 128 << 128;
    QTest::addRow("129") << 129 << 0;
}

void PasswordsTest::lengthBounds()
{
    QFETCH(int, length);
    QFETCH(int, expected);
    QCOMPARE(VaultPasswords::generate(length, true, true).size(), expected);
    QCOMPARE(VaultPasswords::generate(length, false, false).size(), expected);
}

void PasswordsTest::classes_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("numbers");
    QTest::addColumn<bool>("symbols");
    for (const int length : {12, 128}) {
        QTest::addRow("%d letters only", length) << length << false << false;
        QTest::addRow("%d with numbers", length) << length << true << false;
        QTest::addRow("%d with symbols", length) << length << false << true;
        QTest::addRow("%d with both", length) << length << true << true;
    }
}

void PasswordsTest::classes()
{
    QFETCH(int, length);
    QFETCH(bool, numbers);
    QFETCH(bool, symbols);
    const QString pool = Upper + Lower + (numbers ? Digits : QString()) + (symbols ? Symbols : QString());
    // Guards the constants above: 24 upper-case and 25 lower-case letters make 49.
    QCOMPARE(pool.size(), 49 + (numbers ? 8 : 0) + (symbols ? 9 : 0));

    // One password proves little: if digits were not forced, 12 draws from all 66 characters would
    // still miss them only about 21% of the time.
    for (int round = 0; round < 300; ++round) {
        const QString password = VaultPasswords::generate(length, numbers, symbols);
        QCOMPARE(password.size(), length);
        QCOMPARE(countFrom(password, pool), length);
        // Holds even if a look-alike character is added to both the generator and the sets above.
        QCOMPARE(countFrom(password, u"01IOl"_s), 0);
        QVERIFY(countFrom(password, Upper) >= 1);
        QVERIFY(countFrom(password, Lower) >= 1);
        // Comparing with the flag tests both directions: at least one digit when requested, none
        // otherwise.
        QCOMPARE(countFrom(password, Digits) >= 1, numbers);
        QCOMPARE(countFrom(password, Symbols) >= 1, symbols);
    }
}

// Each password holds one character forced from every class and the rest
// drawn from the pool, so the expected count of a character is
// samples * (1 / its class size + (length - classes) / pool size).
// The allowed deviation is about nine standard deviations: a real bias
// (a character never drawn, a skewed modulo) is far outside it, chance is not.
void PasswordsTest::frequenciesNearUniform()
{
    const int samples = 4000;
    const int length = 128;
    QHash<QChar, int> counts;
    for (int i = 0; i < samples; ++i) {
        for (const QChar c : VaultPasswords::generate(length, true, true))
            ++counts[c];
    }
    const QString pool = Upper + Lower + Digits + Symbols;
    // Equal sizes mean no pool character went undrawn, given that nothing outside the pool
    // appears.
    QCOMPARE(counts.size(), pool.size());
    for (const QString &set : {Upper, Lower, Digits, Symbols}) {
        // For an upper-case letter this is 4000 * (1/24 + 124/66), about 7682.
        const double expected = samples * (1.0 / double(set.size()) + double(length - 4) / double(pool.size()));
        for (const QChar c : set) {
            const double deviation = qAbs(counts.value(c) - expected) / expected;
            QVERIFY2(deviation < 0.1, qPrintable(u"'%1': %2 against %3"_s.arg(c).arg(counts.value(c)).arg(expected)));
        }
    }
}

// Without the shuffle the first character would always be an upper-case
// letter and the second a lower-case one.
void PasswordsTest::classCharactersShuffled()
{
    const int samples = 4000;
    const int length = 12;
    QList<int> upperAt(length, 0);
    for (int i = 0; i < samples; ++i) {
        const QString password = VaultPasswords::generate(length, false, false);
        for (int p = 0; p < length; ++p)
            upperAt[p] += Upper.contains(password.at(p)) ? 1 : 0;
    }
    // P(upper at any position) = 1/12 + 10/12 * 24/49, about 0.49.
    const double expected = 1.0 / 12 + 10.0 / 12 * 24.0 / 49;
    for (int p = 0; p < length; ++p) {
        const double share = double(upperAt[p]) / samples;
        // Unshuffled, position 0 would have a share of 1 and position 1 a share of 0, both far
        // beyond the 0.1 tolerance.
        QVERIFY2(qAbs(share - expected) < 0.1, qPrintable(u"position %1: %2"_s.arg(p).arg(share)));
    }
}

QTEST_GUILESS_MAIN(PasswordsTest)
#include "tst_passwords.moc"
