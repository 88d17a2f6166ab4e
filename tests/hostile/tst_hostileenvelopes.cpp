/*
 * Seals a small document through bridge, then asks the engine to decrypt damaged variants of the
 * envelope and expects the same refusal each time. The envelope is made once in initTestCase; rows
 * work on copies of it or wrap it in wrong shapes. Opening it unchanged shows that the password
 * and the envelope are good, so a refusal comes from what the row altered. After each decryption
 * the test process must have no children left.
 */
#include "platform/processinfo.h"
#include "storage/bridge.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString Password = u"contraseña de prueba larga"_s;
// One text covers a wrong password, a damaged file and missing encryption, so the message does not
// tell which check refused.
const QString CryptoFailure = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;

// Processes whose parent is this test: an engine that outlived its command.
int liveChildren()
{
    return int(VaultProcessInfo::children(getpid()).size());
}

QJsonArray deepArray(int depth)
{
    QJsonArray value;
    // The braces choose the initializer-list constructor, so each pass wraps the array in a new
    // one. Depth 0 gives [], depth 2 gives [[[]]].
    for (int i = 0; i < depth; ++i)
        value = QJsonArray{value};
    return value;
}

} // namespace

// Envelopes from a hostile file handed to the real engine: each one is
// refused by the engine itself (it answers, it is not killed), with the one
// crypto message, and no engine process is left behind.
class TestHostileEnvelopes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QJsonObject request{
            {u"op"_s, u"native_encrypt"_s},
            {u"password"_s, Password},
            {u"document"_s,
             QJsonObject{{u"model"_s, u"kovra-vault-1"_s},
                         {u"entries"_s, QJsonArray{QJsonObject{{u"title"_s, u"banco"_s}}}}}},
        };
        QJsonObject reply;
        QString error;
        // When initTestCase fails, Qt Test runs none of the test functions, so no row ever works
        // with an empty envelope.
        QVERIFY2(bridge(request, reply, error), qPrintable(error));
        sealed = reply.value(u"envelope"_s).toObject();
        QCOMPARE(sealed.value(u"format"_s).toString(), u"kovra-encrypted-1"_s);
        // The rows below replace these members by name. If the names were not in the envelope, the
        // rows would add an extra member and be refused for that instead.
        QVERIFY(sealed.contains(u"memLimit"_s) && sealed.contains(u"opsLimit"_s));
    }

    // Each row names one member and its replacement value. An undefined value stands for removing
    // the member.
    void refused_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value");
        const auto row = [](const char *name, const QString &member, const QJsonValue &value) {
            QTest::addRow("%s", name) << member << value;
        };
        const QString mem = u"memLimit"_s;
        const QString ops = u"opsLimit"_s;
        // 2^40 is 1099511627776 bytes.
        row("memory 1 TiB", mem, qint64(1) << 40);
        row("memory 2^62", mem, qint64(1) << 62);
        row("memory int64 max", mem, std::numeric_limits<qint64>::max());
        row("memory 1e300", mem, 1e300);
        row("memory negative", mem, qint64(-67108864));
        row("memory zero", mem, 0);
        // The digits form a plain integer, so it is the string type that sets this row apart.
        row("memory as text", mem, u"67108864"_s);
        row("memory fractional", mem, 67108864.5);
        row("memory null", mem, QJsonValue::Null);
        // 268436480 bytes is a whole number of KiB, so only the upper bound is put to the test
        // here.
        row("memory just above the bound", mem, qint64(256 * 1024 * 1024 + 1024));
        // 8388609 bytes is far below that bound, which leaves the odd byte as the reason to
        // refuse.
        row("memory not whole KiB", mem, qint64(8 * 1024 * 1024 + 1));
        // 2^32 would turn into 0 if it were cut to 32 bits.
        row("operations 2^32", ops, qint64(1) << 32);
        row("operations 1000", ops, 1000);
        row("operations int64 max", ops, std::numeric_limits<qint64>::max());
        row("operations zero", ops, 0);
        row("operations negative", ops, -1);
        row("operations true", ops, true);
        row("operations as array", ops, QJsonArray{3});
        row("another key derivation", u"kdf"_s, u"scrypt"_s);
        row("another cipher", u"cipher"_s, u"aes-256-gcm"_s);
        row("another format", u"format"_s, u"kovra-encrypted-2"_s);
        row("salt too short", u"salt"_s, u"AAAA"_s);
        // The length counts Base64 characters. Four of them carry three bytes, so this decodes to
        // 12 MiB.
        row("salt of 16 MiB", u"salt"_s, QString(16 * 1024 * 1024, u'A'));
        row("salt not Base64", u"salt"_s, u"!!!!!!!!!!!!!!!!!!!!!!=="_s);
        row("nonce of 24 zero bytes", u"nonce"_s, u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s);
        row("nonce as number", u"nonce"_s, 24);
        row("ciphertext empty", u"ciphertext"_s, u""_s);
        row("ciphertext 32 MiB of zero bytes", u"ciphertext"_s, QString(32 * 1024 * 1024, u'A'));
        // B stands for the bits 000001, and its last four bits do not fit into the single decoded
        // byte. They should be zero, as in AA==, which decodes to the same byte.
        row("ciphertext non-canonical Base64", u"ciphertext"_s, u"AB=="_s);
        row("extra member", u"padding"_s, u"x"_s);
        row("extra member nested 1000 deep", u"padding"_s, deepArray(1000));
        row("salt missing", u"salt"_s, QJsonValue::Undefined);
        row("memory missing", mem, QJsonValue::Undefined);
    }

    void refused()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        // A copy, so that `sealed` stays intact for the following rows.
        QJsonObject envelope = sealed;
        if (value.isUndefined())
            envelope.remove(member);
        else
            envelope.insert(member, value);
        const QJsonObject request{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, Password}, {u"envelope"_s, envelope}};
        // Starts with a member of its own and no "ok". If bridge left the reply alone, "ok" would
        // read as undefined, which does not equal false.
        QJsonObject reply{{u"before"_s, true}};
        QString error;
        QVERIFY(!bridge(request, reply, error));
        QCOMPARE(error, CryptoFailure);
        // The engine answered by itself: the reply is its own, not left over.
        QCOMPARE(reply.value(u"ok"_s), QJsonValue(false));
        QCOMPARE(liveChildren(), 0);
    }

    // The untouched envelope opens, and the rows above differ from it in the
    // named member only.
    void untouchedEnvelopeOpens()
    {
        const QJsonObject request{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, Password}, {u"envelope"_s, sealed}};
        QJsonObject reply;
        QString error;
        QVERIFY2(bridge(request, reply, error), qPrintable(error));
        QCOMPARE(reply.value(u"document"_s).toObject().value(u"model"_s).toString(), u"kovra-vault-1"_s);
        QCOMPARE(liveChildren(), 0);
    }

    // Both columns are QJsonValue so that a row can pass a number as the password or an array as
    // the envelope. initTestCase has already run when the rows are built, so `sealed` is filled.
    void wrongPasswordOrShapes_data()
    {
        QTest::addColumn<QJsonValue>("password");
        QTest::addColumn<QJsonValue>("envelope");
        // Differs from Password in the last letter only.
        QTest::addRow("wrong password") << QJsonValue(u"contraseña de prueba largo"_s) << QJsonValue(sealed);
        QTest::addRow("empty password") << QJsonValue(u""_s) << QJsonValue(sealed);
        QTest::addRow("password of 8 MiB") << QJsonValue(QString(8 * 1024 * 1024, u'p')) << QJsonValue(sealed);
        QTest::addRow("password is a number") << QJsonValue(1234) << QJsonValue(sealed);
        // The envelope inside is valid; only the array around it is wrong.
        QTest::addRow("envelope is an array") << QJsonValue(Password) << QJsonValue(QJsonArray{sealed});
        QTest::addRow("envelope is a string") << QJsonValue(Password) << QJsonValue(u"kovra-encrypted-1"_s);
        QTest::addRow("envelope is empty") << QJsonValue(Password) << QJsonValue(QJsonObject());
    }

    void wrongPasswordOrShapes()
    {
        QFETCH(QJsonValue, password);
        QFETCH(QJsonValue, envelope);
        const QJsonObject request{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, password}, {u"envelope"_s, envelope}};
        QJsonObject reply;
        QString error;
        QVERIFY(!bridge(request, reply, error));
        QCOMPARE(error, CryptoFailure);
        // The reply started out empty, so this false was put there during the call.
        QCOMPARE(reply.value(u"ok"_s), QJsonValue(false));
        QCOMPARE(liveChildren(), 0);
    }

private:
    // Written once by initTestCase and only read or copied afterwards, which keeps the tests
    // independent of their order.
    QJsonObject sealed;
};

QTEST_GUILESS_MAIN(TestHostileEnvelopes)
#include "tst_hostileenvelopes.moc"
