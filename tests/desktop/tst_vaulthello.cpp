/*
 * Checks the parts that quick unlock is built from, each by itself. The runner is tried with small
 * Python bodies that answer well, answer badly, hang or are missing, and the exact bytes sent are
 * compared. Records are written, read and forgotten through QSettings. The unlock document is
 * sealed and opened by the real engine through bridge(), which shows that opening an envelope and
 * belonging to the right vault are two separate checks.
 */
#include "desktop/vaulthello.h"
#include "platform/platformtexts.h"
#include "storage/bridge.h"
#include "support/fakeengine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The quick-unlock runner against fake helpers (what is sent, what is
// understood), the record store, and the unlock document sealed by the real
// engine under a helper's secret.
class TestVaultHello : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Uses the path of m_dir, so it must stay declared after it: members are initialized in the
    // order of declaration.
    TestSupport::FakeHelper helper{m_dir.path()};

    static QString text(const char *utf8) { return QString::fromUtf8(utf8); }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(m_dir.isValid());
    }

    void requestIsOneCompactJsonObject()
    {
        const VaultHello::Record record = VaultHello::fresh();
        QJsonObject reply;
        QString error;
        // write() returns the script to run, and the limits' other values keep their defaults.
        const VaultHello::Limits limits{helper.write("sys.stdout.write('{\"ok\": true, \"key\": \"c2VjcmV0\"}')")};
        QVERIFY(VaultHello::request(VaultHello::helperRequest(u"create"_s, record), reply, error, limits));
        QCOMPARE(reply.value("key"_L1).toString(), u"c2VjcmV0"_s);
        const QByteArray sent = helper.sentRequest();
        // The bytes are compared whole, so spaces, a further field or another order would fail.
        // QJsonObject keeps its keys sorted, hence key, nonce, op, whatever order they were
        // inserted in. The nonce is binary and travels as Base64.
        QCOMPARE(sent,
                 "{\"key\":\"" + record.key.toUtf8() + "\",\"nonce\":\"" + record.nonce.toBase64()
                     + "\",\"op\":\"create\"}");
    }

    void repliesAreUnderstood_data()
    {
        const VaultTexts::Table &texts = VaultTexts::texts();
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addRow("ok") << QByteArray("print('{\"ok\": true, \"key\": \"x\"}')") << true << QString();
        // Only a reply with "ok" false and an error text of its own gets its words through to the
        // user. The rows below that lack such a text all end in the same general message.
        QTest::addRow("helper's error") << QByteArray("print('{\"ok\": false, \"error\": \"Sin llavero.\"}')") << false
                                        << u"Sin llavero."_s;
        QTest::addRow("no ok, no error") << QByteArray("print('{\"key\": \"x\"}')") << false
                                         << text(texts.helloUnavailable);
        // A number does not count as true: only a JSON boolean makes a reply a success, even when
        // a key comes with it.
        QTest::addRow("ok not a bool") << QByteArray("print('{\"ok\": 1, \"key\": \"x\"}')") << false
                                       << text(texts.helloUnavailable);
        QTest::addRow("not JSON") << QByteArray("print('hola')") << false << text(texts.helloUnavailable);
        QTest::addRow("nothing") << QByteArray("pass") << false << text(texts.helloUnavailable);
        // Ends with exit code 3 and prints nothing, while the row before ends normally with
        // nothing printed; both must read as unavailable.
        QTest::addRow("crash") << QByteArray("raise SystemExit(3)") << false << text(texts.helloUnavailable);
    }

    void repliesAreUnderstood()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QJsonObject reply;
        QString message;
        QCOMPARE(VaultHello::request(VaultHello::helperRequest(u"sign"_s, VaultHello::fresh()), reply, message,
                                     {helper.write(body)}),
                 ok);
        QCOMPARE(message, error);
    }

    void helperPastTheLimitIsStopped()
    {
        VaultHello::Limits limits{helper.write("time.sleep(60)")};
        // The helper sleeps 60 seconds and is allowed 300 ms. The bound of 10 seconds below leaves
        // room for a slow machine, yet can be met only if the helper is really stopped.
        limits.runMs = 300;
        QJsonObject reply;
        QString error;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!VaultHello::request(VaultHello::helperRequest(u"sign"_s, VaultHello::fresh()), reply, error, limits));
        QVERIFY(clock.elapsed() < 10000);
        QCOMPARE(error, u"Verificación del desbloqueo rápido cancelada o agotada."_s);
        QVERIFY(reply.isEmpty());
    }

    void missingHelperDoesNotStart()
    {
        QJsonObject reply;
        QString error;
        // A script that is not there has its own message, apart from the general one for a helper
        // that ran and gave no usable reply.
        QVERIFY(!VaultHello::request({}, reply, error, {m_dir.filePath(u"none.py"_s)}));
        QCOMPARE(error, u"No se pudo iniciar el desbloqueo rápido."_s);
    }

    void recordsAreKeptPerVault()
    {
        const VaultHello::Record first = VaultHello::fresh();
        const VaultHello::Record second = VaultHello::fresh();
        QVERIFY(first.key.startsWith("KovraVault-"_L1));
        // The prefix has 11 characters and the rest 36, the length of a UUID written without
        // braces, so a key has 47.
        QCOMPARE(first.key.size(), 11 + 36);
        QCOMPARE(first.nonce.size(), 32);
        // Both values must be new for each record, since the helper's secret depends on them; a
        // repeated pair would give two records the same secret.
        QVERIFY(first.key != second.key);
        QVERIFY(first.nonce != second.nonce);

        VaultHello::Record stored = first;
        // fresh() gives only key and nonce their values here; the envelope is added later, and any
        // bytes do for testing the store.
        stored.envelope = "{\"format\":\"kovra-encrypted-1\"}";
        QVERIFY(VaultHello::write(u"vault-a"_s, stored));
        const VaultHello::Record back = VaultHello::read(u"vault-a"_s);
        QCOMPARE(back.key, stored.key);
        QCOMPARE(back.nonce, stored.nonce);
        QCOMPARE(back.envelope, stored.envelope);
        // An empty key is how read() says that there is no record. Writing vault-a must not make
        // one appear for vault-b.
        QVERIFY(VaultHello::read(u"vault-b"_s).key.isEmpty());

        VaultHello::forget(u"vault-a"_s);
        QVERIFY(VaultHello::read(u"vault-a"_s).key.isEmpty());
        // Looks at the settings directly, since read() would also give an empty key for an entry
        // that was blanked but not removed.
        QVERIFY(!QSettings().contains(u"vaultHello/vault-a/key"_s));
    }

    // What enabling and unlocking do with the helper's secret, through the real engine.
    void unlockDocumentOpensOnlyForItsVault_data()
    {
        QTest::addColumn<QString>("openAs");
        QTest::addColumn<bool>("alter");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("fits");
        QTest::addRow("same vault") << u"vault-a"_s << false << true << true;
        // Opens but does not fit: the secret is right, so the engine has nothing to object to, and
        // only the id in the document is wrong.
        QTest::addRow("another vault's record") << u"vault-b"_s << false << true << false;
        QTest::addRow("altered envelope") << u"vault-a"_s << true << false << false;
    }

    void unlockDocumentOpensOnlyForItsVault()
    {
        QFETCH(QString, openAs);
        QFETCH(bool, alter);
        QFETCH(bool, opens);
        QFETCH(bool, fits);
        // The engine takes the helper's secret as an ordinary password, in its Base64 text form
        // and without decoding it.
        const QString secret = u"bm8qJXFhbI1jCQCpxxRnNUWvm5UuIJBeEOTpqsXiJJ=="_s;
        QJsonObject sealed;
        QString error;
        QVERIFY2(bridge({{"op"_L1, "native_encrypt"_L1},
                         {"password"_L1, secret},
                         {"document"_L1, VaultHello::unlockDocument(u"vault-a"_s, u"contraseña maestra"_s)}},
                        sealed, error),
                 qPrintable(error));
        QJsonObject envelope = sealed.value("envelope"_L1).toObject();
        QCOMPARE(envelope.value("format"_L1).toString(), u"kovra-encrypted-1"_s);
        // Overwrites the first four characters and keeps the length, so the engine must notice
        // changed content rather than a wrong size.
        if (alter)
            envelope.insert("ciphertext"_L1,
                            QString(envelope.value("ciphertext"_L1).toString()).replace(0, 4, u"AAAA"_s));

        QJsonObject opened;
        QCOMPARE(
            bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, secret}, {"envelope"_L1, envelope}}, opened, error),
            opens);
        // A failed opening must give a reason, and there is no document to look at afterwards.
        if (!opens) {
            QVERIFY(!error.isEmpty());
            return;
        }
        const QJsonObject document = opened.value("document"_L1).toObject();
        QCOMPARE(VaultHello::fits(document, openAs), fits);
        // Holds for the other vault's record too: the password is readable before fits() has been
        // asked, so a caller must ask it before using the password.
        QCOMPARE(document.value("password"_L1).toString(), u"contraseña maestra"_s);
    }

    void documentKindIsChecked_data()
    {
        QTest::addColumn<QJsonObject>("document");
        QTest::addColumn<bool>("fits");
        QTest::addRow("unlock document") << VaultHello::unlockDocument(u"v"_s, u"p"_s) << true;
        // The id matches the one asked for, so it is the model alone that rules this document out.
        QTest::addRow("a vault document")
            << QJsonObject{{"model"_L1, "kovra-vault-1"_L1}, {"vaultId"_L1, "v"_L1}} << false;
        // Here the model is right, but the id is a number, which QJsonValue does not turn into a
        // string, so it cannot equal "v".
        QTest::addRow("id as a number") << QJsonObject{{"model"_L1, "kovra-hello-unlock-1"_L1}, {"vaultId"_L1, 1}}
                                        << false;
        QTest::addRow("empty") << QJsonObject() << false;
    }

    void documentKindIsChecked()
    {
        QFETCH(QJsonObject, document);
        QFETCH(bool, fits);
        QCOMPARE(VaultHello::fits(document, u"v"_s), fits);
    }
};

QTEST_GUILESS_MAIN(TestVaultHello)
#include "tst_vaulthello.moc"
