/*
 * Checks VaultTotp's parser, code generator and label text from three sides: the published RFC
 * 6238 vectors, the oathtool program run as a separate process, and tables of accepted and refused
 * input. Each function ending in _data fills the rows for the slot that shares its name, and that
 * slot runs once per row. The helpers at the top make keys and Base32 text without calling
 * VaultTotp, so a parser error cannot cancel itself out. The tests share no state and may run in
 * any order.
 */
#include "vault/vaulttotp.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// An encoder of our own, so the parser is checked against text it did not produce.
QString base32(const QByteArray &bytes)
{
    // The 5-bit values 0 to 25 map to letters and 26 to 31 to the digits 2 to 7, so 0, 1, 8 and 9
    // do not occur.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint64 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // The cast to quint8 keeps bytes from 0x80 up from being sign-extended over the bits
        // already held. Old bits are not cleared; they drift upwards and the mask of 31 ignores
        // them.
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        // At most 4 bits are carried over, so a byte yields one or two characters. For "12" (0x31
        // 0x32) the first byte gives 00110, G, and keeps 001; the second completes 00100, E, then
        // 11001, Z, and keeps one bit.
        while (bits >= 5) {
            bits -= 5;
            out += QLatin1Char(alphabet[(buffer >> bits) & 31]);
        }
    }
    // The last 1 to 4 bits are filled up with zeros on the right. A 32-byte key has 256 bits, so
    // 51 full characters and one made from a single bit. No "=" is added, so the parser has to
    // take unpadded text.
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

// Repeatable pseudo-random bytes: the same size and seed give the same key, so a failing row can
// be run again. Adding 1 keeps seed 0 from starting at state 0, and the top byte is taken because
// the low bits of such a generator repeat soonest.
QByteArray patternKey(int size, int seed)
{
    QByteArray key(size, Qt::Uninitialized);
    quint32 state = 0x9e3779b9u * quint32(seed + 1);
    for (char &byte : key) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return key;
}

// The result is used both as the algorithm parameter of the address and as oathtool's --totp
// value, so it has to suit both. SHA-1 comes out of the default branch.
QString algorithmName(QCryptographicHash::Algorithm algorithm)
{
    switch (algorithm) {
    case QCryptographicHash::Sha256: return u"SHA256"_s;
    case QCryptographicHash::Sha512: return u"SHA512"_s;
    default: return u"SHA1"_s;
    }
}

// Compared in full with what VaultTotp reports, so a reworded message has to be changed here too.
const QString Invalid = u"Clave o parámetros TOTP inválidos."_s;
const QString BadBase32 = u"Clave Base32 inválida."_s;
const QString OnlyTotp = u"Solo se admite TOTP."_s;
const QString BadAlgorithm = u"Algoritmo TOTP no admitido."_s;
// Base32 of "1234567890" (16 characters, 10 bytes).
const QString TenBytes = u"GEZDGNBVGY3TQOJQ"_s;

} // namespace

class TotpTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rfcVectors_data();
    void rfcVectors();
    void matchesOathtool_data();
    void matchesOathtool();
    void parse_data();
    void parse();
    void spellingsGiveOneKey_data();
    void spellingsGiveOneKey();
    void noCodeWithoutTimeOrKey();
    void label_data();
    void label();
};

// Gives 18 rows, three algorithms at six times. The published codes have eight digits, so the
// address asks for digits=8 instead of relying on the default of six.
void TotpTest::rfcVectors_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("expected");

    // Seeds of RFC 6238 Appendix B, Base32-encoded with their "=" padding.
    const struct
    {
        const char *name;
        const char *secret;
        // codes[i] belongs to times[i] below, so the two lists must keep the same order and
        // length.
        const char *codes[6];
    } algorithms[] = {
        {"SHA1",
         "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
         {"94287082", "07081804", "14050471", "89005924", "69279037", "65353130"}},
        {"SHA256",
         "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====",
         {"46119246", "68084774", "67062674", "91819424", "90698825", "77737706"}},
        {"SHA512",
         "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
         "GEZDGNA=",
         {"90693936", "25091201", "99943326", "93441116", "38618901", "47863826"}},
    };
    // 1111111109 and 1111111111 lie on either side of 1111111110, which is 37037037 steps of 30 s,
    // so their codes differ although they are two seconds apart. The last time does not fit in 32
    // bits.
    const qint64 times[] = {59, 1111111109, 1111111111, 1234567890, 2000000000, 20000000000};
    for (const auto &algorithm : algorithms) {
        // The "=" padding of the SHA256 and SHA512 secrets goes into the query unescaped, so these
        // rows also cover a value that itself contains the separator.
        const QString address = u"otpauth://totp/RFC%206238:tester?secret="_s + QLatin1String(algorithm.secret)
            + u"&algorithm="_s + QLatin1String(algorithm.name) + u"&digits=8&period=30&issuer=RFC"_s;
        for (int i = 0; i < 6; ++i)
            QTest::addRow("%s@%lld", algorithm.name, times[i])
                << address << times[i] << QString::fromLatin1(algorithm.codes[i]);
    }
}

void TotpTest::rfcVectors()
{
    QFETCH(QString, address);
    QFETCH(qint64, time);
    QFETCH(QString, expected);
    VaultTotp::Config config;
    QString error;
    QVERIFY2(VaultTotp::parse(address, config, error), qPrintable(error));
    // Checked before the code, so an ignored digits parameter is reported as such and not as a
    // wrong code.
    QCOMPARE(config.digits, 8);
    QCOMPARE(VaultTotp::code(config, time), expected);
}

void TotpTest::matchesOathtool_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("period");
    QTest::addColumn<qint64>("time");

    // 10 and 640 bytes become 16 and 1024 Base32 characters, the shortest and longest keys that
    // the parse rows accept. HMAC hashes a key first when it is longer than the hash's block, 64
    // bytes for SHA-1 and SHA-256 and 128 for SHA-512: 100 bytes is over the first limit only, 640
    // over both.
    const int sizes[] = {10, 20, 32, 64, 100, 640};
    const QCryptographicHash::Algorithm algorithms[]
        = {QCryptographicHash::Sha1, QCryptographicHash::Sha256, QCryptographicHash::Sha512};
    const int periods[] = {15, 30, 45, 120};
    // Counts the key and algorithm pairs from 0 to 17 and picks period and digits as well. Periods
    // 15 and 45 therefore go with six digits, 30 and 120 with eight.
    int seed = 0;
    for (const int size : sizes) {
        for (const auto algorithm : algorithms) {
            const QByteArray key = patternKey(size, seed);
            const int period = periods[seed % 4];
            const int digits = seed % 2 ? 8 : 6;
            // Raised after the key, period and digits are chosen but before the times, so the
            // first pair's last time is 4102444801.
            ++seed;
            // Both sides of a step boundary, the epoch and far-away times.
            const qint64 step = 55555555;
            // With a period of 30, step * period is 1666666650 and starts a new code, while one
            // second less still belongs to the step before. With 120 the product is 6666666600,
            // which is why step is a 64-bit value.
            const qint64 times[]
                = {0, period - 1, period, step * period - 1, step * period, 1700000000, 4102444800LL + seed};
            for (const qint64 time : times)
                QTest::addRow("%d-byte %s %dd %ds @%lld", size, qPrintable(algorithmName(algorithm)), digits, period,
                              time)
                    << key << int(algorithm) << digits << period << time;
        }
    }
}

// The same key travels two ways, as Base32 through VaultTotp::parse and as hex to oathtool, and
// both must end in the same code.
void TotpTest::matchesOathtool()
{
    QFETCH(QByteArray, key);
    QFETCH(int, algorithm);
    QFETCH(int, digits);
    QFETCH(int, period);
    QFETCH(qint64, time);

    const QString oathtool = QStandardPaths::findExecutable(u"oathtool"_s);
    // A missing tool fails the row and does not skip it, so a run without the reference cannot
    // pass unnoticed.
    QVERIFY2(!oathtool.isEmpty(), "oathtool is needed as the reference implementation");

    const auto hash = QCryptographicHash::Algorithm(algorithm);
    const QString address = u"otpauth://totp/x?secret="_s + base32(key) + u"&algorithm="_s + algorithmName(hash)
        + u"&digits="_s + QString::number(digits) + u"&period="_s + QString::number(period);
    VaultTotp::Config config;
    QString error;
    QVERIFY2(VaultTotp::parse(address, config, error), qPrintable(error));
    // Compared before the code is computed, which tells a decoding error from an error in the code
    // itself.
    QCOMPARE(config.key, key);

    // The reference reads the key as hex from standard input.
    QProcess process;
    // The -N option with "@" and seconds since the epoch replaces the current time, so the result
    // does not depend on when the test runs. The final "-" makes the tool take the key from its
    // input.
    process.start(oathtool,
                  {u"--totp="_s + algorithmName(hash), u"-d"_s, QString::number(digits), u"-s"_s,
                   QString::number(period) + u's', u"-N"_s, u'@' + QString::number(time), u"-"_s});
    QVERIFY(process.waitForStarted());
    process.write(key.toHex() + '\n');
    // Ends the tool's input after the one key line.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitCode(), 0);
    // Kept as text, because a number would lose leading zeros; trimmed() removes the line end.
    const QString expected = QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    QCOMPARE(expected.size(), digits);
    QCOMPARE(VaultTotp::code(config, time), expected);
}

// In refused rows the key, algorithm, digits and period only fill their columns, since parse()
// returns once it has compared the message.
void TotpTest::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::addColumn<QByteArray>("key"); // checked when accepted and non-empty
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("period");

    const int sha1 = QCryptographicHash::Sha1;
    const int sha256 = QCryptographicHash::Sha256;
    const int sha512 = QCryptographicHash::Sha512;
    const QByteArray ten("1234567890");
    const QString uri = u"otpauth://totp/Issuer:me@example.com?issuer=Issuer&secret="_s + TenBytes;

    // 15 characters hold 75 bits, just under 10 bytes; 16 hold exactly 80.
    QTest::addRow("15 characters") << TenBytes.left(15) << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("16 characters give 10 bytes") << TenBytes << QString() << ten << sha1 << 6 << 30;
    // 17 characters hold 85 bits, 5 more than 10 bytes. "7" stands for 11111 and leaves set bits
    // over, which is refused; "A" stands for 00000, so the row below drops it and keeps the same
    // ten bytes.
    QTest::addRow("17th character with bits left") << TenBytes + u'7' << BadBase32 << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("17th character without bits left") << TenBytes + u'A' << QString() << ten << sha1 << 6 << 30;
    // 1024 characters of 5 bits make 5120 bits, or 640 bytes, all zero because "A" is 0. One
    // character more goes over the limit.
    QTest::addRow("1024 characters") << QString(1024, u'A') << QString() << QByteArray(640, '\0') << sha1 << 6 << 30;
    QTest::addRow("1025 characters") << QString(1025, u'A') << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("digit 1") << TenBytes.left(15) + u'1' << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("digit 8") << TenBytes.left(15) + u'8' << Invalid << QByteArray() << sha1 << 6 << 30;
    // Padding counts only at the end of the text.
    QTest::addRow("padding inside") << TenBytes.left(8) + u'=' + TenBytes.mid(8) << Invalid << QByteArray() << sha1 << 6
                                    << 30;
    QTest::addRow("empty") << QString() << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("address with defaults") << uri << QString() << ten << sha1 << 6 << 30;
    QTest::addRow("algorithm sha256 lower case")
        << uri + u"&algorithm=sha256"_s << QString() << ten << sha256 << 6 << 30;
    QTest::addRow("algorithm SHA512") << uri + u"&algorithm=SHA512"_s << QString() << ten << sha512 << 6 << 30;
    // An empty algorithm falls back to SHA-1, while an empty digits value further down is refused.
    QTest::addRow("algorithm empty") << uri + u"&algorithm="_s << QString() << ten << sha1 << 6 << 30;
    QTest::addRow("algorithm MD5") << uri + u"&algorithm=MD5"_s << BadAlgorithm << QByteArray() << sha1 << 6 << 30;
    // The address lacks a secret too, so the message shows which of the two checks comes first.
    QTest::addRow("algorithm checked before secret")
        << u"otpauth://totp/x?algorithm=SHA3"_s << BadAlgorithm << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("digits 8") << uri + u"&digits=8"_s << QString() << ten << sha1 << 8 << 30;
    QTest::addRow("digits 7") << uri + u"&digits=7"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("digits not a number") << uri + u"&digits=six"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("digits empty") << uri + u"&digits="_s << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("period 10") << uri + u"&period=10"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    // 15 and 120 are accepted while 10 and 121 are not.
    QTest::addRow("period 15") << uri + u"&period=15"_s << QString() << ten << sha1 << 6 << 15;
    QTest::addRow("period 120") << uri + u"&period=120"_s << QString() << ten << sha1 << 6 << 120;
    QTest::addRow("period 121") << uri + u"&period=121"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    // This is 2^32 + 30. Cut to 32 bits it would become 30, a valid period, so the range must be
    // checked before any narrowing.
    QTest::addRow("period beyond int") << uri + u"&period=4294967326"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    // The %20 and %3D have to be decoded before blanks, hyphens and padding are dropped.
    QTest::addRow("secret percent-encoded with blanks")
        << u"otpauth://totp/x?secret=gezd%20gnbv-gy3t%20qojq%3D%3D"_s << QString() << ten << sha1 << 6 << 30;
    QTest::addRow("address without secret")
        << u"otpauth://totp/x?digits=6"_s << Invalid << QByteArray() << sha1 << 6 << 30;
    QTest::addRow("HOTP address") << u"otpauth://hotp/x?secret="_s + TenBytes + u"&counter=1"_s << OnlyTotp
                                  << QByteArray() << sha1 << 6 << 30;
    // The prefix is matched with its case, so this is not treated as an address with defaults.
    QTest::addRow("capitalised prefix") << u"OTPAUTH://totp/x?secret="_s + TenBytes << Invalid << QByteArray() << sha1
                                        << 6 << 30;
}

void TotpTest::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QByteArray, key);
    QFETCH(int, algorithm);
    QFETCH(int, digits);
    QFETCH(int, period);

    VaultTotp::Config config;
    // A stale key, so an accepted row passes only if parse replaces what the config held before.
    config.key = "left over";
    QString message;
    const bool ok = VaultTotp::parse(text, config, message);
    if (!error.isEmpty()) {
        QVERIFY(!ok);
        QCOMPARE(message, error);
        return;
    }
    QVERIFY2(ok, qPrintable(message));
    if (!key.isEmpty())
        QCOMPARE(config.key, key);
    QCOMPARE(int(config.algorithm), algorithm);
    QCOMPARE(config.digits, digits);
    QCOMPARE(config.period, period);
}

void TotpTest::spellingsGiveOneKey_data()
{
    QTest::addColumn<QString>("text");
    // 20 bytes are 160 bits, exactly 32 characters, so the canonical form needs no padding.
    const QString canonical = base32(QByteArray("12345678901234567890"));
    QTest::addRow("canonical") << canonical;
    QTest::addRow("lower case") << canonical.toLower();
    QTest::addRow("groups of four with spaces") << u"gezd gnbv gy3t qojq gezd gnbv gy3t qojq"_s;
    QTest::addRow("hyphens and tabs") << u"GEZD-GNBV\tGY3T-QOJQ\nGEZD-GNBV-GY3T-QOJQ"_s;
    // Six signs where none are needed: the amount of padding is not checked against the length.
    QTest::addRow("padding") << canonical + u"======"_s;
    QTest::addRow("mixed") << u"  GeZd-gnbv gy3T qojq GEZDGNBVGY3TQOJQ== "_s;
}

void TotpTest::spellingsGiveOneKey()
{
    QFETCH(QString, text);
    VaultTotp::Config config;
    QString error;
    QVERIFY2(VaultTotp::parse(text, config, error), qPrintable(error));
    QCOMPARE(config.key, QByteArray("12345678901234567890"));
    QCOMPARE(config.algorithm, QCryptographicHash::Sha1);
    QCOMPARE(config.digits, 6);
    QCOMPARE(config.period, 30);
    // Defaults: RFC 6238's SHA-1 vector at 59 s, cut to six digits.
    QCOMPARE(VaultTotp::code(config, 59), u"287082"_s);
}

// Covers the cases where code() has to answer with an empty string. Time 0 is a valid time and
// still gives six digits; the times below it do not.
void TotpTest::noCodeWithoutTimeOrKey()
{
    VaultTotp::Config config;
    QString error;
    QVERIFY(VaultTotp::parse(TenBytes, config, error));
    QCOMPARE(VaultTotp::code(config, 0).size(), 6);
    QCOMPARE(VaultTotp::code(config, -1), QString());
    QCOMPARE(VaultTotp::code(config, std::numeric_limits<qint64>::min()), QString());
    // A config that parse has not filled gives no code either.
    QCOMPARE(VaultTotp::code(VaultTotp::Config(), 59), QString());
    // A config built by hand must not divide by zero.
    config.period = 0;
    QCOMPARE(VaultTotp::code(config, 59), QString());
}

void TotpTest::label_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("expected");

    const QString rfc = u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s;
    const QString prefix = u"Código de doble autenticación: "_s;
    // 1111111110 is a multiple of 30; RFC 6238 gives 14050471 for its step.
    QTest::addRow("exact multiple of the period") << rfc << qint64(1111111110) << prefix + u"050471 · 30 s"_s;
    QTest::addRow("one second later") << rfc << qint64(1111111111) << prefix + u"050471 · 29 s"_s;
    QTest::addRow("last second of the step") << rfc << qint64(1111111139) << prefix + u"050471 · 1 s"_s;
    // 1111111110 leaves 30 when divided by 60, so 30 s remain. The expected code comes from
    // VaultTotp::code, so this row checks only how the label is put together and that it follows
    // the address's period and digits.
    QTest::addRow("period 60, eight digits")
        << u"otpauth://totp/x?secret="_s + rfc + u"&period=60&digits=8"_s << qint64(1111111110)
        << prefix + VaultTotp::code({QByteArray("12345678901234567890"), QCryptographicHash::Sha1, 8, 60}, 1111111110)
            + u" · 30 s"_s;
    // Without a secret the label is empty, with neither prefix nor message; an unusable secret
    // shows the parser's message in place of the code.
    QTest::addRow("no secret") << QString() << qint64(1111111110) << QString();
    QTest::addRow("bad secret") << u"not a key"_s << qint64(1111111110) << Invalid;
    QTest::addRow("HOTP") << u"otpauth://hotp/x?secret="_s + rfc << qint64(1111111110) << OnlyTotp;
}

void TotpTest::label()
{
    QFETCH(QString, secret);
    QFETCH(qint64, time);
    QFETCH(QString, expected);
    QCOMPARE(VaultTotp::label(secret, time), expected);
}

// No widgets are used, so the test needs no display.
QTEST_GUILESS_MAIN(TotpTest)
#include "tst_totp.moc"
