/*
 * Sends one request per data row over a local socket to the editor's browser channel, closes the
 * client end at a chosen moment, and checks what the server side does next. A wrapper around the
 * server's request handler counts the calls in progress, and each socket's destroyed signal reads
 * that count, so a socket deleted too early is caught. A modal hook answers the dialogs and, like
 * the engine hook, can close the client from inside the nested event loops. Each row ends with a
 * second client that must still get a reply.
 */
#include "support/editorfixture.h"

#include "browser/vaultbrowser.h"
#include "channelclient.h"
#include "countedengine.h"
#include "passkeyoptions.h"
#include "platform/localsocket.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QLocalSocket>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

const QString Site = u"https://example.com"_s;
const QString RequestId = u"5f0c8a2e-3b1d-4c6e-9a7f-0123456789ab"_s;

// Every op carries the same origin and request id; "fill" and "passkey_cancel" need nothing more
// and pass through the branches unchanged.
QJsonObject request(const QString &op)
{
    QJsonObject request{{u"op"_s, op}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}};
    if (op == u"password_save"_s) {
        request.insert(u"username"_s, u"bea"_s);
        request.insert(u"password"_s, u"nueva"_s);
    } else if (op == u"passkey_create"_s) {
        request.insert(u"options"_s, PasskeyOptions::creation());
    } else if (op == u"passkey_get"_s) {
        request.insert(u"options"_s, PasskeyOptions::signIn());
    }
    return request;
}

// Compact JSON holds no raw line breaks, so the trailing newline can mark the end of the message.
QByteArray wire(const QJsonObject &request)
{
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

// Confirms a request dialog as the user would: the master password where
// it is asked for, then the accepting button.
void confirm(QDialog *dialog)
{
    if (auto *verification = dialog->findChild<QLineEdit *>(u"vaultPasskeyVerification"_s))
        verification->setText(Password);
    auto *box = dialog->findChild<QDialogButtonBox *>();
    const auto buttons = box ? box->buttons() : QList<QAbstractButton *>();
    // Without a button box the list is empty and the dialog stays open. The return stops after the
    // first accepting button, since the click may already have closed the dialog.
    for (QAbstractButton *button : buttons)
        if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            button->click();
            return;
        }
}

} // namespace

// A browser host that hangs up while its request is handled: the request
// runs on as the user answers it and its reply is dropped; the connection
// is deleted only after the handler, whose dialogs and engine runs are
// nested loops inside that connection's own signal, has returned.
class TestBrowserHangup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QCOMPARE(TestSupport::visibleTopLevels(), 0); }
    void hangUp_data();
    void hangUp();
};

void TestBrowserHangup::hangUp_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("moment");
    QTest::addColumn<int>("run"); // the engine run the peer hangs up in
    QTest::addColumn<int>("added"); // records a handled request adds

    const QString with = u"with the request"_s;
    const QString during = u"during the dialog"_s;
    const QString after = u"right after the dialog"_s;
    const QString engine = u"during an engine run"_s;
    // Four ops at three moments give twelve rows. Their run of 0 means that no engine run triggers
    // the hang-up.
    for (const QString &op : {u"fill"_s, u"password_save"_s, u"passkey_create"_s, u"passkey_get"_s}) {
        const int added = op == u"password_save"_s || op == u"passkey_create"_s ? 1 : 0;
        for (const QString &moment : {with, during, after})
            QTest::addRow("%s, %s", qPrintable(op), qPrintable(moment)) << op << moment << 0 << added;
    }
    // The run number is the position of the engine run within the request: for passkey_create, 1
    // is the validation, 2 the creation and 3 the seal. Even a hang-up in the first run expects
    // the record to be added.
    QTest::addRow("password_save, during the seal") << u"password_save"_s << engine << 1 << 1;
    QTest::addRow("passkey_create, during the validation") << u"passkey_create"_s << engine << 1 << 1;
    QTest::addRow("passkey_create, during the creation") << u"passkey_create"_s << engine << 2 << 1;
    QTest::addRow("passkey_create, during the seal") << u"passkey_create"_s << engine << 3 << 1;
    QTest::addRow("passkey_get, during the validation") << u"passkey_get"_s << engine << 1 << 0;
    QTest::addRow("passkey_get, during the sign-in") << u"passkey_get"_s << engine << 2 << 0;
    QTest::addRow("passkey_cancel, with the request") << u"passkey_cancel"_s << with << 0 << 0;
}

void TestBrowserHangup::hangUp()
{
    QFETCH(QString, op);
    QFETCH(QString, moment);
    QFETCH(int, run);
    QFETCH(int, added);

    // Declared before the editor: its sockets go before these do.
    int handling = 0;
    int handled = 0;
    int shown = 0;
    bool deletedWhileHandled = false;
    const QString address = VaultLocalSocket::address(VaultBrowser::ServerName);
    std::unique_ptr<ChannelClient> client;

    VaultEditor editor;
    editor.setProperty("managedVault", true);
    const QJsonArray before{record(u"Correo"_s, u"ana"_s, Site, u"uno"_s),
                            PasskeyOptions::made(PasskeyOptions::OtherUserId)};
    QVERIFY(open(editor, before));
    VaultBrowser::Server *server = editor.browserChannel();
    QVERIFY(server);
    client = std::make_unique<ChannelClient>(address);
    server->peerCheck = [](qintptr) { return true; };
    server->vexoCheck = [](qintptr) { return false; };
    const auto sockets = [server] { return server->localServer.findChildren<QLocalSocket *>(); };
    // Copied before the member is replaced and captured by value below, so the wrapper calls the
    // original handler and not itself.
    const auto handler = server->requestHandler;
    server->requestHandler = [&, handler](const QJsonObject &request) {
        // Connected before the handler runs, so a deletion inside any of its nested loops finds
        // handling above zero.
        for (QLocalSocket *socket : sockets())
            connect(socket, &QObject::destroyed, this, [&] { deletedWhileHandled |= handling > 0; });
        ++handling;
        ++handled;
        const QJsonObject reply = handler(request);
        --handling;
        return reply;
    };
    // Until the server has seen the peer go.
    const auto hangUp = [&] {
        client->close();
        const auto unconnected = [&sockets] {
            const auto open = sockets();
            return std::all_of(open.cbegin(), open.cend(),
                               [](QLocalSocket *socket) { return socket->state() == QLocalSocket::UnconnectedState; });
        };
        // Spins the event loop so that the server can notice the disconnect. An empty socket list
        // also passes, as all_of is true for it.
        QTRY_VERIFY(unconnected());
    };
    CountedEngine counted(run > 0 ? run : 1000);
    if (run > 0)
        counted.during(run, &editor, hangUp);

    const auto stop = TestSupport::onEveryModal([&](QWidget *modal, int) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog)
            return;
        ++shown;
        // Waits for the server to see the disconnect before the dialog is answered, whereas the
        // later close returns at once and leaves the handler to go on.
        if (moment == u"during the dialog"_s)
            hangUp();
        confirm(dialog);
        if (moment == u"right after the dialog"_s)
            client->close();
    });
    QVERIFY(client->connected());
    QVERIFY(client->send(wire(request(op))));
    if (moment == u"with the request"_s)
        client->close();

    // Requiring handled above zero keeps this from passing before the request has arrived, when
    // there may be no socket yet.
    QTRY_VERIFY_WITH_TIMEOUT(handled > 0 && handling == 0 && sockets().isEmpty(), 30000);
    stop();
    QVERIFY(!deletedWhileHandled);
    QCOMPARE(shown, op == u"passkey_cancel"_s ? 0 : 1);
    // The hang-up undoes nothing: password_save goes from 2 records to 3, while fill stays at 2.
    QCOMPARE(editor.records().size(), before.size() + added);

    // The channel goes on serving.
    ChannelClient next(address);
    QVERIFY(
        next.send(wire(QJsonObject{{u"op"_s, u"passkey_cancel"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}})));
    QCOMPARE(next.reply(), QByteArray("{\"ok\":true}\n"));
}

QTEST_MAIN(TestBrowserHangup)
#include "tst_browserhangup.moc"
