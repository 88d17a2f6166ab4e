/*
 * Drives enabling and unlocking with a Python script in place of the helper, and checks what the
 * script is sent, which record is stored and what the user is told. Script and test talk through
 * files in one temporary directory: the script appends its request to one and reads its delay from
 * another. The vault handed to VaultHello is a set of callbacks over the fixture's fields, so a
 * test locks the vault by changing those fields. initTestCase writes the script once; init then
 * resets files, settings and fields before each data row, so rows do not depend on each other.
 */
#include "desktop/vaulthello.h"
#include "platform/platformtexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// Enabling and unlocking with a fake helper that keeps the promise of the
// real one (the same secret for the same key and nonce) and the real engine.
class TestHelloCommands : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_helper;
    QString m_password;
    // Stands for the lock state's age: lock() moves it on, and a value that changed while the
    // helper ran tells VaultHello that its answer came too late.
    quint64 m_generation = 0;
    // Counts calls of the unlock callback, so a test can tell "refused before unlocking" from
    // "unlocked with a wrong password".
    int m_unlocks = 0;
    VaultHello::Limits m_limits;
    VaultHello::Presence m_present;

    // The callbacks capture this and read the fields when called, not when the vault is built.
    // That is what lets a timer change the password or the generation while enable or unlock is
    // still waiting. The last callback accepts whatever password it gets, so checking the result
    // is left to the test.
    VaultHello::Vault vault(const QString &id)
    {
        return {id, [this] { return m_password; }, [this] { return m_generation; },
                [this](const QString &password, QString &) {
                    ++m_unlocks;
                    m_password = password;
                    return true;
                }};
    }

    // Gives the requests in the order the helper got them, one JSON object per line. init removes
    // the file, so a helper that never ran shows as an empty list rather than as an error.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> sent;
        QFile file(m_dir.filePath(u"requests"_s));
        if (file.open(QIODevice::ReadOnly)) {
            while (!file.atEnd())
                sent.append(QJsonDocument::fromJson(file.readLine()).object());
        }
        return sent;
    }

    // Does both things a lock does to the callbacks: the generation moves on and the password is
    // gone. Tests that need only one of them change the field themselves.
    void lock()
    {
        ++m_generation;
        m_password.clear();
    }

    // Takes seconds as text, because the script passes the file's content to Python's float(). The
    // file has to exist before the helper runs, which init sees to.
    void setDelay(const QByteArray &seconds)
    {
        QFile file(m_dir.filePath(u"delay"_s));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(seconds);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(m_dir.isValid());
        m_helper = m_dir.filePath(u"helper.py"_s);
        QFile file(m_helper);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The secret is a SHA-256 over key and nonce, so "create" and a later "sign" with the same
        // pair give the same answer, and another pair gives another. The request is logged before
        // the sleep, so it is on disk even when the answer is later dropped.
        file.write("import base64, hashlib, json, os, sys, time\n"
                   "here = os.path.dirname(sys.argv[0])\n"
                   "request = json.loads(sys.stdin.read())\n"
                   "open(os.path.join(here, 'requests'), 'a').write(json.dumps(request) + '\\n')\n"
                   "time.sleep(float(open(os.path.join(here, 'delay')).read() or 0))\n"
                   "secret = hashlib.sha256((request['key'] + request['nonce']).encode()).digest()\n"
                   "print(json.dumps({'ok': True, 'key': base64.b64encode(secret).decode()}))\n");
        m_limits.script = m_helper;
        // Reads m_present at each call, so a test can change what the system seems to have after
        // the limits were set up here.
        m_limits.present = [this] { return m_present; };
    }

    void init()
    {
        // The records live in QSettings, so without this a record enabled by one row would still
        // be there for the next. It relies on the names set in initTestCase.
        QSettings().clear();
        QFile::remove(m_dir.filePath(u"requests"_s));
        setDelay("0");
        m_password = u"contraseña maestra larga"_s;
        m_generation = 0;
        m_unlocks = 0;
        m_present = {true, true, true};
    }

    void offeredOnlyWhereItCanWork_data()
    {
        QTest::addColumn<bool>("secretService");
        QTest::addColumn<bool>("polkit");
        QTest::addColumn<bool>("action");
        QTest::addColumn<QString>("error"); // empty: offered

        const QString lacks = u"El desbloqueo rápido no está disponible en este equipo: "_s;
        QTest::addRow("all there") << true << true << true << QString();
        QTest::addRow("no Secret Service")
            << false << true << true << lacks + u"falta el llavero del escritorio (Secret Service)."_s;
        // Without polkit the action cannot be there either, so the message names only polkit. The
        // row "nothing" follows the same rule: all three are absent, but two are named.
        QTest::addRow("no polkit") << true << false << false
                                   << lacks + u"falta la autorización del sistema (polkit)."_s;
        QTest::addRow("our action not installed")
            << true << true << false << lacks + u"falta la acción de Zafrela instalada en polkit."_s;
        QTest::addRow("no Secret Service, no action") << false << true << false
                                                      << lacks
                + u"faltan el llavero del escritorio (Secret Service) y la acción de Zafrela instalada en polkit."_s;
        QTest::addRow("nothing") << false << false << false
                                 << lacks
                + u"faltan el llavero del escritorio (Secret Service) y la autorización del sistema (polkit)."_s;
    }

    // "Activar ..." runs the helper only where a quick unlock can later be
    // confirmed; otherwise it says in one sentence what is missing.
    void offeredOnlyWhereItCanWork()
    {
        QFETCH(bool, secretService);
        QFETCH(bool, polkit);
        QFETCH(bool, action);
        QFETCH(QString, error);
        m_present = {secretService, polkit, action};
        QString message;
        // An empty expected error stands for success throughout: enable returns true, the message
        // stays empty, one request is sent and a record is stored. With an error all four turn
        // round.
        QCOMPARE(VaultHello::enable(vault(u"vault-a"_s), message, m_limits), error.isEmpty());
        QCOMPARE(message, error);
        QCOMPARE(requests().size(), error.isEmpty() ? 1 : 0);
        QCOMPARE(VaultHello::read(u"vault-a"_s).key.isEmpty(), !error.isEmpty());
    }

    void enabledTwiceUnlocksWithTheSecondKey()
    {
        QString error;
        QVERIFY2(VaultHello::enable(vault(u"vault-a"_s), error, m_limits), qPrintable(error));
        QVERIFY2(VaultHello::enable(vault(u"vault-a"_s), error, m_limits), qPrintable(error));
        const QList<QJsonObject> sent = requests();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).value("op"_L1).toString(), u"create"_s);
        // Each enabling makes a new key. The stored record must belong to the second request,
        // since the envelope was sealed with the secret of that key and nonce.
        QVERIFY(sent.at(0).value("key"_L1) != sent.at(1).value("key"_L1));
        QCOMPARE(VaultHello::read(u"vault-a"_s).key, sent.at(1).value("key"_L1).toString());

        lock();
        // The password was cleared by lock(), so it can only come back out of the envelope, opened
        // with the secret that "sign" returns.
        QVERIFY2(VaultHello::unlock(vault(u"vault-a"_s), error, m_limits), qPrintable(error));
        QCOMPARE(m_password, u"contraseña maestra larga"_s);
        QCOMPARE(requests().last().value("op"_L1).toString(), u"sign"_s);
        QCOMPARE(requests().last().value("key"_L1), sent.at(1).value("key"_L1));
        QCOMPARE(requests().last().value("nonce"_L1), sent.at(1).value("nonce"_L1));
    }

    void unlockedAlreadyDoesNothing()
    {
        QString error;
        // No record exists here, yet unlock succeeds: an open vault is answered before the record
        // or the helper is looked at.
        QVERIFY(VaultHello::unlock(vault(u"vault-a"_s), error, m_limits));
        QVERIFY(requests().isEmpty());
        QCOMPARE(m_unlocks, 0);
    }

    void unlockRefusesWhatDoesNotFit_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("error");
        QTest::addRow("no record") << u"none"_s << QString::fromUtf8(VaultTexts::texts().helloNotEnabled);
        QTest::addRow("another vault's record") << u"copied"_s << QString::fromUtf8(VaultTexts::texts().helloInvalid);
        // The empty error means that the text comes from the engine; the test then asks only that
        // there is one.
        QTest::addRow("altered envelope") << u"altered"_s << QString();
    }

    void unlockRefusesWhatDoesNotFit()
    {
        QFETCH(QString, damage);
        QFETCH(QString, error);
        QString message;
        if (damage != "none"_L1) {
            QVERIFY(VaultHello::enable(vault(u"vault-a"_s), message, m_limits));
            VaultHello::Record record = VaultHello::read(u"vault-a"_s);
            if (damage == "altered"_L1) {
                QJsonObject envelope = QJsonDocument::fromJson(record.envelope).object();
                QString ciphertext = envelope.value("ciphertext"_L1).toString();
                // Picks a letter that surely differs from the one there: an A becomes B, anything
                // else becomes A. The length stays the same, so only the content is wrong.
                ciphertext[5] = ciphertext.at(5) == u'A' ? u'B' : u'A';
                envelope.insert("ciphertext"_L1, ciphertext);
                record.envelope = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
                QVERIFY(VaultHello::write(u"vault-a"_s, record));
            } else {
                // Key, nonce and envelope are all intact, so the helper gives the right secret.
                // Only the vault id inside the sealed document can show that the record is not
                // vault-b's.
                QVERIFY(VaultHello::write(u"vault-b"_s, record));
            }
        }
        lock();
        const QString id = damage == "copied"_L1 ? u"vault-b"_s : u"vault-a"_s;
        QVERIFY(!VaultHello::unlock(vault(id), message, m_limits));
        if (error.isEmpty())
            QVERIFY(!message.isEmpty()); // the engine's own message
        else
            QCOMPARE(message, error);
        QVERIFY(m_password.isEmpty());
        QCOMPARE(m_unlocks, 0);
    }

    void lockWhileTheHelperRunsDropsItsAnswer_data()
    {
        QTest::addColumn<bool>("enabling");
        QTest::addColumn<QString>("error");
        QTest::addRow("while enabling") << true << u"La zafrela se bloqueó durante la verificación."_s;
        QTest::addRow("while unlocking") << false << u"La sesión se bloqueó durante la verificación."_s;
    }

    void lockWhileTheHelperRunsDropsItsAnswer()
    {
        QFETCH(bool, enabling);
        QFETCH(QString, error);
        QString message;
        // A first enabling without delay leaves a record: the one to unlock with, or the one that
        // a dropped second enabling must not replace.
        QVERIFY(VaultHello::enable(vault(u"vault-a"_s), message, m_limits));
        const VaultHello::Record before = VaultHello::read(u"vault-a"_s);
        if (!enabling) {
            lock();
            // Locked already: a lock during "sign" moves only the generation on.
            QTimer::singleShot(150, this, [this] { ++m_generation; });
        } else {
            // The timer can fire only while enable itself runs an event loop waiting for the
            // helper. The lock comes at about 150 ms and the answer after 600 ms at the earliest,
            // so the lock falls in between.
            QTimer::singleShot(150, this, [this] { lock(); });
        }
        setDelay("0.6");
        QVERIFY(!(enabling ? VaultHello::enable(vault(u"vault-a"_s), message, m_limits)
                           : VaultHello::unlock(vault(u"vault-a"_s), message, m_limits)));
        QCOMPARE(message, error);
        // A dropped answer leaves the old record in place, so quick unlock keeps working with the
        // earlier key.
        QCOMPARE(VaultHello::read(u"vault-a"_s).key, before.key);
        QCOMPARE(m_unlocks, 0);
    }

    void enablingWhileLockedAsksForThePassword()
    {
        lock();
        QString error;
        QVERIFY(!VaultHello::enable(vault(u"vault-a"_s), error, m_limits));
        QCOMPARE(error, u"Desbloquea primero con la contraseña maestra."_s);
        QVERIFY(requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestHelloCommands)
#include "tst_hellocommands.moc"
