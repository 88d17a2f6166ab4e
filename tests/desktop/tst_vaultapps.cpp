/*
 * Checks the runner that sends a request to the application helper and judges its reply, and the
 * choice of credentials for a program. FakeHelper turns a few lines of Python into a script whose
 * path goes into the limits, so each test decides what the helper prints or how long it hangs. The
 * runner may be stopped by its time limit or by a callback that it asks now and then, and each way
 * of failing has its own message to compare. The choice of credentials needs no process at all.
 */
#include "desktop/vaultapps.h"
#include "support/fakeengine.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// The application-fill runner against fake helpers, and which credentials
// are offered for an application.
class TestVaultApps : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Declared after m_dir because members are initialised in this order and the folder's path is
    // needed here.
    TestSupport::FakeHelper helper{m_dir.path()};

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void fillSendsTheUnchangedTarget_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addRow("short password") << u"s3cr3t"_s;
        // Past the size the process pipe copies at once: the request is
        // still held by the pipe when the runner wipes its own copy.
        QTest::addRow("request of several pages") << QString(12000, u'p');
    }

    void fillSendsTheUnchangedTarget()
    {
        QFETCH(QString, password);
        // Has the form of a capture reply, "ok" included, because a fill hands the captured target
        // back as it came.
        const QJsonObject target{
            {"ok"_L1, true}, {"path"_L1, "/usr/bin/app"_L1}, {"title"_L1, "App"_L1}, {"window"_L1, 4194311}};
        QJsonObject reply;
        QString error;
        QVERIFY(VaultApps::request({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, password}}, reply,
                                   error, {}, {helper.write("print('{\"ok\": true}')")}));
        // QJsonObject keeps its keys sorted, so the text is predictable: op, password, target, and
        // inside it ok, path, title, window. The passwords used need no JSON escaping and can be
        // pasted in as they are.
        QCOMPARE(helper.sentRequest(),
                 "{\"op\":\"fill\",\"password\":\"" + password.toUtf8()
                     + "\",\"target\":{\"ok\":true,\"path\":\"/usr/bin/app\",\"title\":\"App\","
                       "\"window\":4194311}}");
    }

    void repliesAreUnderstood_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addRow("capture") << QByteArray("print('{\"ok\": true, \"path\": \"/a\", \"title\": \"t\"}')") << true
                                 << QString();
        QTest::addRow("helper's error") << QByteArray("print('{\"ok\": false, \"error\": \"Sin ventana.\"}')") << false
                                        << u"Sin ventana."_s;
        QTest::addRow("no ok") << QByteArray("print('{}')") << false << u"Asistente cancelado."_s;
        // "[1]" does parse, but as an array; only an object counts as a reply.
        QTest::addRow("not JSON") << QByteArray("print('[1]')") << false << u"Asistente cancelado."_s;
        // The reply is well formed and says ok, so its size of about two million characters is the
        // only reason to refuse it.
        QTest::addRow("reply past the cap") << QByteArray("print('{\"ok\": true, \"pad\": \"' + 'x' * 2000000 + '\"}')")
                                            << false << u"Asistente cancelado."_s;
    }

    void repliesAreUnderstood()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QJsonObject reply;
        QString message;
        QCOMPARE(VaultApps::request({{"op"_L1, "capture"_L1}}, reply, message, {}, {helper.write(body)}), ok);
        // On success the message must have stayed empty.
        QCOMPARE(message, error);
        if (ok)
            QCOMPARE(reply.value("path"_L1).toString(), u"/a"_s);
    }

    void stoppedByTheLimitOrTheCancellation_data()
    {
        QTest::addColumn<int>("runMs");
        // -1 means that nobody cancels, so the run limit has to end the helper.
        QTest::addColumn<int>("cancelAfterMs");
        QTest::addRow("past the limit") << 300 << -1;
        QTest::addRow("cancelled while running") << 15000 << 200;
    }

    void stoppedByTheLimitOrTheCancellation()
    {
        QFETCH(int, runMs);
        QFETCH(int, cancelAfterMs);
        // Sleeps far longer than either row allows, so the end can only come from the runner.
        VaultApps::Limits limits{helper.write("time.sleep(60)")};
        limits.runMs = runMs;
        bool cancel = false;
        if (cancelAfterMs >= 0)
            QTimer::singleShot(cancelAfterMs, [&] { cancel = true; });
        QElapsedTimer clock;
        clock.start();
        QJsonObject reply;
        QString error;
        QVERIFY(!VaultApps::request(
            {{"op"_L1, "capture"_L1}}, reply, error, [&] { return cancel; }, limits));
        QCOMPARE(error, u"Asistente cancelado o tiempo agotado."_s);
        // Below the 15000 ms limit of the cancelled row, so that row passes only if the
        // cancellation stopped it, not the limit.
        QVERIFY(clock.elapsed() < 10000);
    }

    // A helper that answers although the fill was called off meanwhile is
    // not believed (the test is asked once more after the reply).
    void cancelledAfterTheReplyFails()
    {
        VaultApps::Limits limits{helper.write("print('{\"ok\": true, \"path\": \"/a\", \"title\": \"t\"}')")};
        // The helper answers long before a minute is over, so no regular poll comes first and only
        // the question after the reply can stop the request. The callback says cancelled from the
        // start.
        limits.pollMs = 60000;
        QJsonObject reply;
        QString error;
        QVERIFY(!VaultApps::request(
            {{"op"_L1, "capture"_L1}}, reply, error, [] { return true; }, limits));
        QCOMPARE(error, u"Asistente cancelado."_s);
    }

    void missingHelperDoesNotStart()
    {
        QJsonObject reply;
        QString error;
        // The path is inside the existing folder, but nothing was ever written there.
        QVERIFY(!VaultApps::request({{"op"_L1, "capture"_L1}}, reply, error, {}, {m_dir.filePath(u"none.py"_s)}));
        QCOMPARE(error, u"No se pudo iniciar el asistente de aplicaciones."_s);
    }

    void candidatesFitTheApplication_data()
    {
        QTest::addColumn<QString>("path");
        // Positions in the entries array, not in the list of candidates.
        QTest::addColumn<QList<qsizetype>>("offered");
        QTest::addRow("bound program, other case") << u"/OPT/Tools/App"_s << QList<qsizetype>{0, 1};
        QTest::addRow("bound program") << u"/opt/tools/app"_s << QList<qsizetype>{0, 1};
        QTest::addRow("another program") << u"/usr/bin/other"_s << QList<qsizetype>{1};
    }

    // Entry 0 is bound to "/opt/Tools/App" and fits that path in any case, so it drops out only
    // for "/usr/bin/other". Entry 1 has no path and fits every program. Entry 2 has an empty
    // password and entry 3 is a passkey, so neither is offered in any row.
    void candidatesFitTheApplication()
    {
        QFETCH(QString, path);
        QFETCH(QList<qsizetype>, offered);
        const QJsonArray entries{
            QJsonObject{{"title"_L1, "App"_L1},
                        {"username"_L1, "ana"_L1},
                        {"password"_L1, "a"_L1},
                        {"appPath"_L1, "/opt/Tools/App"_L1}},
            QJsonObject{{"title"_L1, "Libre"_L1}, {"password"_L1, "b"_L1}},
            QJsonObject{{"title"_L1, "Sin contraseña"_L1}, {"password"_L1, ""_L1}},
            QJsonObject{{"title"_L1, "Llave"_L1}, {"credentialType"_L1, "passkey"_L1}, {"password"_L1, "c"_L1}},
        };
        const QList<VaultApps::Candidate> found = VaultApps::candidates(entries, path);
        QList<qsizetype> indices;
        for (const VaultApps::Candidate &candidate : found)
            indices.append(candidate.index);
        QCOMPARE(indices, offered);
        // The label is title, separator and user name. Without a user name the separator stays.
        // Entry 1 is the last candidate in each row, so last() is always this one.
        QCOMPARE(found.last().label, u"Libre · "_s);
        if (found.size() == 2)
            QCOMPARE(found.first().label, u"App · ana"_s);
    }
};

QTEST_GUILESS_MAIN(TestVaultApps)
#include "tst_vaultapps.moc"
