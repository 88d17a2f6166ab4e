/*
 * Runs the sync client against the real relay program, started as a Node process for each test
 * that needs one. WorkerRelay launches it, reads one JSON line with its address and pairing code,
 * and offers plain GET and PUT requests that bypass the client. The protocol test compares what
 * the Side clients report with what the relay holds, and the converge test hands the relay to the
 * shared convergeThrough() scenario once per seed. The certificates are made once, before the
 * first relay starts.
 */
#include "sync/syncfixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

// The relay Worker itself, in Cloudflare's runtime, over HTTPS on a
// loopback port with a certificate of the test authority.
class WorkerRelay
{
public:
    // A constructor cannot fail a test, so each early return leaves started empty. Callers check
    // running() before anything else.
    explicit WorkerRelay(const QString &certificates)
    {
        const QString node = QStandardPaths::findExecutable(u"node"_s);
        if (node.isEmpty())
            return;
        const QString relay = TestSupport::sourceDir() + u"/relay"_s;
        process.setWorkingDirectory(relay);
        // Errors of the relay go straight to the test's own output; standard output stays readable
        // for the start line.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 leaves the choice of port open, so parallel runs do not collide; the real address
        // comes back in the start line.
        process.start(node,
                      {relay + u"/bin/serve-test.mjs"_s, u"--port"_s, u"0"_s, u"--cert"_s,
                       certificates + u"/localhost.pem"_s, u"--key"_s, certificates + u"/localhost.key"_s});
        // Ends early when the process exits or could not start, instead of waiting the full
        // minute. In that case the line read next does not parse and started stays empty.
        if (!QTest::qWaitFor([this] { return process.canReadLine() || process.state() == QProcess::NotRunning; },
                             60000))
            return;
        started = QJsonDocument::fromJson(process.readLine()).object();
    }
    // Asks politely first, kills after ten seconds, and waits again so that the process is
    // collected before the next relay starts.
    ~WorkerRelay()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }

    bool running() const { return process.state() == QProcess::Running && !server().isEmpty(); }
    QString server() const { return started.value("server"_L1).toString(); }
    QString code() const { return started.value("code"_L1).toString(); }

    // GET, or PUT with a body; false when it failed.
    bool call(const QByteArray &verb, QJsonObject &answer, int &status, const QJsonObject &body = {})
    {
        // A status such as 409 counts as an error for QNetworkReply, so the result is false, but
        // status and answer are filled all the same. Without any HTTP response status is 0.
        QNetworkRequest request(QUrl(server() + u"/v1/vault"_s));
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
        request.setRawHeader("Authorization", "Bearer " + code().toUtf8());
        QNetworkReply *reply = verb == "GET" ? network.get(request)
                                             : network.put(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        // The request runs asynchronously; the local loop makes the call look blocking while the
        // event loop keeps serving the network and the relay process.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer = QJsonDocument::fromJson(reply->readAll()).object();
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }

    // An empty object if the request failed, since the result of call() is dropped.
    QJsonObject state()
    {
        QJsonObject answer;
        int status = 0;
        call("GET", answer, status);
        return answer;
    }

    // A third device stores the same document again: the version moves on.
    void bump()
    {
        // Names the current version as the base, because the relay refuses a stale one. From
        // version 1 this leads to version 2 with the same document.
        const QJsonObject now = state();
        QJsonObject answer;
        int status = 0;
        call("PUT", answer, status,
             {{"base"_L1, now.value("version"_L1).toInteger()}, {"document"_L1, now.value("document"_L1).toObject()}});
    }

private:
    QProcess process;
    // The parsed start line, empty unless the relay came up.
    QJsonObject started;
    QNetworkAccessManager network;
};

} // namespace

class TestWorkerRelay : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests and kept until the end, since each relay is given its certificate and
    // key from here.
    QTemporaryDir certificates;

private Q_SLOTS:
    void initTestCase()
    {
        // Qt builds the standard settings and data paths from these two names, so they are set
        // before any client exists.
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(makeCertificates(certificates.path()));
    }

    // What the client relies on: an empty pairing answers, a stale base gets
    // 409 and stores nothing, an unknown code gets 401.
    void protocol()
    {
        WorkerRelay relay(certificates.path());
        QVERIFY(relay.running());
        QJsonObject answer;
        int status = 0;
        QVERIFY(relay.call("GET", answer, status));
        // The full comparison also shows that no document member is sent before something was
        // stored.
        QCOMPARE(answer, (QJsonObject{{"version"_L1, 0}}));

        Side pc;
        QVERIFY(pc.seal({record(VaultDocument::newId(), u"Correo"_s)}));
        pc.connect(relay.server(), relay.code());
        QVERIFY(pc.cycle());
        QCOMPARE(pc.lastStatus(), u"Móvil y ordenador sincronizados · versión 1"_s);
        QCOMPARE(relay.state().value("document"_L1).toObject(), pc.content());

        // The client's upload above moved the relay to version 1, so base 0 is now stale. The
        // version check below shows that the refused write left no trace.
        QVERIFY(!relay.call("PUT", answer, status, {{"base"_L1, 0}, {"document"_L1, QJsonObject{}}}));
        QCOMPARE(status, 409);
        QCOMPARE(relay.state().value("version"_L1).toInt(), 1);

        Side stranger;
        QVERIFY(stranger.seal({}));
        stranger.connect(relay.server(), Token);
        // cycle() still returns true for a code the relay does not know; the failure appears in
        // the status text, of which the fixed beginning is compared.
        QVERIFY(stranger.cycle());
        QVERIFY(stranger.lastStatus().startsWith(u"Sincronización pendiente: "_s));
    }

    void converge_data()
    {
        QTest::addColumn<quint32>("seed");
        for (const quint32 seed : {5u, 61u, 137u})
            QTest::addRow("seed %u", seed) << seed;
    }

    void converge()
    {
        QFETCH(quint32, seed);
        // Each seed gets its own relay, which starts without a document.
        WorkerRelay relay(certificates.path());
        QVERIFY(relay.running());
        // The scenario reaches the relay through these two callbacks: one moves its version on
        // from outside, the other reads what it currently stores.
        convergeThrough(
            seed, relay.server(), relay.code(), [&] { relay.bump(); },
            [&] { return relay.state().value("document"_L1).toObject(); });
    }
};

QTEST_GUILESS_MAIN(TestWorkerRelay)
#include "tst_workerrelay.moc"
