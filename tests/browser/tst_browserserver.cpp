/*
 * Runs a real browser channel server on its local socket and talks to it through ChannelClient as
 * a browser's helper would, in one process. The hooks installed for each test stand in for the
 * peer check, the Vexo check and the request handler; they record calls and give answers the test
 * sets. Data tables feed one test body row by row, and a connection is then judged by three
 * things: the bytes that came back, what reached the handler, and whether the server let go of the
 * socket. The browser naming tests need no socket and walk invented process tables instead.
 */
#include "browser/vaultbrowser.h"
#include "browser/vaultbrowserpeer.h"
#include "channelclient.h"
#include "platform/localsocket.h"

#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Carries no line feed, so a test decides whether and where the request ends by adding one.
const QByteArray Fill = "{\"op\":\"fill\",\"origin\":\"https://example.com\",\"requestId\":\"r1\"}";

// One reply as it goes over the channel: compact JSON closed by a line feed. QJsonObject keeps its
// keys sorted, so the order in which a test lists the members doesn't matter to a byte comparison.
QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Arguments are pasted in as raw JSON, so callers bring their own quotes: "\"fill\"" gives a
// string and "1" gives a number. That lets a row build members of the wrong type. An extra part
// has to start with its own comma.
QByteArray request(const QByteArray &op, const QByteArray &origin = "\"https://example.com\"",
                   const QByteArray &extra = QByteArray())
{
    return "{\"op\":" + op + ",\"origin\":" + origin + extra + "}";
}

// A fill request of exactly size bytes.
QByteArray padded(qsizetype size)
{
    // This head is 51 bytes and the closing quote and brace take 2, so a size of 65535 is filled
    // with 65482 letters. A size under 53 would ask for a negative count.
    const QByteArray head = "{\"op\":\"fill\",\"origin\":\"https://example.com\",\"pad\":\"";
    return head + QByteArray(size - head.size() - 2, 'a') + "\"}";
}

// Places depth opening marks and depth closing marks in a member next to a valid op and origin. At
// 10000 levels the arrays add 20000 bytes and the objects 60000, so both requests stay under the
// size limit and the expected outcome is a refusal, not an abort.
QByteArray nested(int depth, const QByteArray &open, const QByteArray &close)
{
    return request("\"fill\"", "\"https://example.com\"", ",\"x\":" + open.repeated(depth) + close.repeated(depth));
}

using Chain = QList<VaultBrowserPeer::PeerProcess>;

// These paths are only compared with the image paths in the process tables below; nothing is
// started from them.
const QString Interpreter = u"/opt/zafrela/python/bin/python3"_s;
const QString Shell = u"/usr/bin/dash"_s;

// A process table whose first record is the client of pipe 7.
VaultBrowserPeer::Checker tableChecker(const Chain &chain, const QStringList &browsers)
{
    // Keyed by process id, so two records with the same id would collapse into the later one. The
    // chain must hold at least one record, since its first is taken as the client.
    QHash<unsigned long, VaultBrowserPeer::PeerProcess> table;
    for (const auto &record : chain)
        table.insert(record.processId, record);
    VaultBrowserPeer::Checker checker;
    // The table is captured by value, as the checker outlives this function. An id that isn't in
    // it yields a default PeerProcess, which is how the walk meets a parent that no longer exists.
    checker.inspect = [table](unsigned long pid) { return table.value(pid); };
    const unsigned long client = chain.first().processId;
    // Sets pid even for a pipe other than 7, so a caller must go by the returned bool and not by
    // the id.
    checker.client = [client](long long pipe, unsigned long &pid) {
        pid = client;
        return pipe == 7;
    };
    checker.executables.interpreter = Interpreter;
    checker.executables.shells = {Shell};
    checker.executables.browsers = browsers;
    return checker;
}

} // namespace

// Lets addColumn and QFETCH carry a whole chain as test data. The macro has to stand outside the
// namespace.
Q_DECLARE_METATYPE(Chain)

// The browser channel's server: admission, the wire format, the limits of
// a connection, and what a handler waiting in a nested loop may meet.
class TestBrowserServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so no hook,
    // counter or recorded request carries over. Tests that replace a hook therefore needn't
    // restore it.
    void init()
    {
        server = std::make_unique<VaultBrowser::Server>();
        peerAnswer = true;
        vexoAnswer = false;
        peerCalls = 0;
        requests.clear();
        // Counting the calls lets a test tell a check that said no from one that was not asked at
        // all.
        server->peerCheck = [this](qintptr) {
            ++peerCalls;
            return peerAnswer;
        };
        server->vexoCheck = [this](qintptr) { return vexoAnswer; };
        // Echoes the op back, so a reply can be matched to the request that caused it.
        server->requestHandler = [this](const QJsonObject &request) {
            requests.append(request);
            return QJsonObject{{u"ok"_s, true}, {u"op"_s, request.value(u"op"_s)}};
        };
        QVERIFY(server->listen());
        address = VaultLocalSocket::address(VaultBrowser::ServerName);
    }

    // Harmless when a test has already deleted the server, as resetting an empty pointer does
    // nothing.
    void cleanup() { server.reset(); }

    void wire_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("vexo");
        QTest::addColumn<QString>("outcome");
        const QString handled = u"handled"_s;
        const QString refused = u"refused"_s;
        const QString aborted = u"aborted"_s;
        // The line feed counts towards the limit: 65535 bytes plus one make 65536 and are handled,
        // while one more byte in the next row gets the connection aborted.
        QTest::addRow("65535 bytes and a line feed") << padded(65535) + '\n' << false << handled;
        QTest::addRow("65536 bytes and a line feed") << padded(65536) + '\n' << false << aborted;
        // The request before the line feed is complete and valid, but Fill, the line feed and the
        // padding add up to 65537 bytes. The whole amount received decides, so the handler must
        // not see that request.
        QTest::addRow("65537 bytes with an early line feed")
            << Fill + '\n' + QByteArray(65536 - Fill.size(), 'x') << false << aborted;
        QTest::addRow("bytes after the line feed ignored") << Fill + "\n{\"op\":" << false << handled;
        // One connection serves one request: the handler must run once and a single reply line
        // must come back.
        QTest::addRow("two requests in one write") << Fill + '\n' + Fill + '\n' << false << handled;
        QTest::addRow("empty line") << QByteArray("\n") << false << refused;
        QTest::addRow("not JSON") << QByteArray("hola\n") << false << refused;
        QTest::addRow("JSON array") << "[" + Fill + "]\n" << false << refused;
        QTest::addRow("JSON string") << QByteArray("\"fill\"\n") << false << refused;
        QTest::addRow("missing op") << QByteArray("{\"origin\":\"https://example.com\"}\n") << false << refused;
        QTest::addRow("op in other letter case") << request("\"Fill\"") + '\n' << false << refused;
        QTest::addRow("unknown op") << request("\"delete\"") + '\n' << false << refused;
        QTest::addRow("op a number") << request("1") + '\n' << false << refused;
        QTest::addRow("op an array") << request("[\"fill\"]") + '\n' << false << refused;
        QTest::addRow("origin a number") << request("\"fill\"", "443") + '\n' << false << refused;
        QTest::addRow("origin missing") << QByteArray("{\"op\":\"fill\"}\n") << false << refused;
        QTest::addRow("http origin") << request("\"fill\"", "\"http://example.com\"") + '\n' << false << refused;
        QTest::addRow("user-info origin") << request("\"fill\"", "\"https://ana:x@example.com\"") + '\n'
                                          << false << refused;
        // The bytes FF and FE occur nowhere in UTF-8. The op and origin are fine here, so the
        // refusal has to come from a member the server itself has no other rule for in this table.
        QTest::addRow("not UTF-8 in a member")
            << request("\"password_save\"", "\"https://example.com\"", ",\"username\":\"\xff\xfe\"") + '\n'
            << false << refused;
        QTest::addRow("not UTF-8 in the origin") << request("\"fill\"", "\"https://ex\xe9mple.com\"") + '\n'
                                                 << false << refused;
        // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids because a slash has a
        // one-byte form.
        QTest::addRow("overlong UTF-8") << request("\"fill\"", "\"https://example.com\xc0\xaf\"") + '\n'
                                        << false << refused;
        QTest::addRow("arrays 10000 deep") << nested(10000, "[", "]") + '\n' << false << refused;
        QTest::addRow("objects 10000 deep") << nested(10000, "{\"a\":", "}") + '\n' << false << refused;
        // The explicit length of 17 keeps the zero byte and what follows it; without it the
        // QByteArray would end after the letter a.
        QTest::addRow("NUL byte inside a string")
            << request("\"password_save\"", "\"https://example.com\"", QByteArray(",\"password\":\"a\0b\"", 17)) + '\n'
            << false << refused;
        // Here the wire carries the six characters of the escape and the zero only appears once
        // the JSON is decoded. The op must then be compared at full length, or it would pass for
        // "fill".
        QTest::addRow("escaped NUL in op") << request("\"fill\\u0000\"") + '\n' << false << refused;
        QTest::addRow("escaped NUL in the origin") << request("\"fill\"", "\"https://example.com\\u0000.evil.org\"")
                + '\n' << false << refused;
        // The same escape is let through outside op and origin, so a handler has to be ready for
        // zero characters in the other strings.
        QTest::addRow("escaped NUL in a member is the handler's")
            << request("\"password_save\"", "\"https://example.com\"", ",\"username\":\"a\\u0000b\"") + '\n'
            << false << handled;
        for (const char *op : {"fill", "password_save", "passkey_create", "passkey_get", "passkey_cancel"})
            QTest::addRow("%s", op) << request('"' + QByteArray(op) + '"') + '\n' << false << handled;
        // A Vexo connection may fill, but the same password_save and passkey requests that are
        // handled for a browser are refused for it.
        QTest::addRow("Vexo fill") << Fill + '\n' << true << handled;
        QTest::addRow("Vexo password_save") << request("\"password_save\"") + '\n' << true << refused;
        QTest::addRow("Vexo passkey_get") << request("\"passkey_get\"") + '\n' << true << refused;
        QTest::addRow("Vexo passkey_cancel") << request("\"passkey_cancel\"") + '\n' << true << refused;
    }

    // Tells three endings apart: an abort sends no bytes at all, a refusal sends the fixed refusal
    // line, and a handled request sends the handler's object. The first two must never reach the
    // handler.
    void wire()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, vexo);
        QFETCH(QString, outcome);
        vexoAnswer = vexo;
        ChannelClient client(address);
        QVERIFY(client.connected());
        QVERIFY(client.send(bytes));
        const QByteArray reply = client.reply();
        QVERIFY2(!client.timedOut, "the server keeps the connection open");
        if (outcome == u"aborted"_s) {
            QCOMPARE(reply, QByteArray());
            QVERIFY(requests.isEmpty());
        } else if (outcome == u"refused"_s) {
            QCOMPARE(reply, line(VaultBrowser::refusal()));
            QVERIFY(requests.isEmpty());
        } else {
            QCOMPARE(requests.size(), 1);
            // Only the part before the first line feed is the request, which is what makes the
            // rows with trailing bytes or a second request come out right.
            const QByteArray first = bytes.left(bytes.indexOf('\n'));
            QCOMPARE(requests.first(), QJsonDocument::fromJson(first).object());
            QCOMPARE(reply, line(QJsonObject{{u"ok"_s, true}, {u"op"_s, requests.first().value(u"op"_s)}}));
        }
        // The Vexo check is asked first, and a yes there skips the peer check.
        QCOMPARE(peerCalls, vexo ? 0 : 1);
        // Retried, because the client may see the end of the connection before the server has
        // deleted its socket.
        QTRY_VERIFY(sockets().isEmpty());
    }

    void browserName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addRow("Firefox ESR") << u"/usr/lib/firefox-esr/firefox-esr"_s << u"Firefox"_s;
        QTest::addRow("Firefox") << u"/usr/lib/firefox/firefox"_s << u"Firefox"_s;
        QTest::addRow("Firefox's binary") << u"/opt/firefox/firefox-bin"_s << u"Firefox"_s;
        QTest::addRow("Chromium") << u"/usr/lib/chromium/chromium"_s << u"Chromium"_s;
        QTest::addRow("Chrome") << u"/opt/google/chrome/chrome"_s << u"Chrome"_s;
        QTest::addRow("Edge") << u"/opt/microsoft/msedge/msedge"_s << u"Edge"_s;
        QTest::addRow("Windows Firefox") << u"C:\\Program Files\\Mozilla Firefox\\firefox.exe"_s << u"Firefox"_s;
        QTest::addRow("Windows Chrome") << u"C:/Program Files/Google/Chrome/Application/chrome.exe"_s << u"Chrome"_s;
        QTest::addRow("Windows Edge") << u"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\MSEDGE.EXE"_s
                                      << u"Edge"_s;
        QTest::addRow("another program") << u"/usr/bin/python3"_s << QString();
        // The path ends in a slash, so its file name is empty; the name of the folder must not
        // count.
        QTest::addRow("a folder named like a browser") << u"/usr/lib/chromium/"_s << QString();
        QTest::addRow("empty") << QString() << QString();
    }

    void browserName()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(VaultBrowser::browserName(path), name);
        // An unknown browser gives an empty text and not a prefix with nothing behind it;
        // "Firefox" gives "Solicitado por Firefox".
        QCOMPARE(VaultBrowser::requestedBy(name), name.isEmpty() ? QString() : u"Solicitado por "_s + name);
    }

    void admittedBrowser_data()
    {
        const QString firefox = u"/usr/lib/firefox-esr/firefox-esr"_s;
        const QString chromium = u"/usr/lib/chromium/chromium"_s;
        const QString chrome = u"/opt/google/chrome/chrome"_s;
        const QString edge = u"/opt/microsoft/msedge/msedge"_s;
        // Each process made its first thread one tick after it started.
        const auto process = [](quint32 pid, quint32 parent, const QString &image, quint64 started) {
            return VaultBrowserPeer::PeerProcess{pid, parent, image, started, started + 1};
        };
        QTest::addColumn<Chain>("chain");
        QTest::addColumn<QString>("name");
        QTest::addRow("Firefox, directly")
            << Chain{process(30, 20, Interpreter, 9), process(20, 1, firefox, 5)} << u"Firefox"_s;
        QTest::addRow("Chromium, through a shell")
            << Chain{process(30, 25, Interpreter, 9), process(25, 20, Shell, 8), process(20, 1, chromium, 5)}
            << u"Chromium"_s;
        QTest::addRow("Chrome") << Chain{process(30, 20, Interpreter, 9), process(20, 1, chrome, 5)} << u"Chrome"_s;
        QTest::addRow("Edge, through a shell")
            << Chain{process(30, 25, Interpreter, 9), process(25, 20, Shell, 8), process(20, 1, edge, 5)} << u"Edge"_s;
        // One shell between the browser and the client is accepted, as in the Chromium row, but a
        // second one ends the walk without a name.
        QTest::addRow("two shells") << Chain{process(30, 26, Interpreter, 9), process(26, 25, Shell, 8),
                                             process(25, 20, Shell, 7), process(20, 1, firefox, 5)}
                                    << QString();
        // The file name alone would pass for Chrome, but the full path isn't on the list of
        // accepted browsers.
        QTest::addRow("a browser not accepted here")
            << Chain{process(30, 20, Interpreter, 9), process(20, 1, u"/usr/local/bin/chrome"_s, 5)} << QString();
        QTest::addRow("another client") << Chain{process(30, 20, u"/usr/bin/python3"_s, 9), process(20, 1, firefox, 5)}
                                        << QString();
        // The browser process started at 5 but made its first thread at 10, after the client had
        // started at 9. A process can't start a child before it has a thread, so this can't be the
        // real parent. In the accepted rows that thread dates from 6.
        QTest::addRow("a client older than the browser's run")
            << Chain{process(30, 20, Interpreter, 9), VaultBrowserPeer::PeerProcess{20, 1, chromium, 5, 10}}
            << QString();
        // Process 20 started at 12, later than its supposed child at 9, so the id must have passed
        // to a new process after the real parent ended.
        QTest::addRow("a reused parent id")
            << Chain{process(30, 20, Interpreter, 9), process(20, 1, firefox, 12)} << QString();
    }

    // The browser is named along the walk the peer check makes, and only
    // one that the check accepts.
    void admittedBrowser()
    {
        QFETCH(Chain, chain);
        QFETCH(QString, name);
        const QStringList browsers{u"/usr/lib/firefox-esr/firefox-esr"_s, u"/usr/lib/chromium/chromium"_s,
                                   u"/opt/google/chrome/chrome"_s, u"/opt/microsoft/msedge/msedge"_s};
        const VaultBrowserPeer::Checker checker = tableChecker(chain, browsers);
        QCOMPARE(VaultBrowser::admittedBrowser(checker, 7), name);
        // The name and the peer check must agree on every chain: a name is given exactly when the
        // check accepts the client.
        QCOMPARE(checker.trusted(7), !name.isEmpty());
        // The checker reports no client for pipe 8, so there is no name even when the chain itself
        // is acceptable.
        QCOMPARE(VaultBrowser::admittedBrowser(checker, 8), QString());
    }

    void requestBrowser_data()
    {
        QTest::addColumn<bool>("vexo");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("browser");
        for (const QString &name : {u"Chromium"_s, u"Firefox"_s, u"Chrome"_s, u"Edge"_s})
            QTest::addRow("%s", qPrintable(name)) << false << name << name;
        QTest::addRow("Vexo, whatever else names it") << true << u"Firefox"_s << u"Vexo"_s;
        QTest::addRow("unknown") << false << QString() << QString();
    }

    // The handler learns which browser its connection came from, and still
    // does after a request of another connection ran in its nested loop.
    void requestBrowser()
    {
        QFETCH(bool, vexo);
        QFETCH(QString, named);
        QFETCH(QString, browser);
        vexoAnswer = vexo;
        // Captured by reference, so the handler can change the answer for the second connection
        // while the first is still being served.
        server->peerBrowser = [&named](qintptr) { return named; };
        QStringList seen;
        std::unique_ptr<ChannelClient> inner;
        server->requestHandler = [&](const QJsonObject &incoming) {
            seen << server->requestBrowser();
            // Only the outer request carries this id, which keeps the inner one from opening a
            // further connection and recursing.
            if (incoming.value(u"requestId"_s) == u"outer"_s) {
                vexoAnswer = false;
                named = u"Edge"_s;
                inner = std::make_unique<ChannelClient>(address);
                inner->send(request("\"fill\"") + '\n');
                // Waiting here runs the event loop inside the outer handler, and the inner request
                // is served during that wait.
                inner->reply();
                seen << server->requestBrowser();
            }
            return QJsonObject{{u"ok"_s, true}};
        };
        ChannelClient outer(address);
        QVERIFY(outer.send(request("\"fill\"", "\"https://example.com\"", ",\"requestId\":\"outer\"") + '\n'));
        QCOMPARE(outer.reply(), QByteArray("{\"ok\":true}\n"));
        // The order is outer, inner, outer again. In the Vexo row that is Vexo, Edge, Vexo: a
        // single field overwritten by the inner request would leave Edge in the last place.
        QCOMPARE(seen, (QStringList{browser, u"Edge"_s, browser}));
        // Outside a handler there is no current connection and so no browser.
        QCOMPARE(server->requestBrowser(), QString());
    }

    void handlerGetsTheRawRequest()
    {
        // The capitals in the host, the default port, the path and the query must all arrive as
        // sent, along with the unknown member. The server checks the origin but doesn't rewrite
        // it, so that is left to the handler.
        const QByteArray bytes = request("\"password_save\"", "\"https://EXAMPLE.com:443/login?x=1\"",
                                         ",\"username\":\"ana\",\"password\":\"p\",\"more\":{\"n\":1}");
        ChannelClient client(address);
        QVERIFY(client.send(bytes + '\n'));
        client.reply();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first(), QJsonDocument::fromJson(bytes).object());
    }

    void noHandlerRefuses()
    {
        server->requestHandler = nullptr;
        ChannelClient client(address);
        QVERIFY(client.send(Fill + '\n'));
        QCOMPARE(client.reply(), line(VaultBrowser::refusal()));
    }

    void admission_data()
    {
        QTest::addColumn<bool>("hasPeerCheck");
        QTest::addColumn<bool>("peer");
        QTest::addColumn<bool>("vexo");
        QTest::addColumn<bool>("admitted");
        QTest::addRow("trusted peer") << true << true << false << true;
        QTest::addRow("refused peer") << true << false << false << false;
        // A server without a peer check admits nobody but Vexo; a missing hook counts as a no.
        QTest::addRow("no peer check") << false << true << false << false;
        QTest::addRow("Vexo, whatever the peer check says") << true << false << true << true;
        QTest::addRow("Vexo without a peer check") << false << false << true << true;
    }

    void admission()
    {
        QFETCH(bool, hasPeerCheck);
        QFETCH(bool, peer);
        QFETCH(bool, vexo);
        QFETCH(bool, admitted);
        peerAnswer = peer;
        vexoAnswer = vexo;
        if (!hasPeerCheck)
            server->peerCheck = nullptr;
        ChannelClient client(address);
        QVERIFY(client.connected());
        // A refused connection is closed before it sends anything.
        if (!admitted)
            QTRY_VERIFY(client.closedByServer());
        // The result isn't checked, since in the refused rows the connection is already closed and
        // the send may fail.
        client.send(Fill + '\n');
        const QByteArray reply = client.reply();
        QVERIFY(!client.timedOut);
        QCOMPARE(reply.isEmpty(), !admitted);
        QCOMPARE(requests.size(), admitted ? 1 : 0);
        QCOMPARE(peerCalls, hasPeerCheck && !vexo ? 1 : 0);
        QTRY_VERIFY(sockets().isEmpty());
    }

    // Clients that trickle one byte a second hold a buffer each, are all
    // dropped at their limit, and never keep another request waiting.
    void slowClients()
    {
        // Set before the clients connect, so that it applies to each of their connections.
        server->connectionMs = 3000;
        std::vector<std::unique_ptr<ChannelClient>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<ChannelClient>(address));
            QVERIFY(clients.back()->connected());
        }
        QTRY_COMPARE(sockets().size(), 200);
        // The cap on Qt's read buffer bounds what 200 idle connections can make the server hold.
        for (QLocalSocket *socket : sockets())
            QCOMPARE(socket->readBufferSize(), VaultBrowser::MaxRequest + 1);

        QTimer trickle;
        int sent = 0;
        connect(&trickle, &QTimer::timeout, this, [&] {
            // Fill has no line feed, so even when the index wraps round the slow clients never
            // complete a request.
            const char byte = Fill.at(sent++ % Fill.size());
            for (auto &client : clients)
                client->send(QByteArray(1, byte));
        });
        trickle.start(1000);
        QTest::qWait(1500);
        ChannelClient quick(address);
        QVERIFY(quick.send(Fill + '\n'));
        // Sent at about 1500 ms, when the slow connections are all still open, so the answer shows
        // that they don't block it.
        QCOMPARE(quick.reply(2500), line(QJsonObject{{u"ok"_s, true}, {u"op"_s, u"fill"_s}}));

        for (auto &client : clients) {
            // The bytes that keep arriving don't extend the time limit: each slow client is closed
            // without a reply.
            QVERIFY(client->reply(5000).isEmpty());
            QVERIFY(!client->timedOut);
        }
        trickle.stop();
        QVERIFY(sent >= 2);
        QCOMPARE(requests.size(), 1);
        QTRY_VERIFY(sockets().isEmpty());
    }

    void clientLeavesMidRequest()
    {
        {
            ChannelClient client(address);
            QVERIFY(client.send(Fill.left(20)));
            // Without this wait the client could leave before the server had accepted it, and the
            // empty list below would prove nothing.
            QTRY_COMPARE(sockets().size(), 1);
        }
        QTRY_VERIFY(sockets().isEmpty());
        QVERIFY(requests.isEmpty());
    }

    void clientNeverReads()
    {
        ChannelClient client(address);
        QVERIFY(client.send(Fill + '\n'));
        QTRY_COMPARE(requests.size(), 1);
        // The socket has to go before the client reads anything, so the server can't be waiting
        // for its reply to be fetched.
        QTRY_VERIFY(sockets().isEmpty());
        // The reply was written and the connection closed all the same.
        QCOMPARE(client.reply(), line(QJsonObject{{u"ok"_s, true}, {u"op"_s, u"fill"_s}}));
    }

    void handlerOutlivesItsConnection_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addRow("channel closed") << u"close"_s;
        QTest::addRow("connection limit reached") << u"limit"_s;
        QTest::addRow("server deleted") << u"delete"_s;
    }

    // The handler waits in a nested loop (a dialog, an engine run); what
    // happens to the connection meanwhile drops the reply, nothing else.
    void handlerOutlivesItsConnection()
    {
        QFETCH(QString, how);
        server->connectionMs = 300;
        // All captures are used before exec(): in the "delete" row the server that was given this
        // handler is gone once the loop returns.
        server->requestHandler = [this, how](const QJsonObject &) {
            QEventLoop loop;
            if (how == u"close"_s)
                QTimer::singleShot(50, &loop, [this] { server->close(); });
            if (how == u"delete"_s)
                QTimer::singleShot(50, &loop, [this] { server.reset(); });
            // The loop must outlast the event under test: 100 ms covers the close or deletion at
            // 50, and 600 ms covers the connection limit of 300.
            QTimer::singleShot(how == u"limit"_s ? 600 : 100, &loop, &QEventLoop::quit);
            loop.exec();
            return QJsonObject{{u"ok"_s, true}, {u"password"_s, u"secreto"_s}};
        };
        ChannelClient client(address);
        QVERIFY(client.send(Fill + '\n'));
        // The handler still returns its object, but no part of it may reach the client.
        QCOMPARE(client.reply(), QByteArray());
        QVERIFY(!client.timedOut);
        if (server)
            QTRY_VERIFY(sockets().isEmpty());
    }

    // While one handler waits, the server goes on serving other connections
    // (a cancel reaches the request whose dialog is open).
    void servesWhileAHandlerWaits()
    {
        bool cancelled = false;
        server->requestHandler = [&cancelled](const QJsonObject &request) {
            if (request.value(u"op"_s).toString() == u"passkey_cancel"_s) {
                cancelled = true;
                return QJsonObject{{u"ok"_s, true}};
            }
            QEventLoop loop;
            QTimer poll;
            connect(&poll, &QTimer::timeout, &loop, [&] {
                if (cancelled)
                    loop.quit();
            });
            poll.start(5);
            // A fallback, so that a cancel that never gets through ends in the error "no" and a
            // failed comparison instead of a hang.
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            loop.exec();
            return QJsonObject{{u"ok"_s, false}, {u"error"_s, cancelled ? u"cancelada"_s : u"no"_s}};
        };
        std::unique_ptr<ChannelClient> cancel;
        // Fires while the test waits for the first reply below, by which time the passkey_get
        // handler is expected to be in its own loop.
        QTimer::singleShot(50, this, [&] {
            cancel = std::make_unique<ChannelClient>(address);
            cancel->send(request("\"passkey_cancel\"") + '\n');
        });
        ChannelClient waiting(address);
        QVERIFY(waiting.send(request("\"passkey_get\"") + '\n'));
        QCOMPARE(waiting.reply(), QByteArray("{\"error\":\"cancelada\",\"ok\":false}\n"));
        QVERIFY(cancel);
        QCOMPARE(cancel->reply(), QByteArray("{\"ok\":true}\n"));
    }

    void listening()
    {
        QVERIFY(server->localServer.isListening());
        // Already listening: the channel is open.
        QVERIFY(server->listen());

        ChannelClient open(address);
        QVERIFY(open.send(Fill.left(10)));
        // Makes sure that close() meets an accepted connection in the middle of a request.
        QTRY_COMPARE(sockets().size(), 1);
        server->close();
        QVERIFY(!server->localServer.isListening());
        QVERIFY(open.reply().isEmpty());
        QVERIFY(!open.timedOut);
        QTRY_VERIFY(sockets().isEmpty());
        QVERIFY(!ChannelClient(address).connected());

        // Closing isn't final: the same object can listen again at the same address with its hooks
        // still in place.
        QVERIFY(server->listen());
        ChannelClient again(address);
        QVERIFY(again.send(Fill + '\n'));
        QVERIFY(!again.reply().isEmpty());
    }

    void liveServerNeverTakenOver()
    {
        // Frees the address, so that another server can take it.
        server.reset();
        QLocalServer other;
        QVERIFY(other.listen(address));
        VaultBrowser::Server second;
        QVERIFY(!second.listen());
        QVERIFY(!second.localServer.isListening());
        QLocalSocket probe;
        // Shows that the failed listen() left the other server's socket in place and reachable.
        probe.connectToServer(address);
        QVERIFY(probe.waitForConnected(1000));
        QTRY_VERIFY(other.hasPendingConnections());
    }

    void staleSocketReplaced()
    {
        server.reset();
        // What a crashed run leaves behind: the file with nobody listening.
        const QByteArray path = QFile::encodeName(address);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        // The extra byte copies the terminating zero, so the path must be shorter than sun_path.
        std::memcpy(where.sun_path, path.constData(), size_t(path.size()) + 1);
        // Binding creates the file, and closing the descriptor doesn't remove it, which leaves the
        // stale state that listen() has to clear.
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof(where)), 0);
        QCOMPARE(::listen(fd, 1), 0);
        ::close(fd);
        QVERIFY(QFile::exists(address));

        VaultBrowser::Server fresh;
        QVERIFY(fresh.listen());
        fresh.peerCheck = [](qintptr) { return true; };
        fresh.vexoCheck = nullptr;
        ChannelClient client(address);
        QVERIFY(client.send(Fill + '\n'));
        // With no handler set, a refusal line is the sign of success: a connection that wasn't
        // admitted would have been closed without any bytes.
        QCOMPARE(client.reply(), line(VaultBrowser::refusal()));
    }

private:
    // QLocalServer makes each accepted socket its child, so this lists the connections the server
    // still holds. It gives an empty list once a test has deleted the server.
    QList<QLocalSocket *> sockets() const
    {
        return server ? server->localServer.findChildren<QLocalSocket *>() : QList<QLocalSocket *>();
    }

    // Null after a test has reset it, so code that runs after such a test step must check it
    // first.
    std::unique_ptr<VaultBrowser::Server> server;
    // Kept apart from the server, so tests can still reach the address after deleting it.
    QString address;
    bool peerAnswer = true;
    bool vexoAnswer = false;
    int peerCalls = 0;
    QList<QJsonObject> requests;
};

// Provides the application object the sockets and timers need for their event loop, without
// requiring a display.
QTEST_GUILESS_MAIN(TestBrowserServer)
#include "tst_browserserver.moc"
