/*
 * Sends browser requests to a VaultEditor and checks the replies, the request dialogs, the records
 * and the sealed content that result. Requests go in two ways: straight into the editor's browser
 * methods, or as bytes from a ChannelClient through the local socket. A fill or save does not
 * return while its dialog is open, so the tests put what should happen meanwhile in the act hook
 * of RequestDialogs and look at the reply afterwards. The tests that go through the socket set
 * "managedVault" before they open the vault, as that is what makes the channel listen, and replace
 * the server's peer checks before a client connects.
 */
#include "support/browserrequests.h"
#include "support/editorfixture.h"

#include "browser/vaultbrowser.h"
#include "channelclient.h"
#include "passkeyoptions.h"
#include "platform/localsocket.h"
#include "storage/vaultfile.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace EditorFixture;
using namespace BrowserRequests;

namespace {

// The editor's answers word for word. Replies are compared as whole objects, so a changed text in
// the editor fails here. Fill and save have separate cancel texts, which tells the two apart in a
// mixed test.
const QString Pending = u"Ya hay una solicitud pendiente."_s;
const QString FillCancelled = u"Solicitud cancelada o zafrela bloqueada."_s;
const QString SaveCancelled = u"Guardado cancelado o zafrela bloqueada."_s;
const QString Invalid = u"Credencial no válida."_s;
// Appears twice in channelTaken: at the end of the status line, and as the warning of the connect
// command.
const QString ChannelFailed = u"Otra zafrela ya está conectada al navegador, o no se pudo abrir el canal local."_s;

// The origin goes in as given, not normalised, because cancel() depends on the exact spelling. An
// empty id is still sent, as an empty string.
QJsonObject fillRequest(const QString &origin, const QString &id = RequestId)
{
    return QJsonObject{{u"op"_s, u"fill"_s}, {u"origin"_s, origin}, {u"requestId"_s, id}};
}

// Checks nothing itself, so that saveValidation can build requests the editor has to refuse.
QJsonObject saveRequest(const QString &origin, const QString &username, const QString &password,
                        const QString &id = RequestId)
{
    return QJsonObject{{u"op"_s, u"password_save"_s},
                       {u"origin"_s, origin},
                       {u"username"_s, username},
                       {u"password"_s, password},
                       {u"requestId"_s, id}};
}

// The refusal of a locked vault, marked for the browser's unlock button.
QJsonObject lockedReply(const QString &error)
{
    // Built on the plain refusal, so the two differ in this key alone. As whole objects are
    // compared, a "locked" that is missing, or one too many, fails the test.
    QJsonObject reply = failed(error);
    reply.insert(u"locked"_s, true);
    return reply;
}

// Has no request id, unlike a fill or a save: the channel answers it before the prompt shows, as
// unlockPrompt() checks.
QJsonObject unlockRequest(const QString &origin = Site)
{
    return QJsonObject{{u"op"_s, u"unlock_prompt"_s}, {u"origin"_s, origin}};
}

// The texts come in the order in which the button box lists its buttons; a dialog without a box
// gives an empty list.
QStringList buttonTexts(QDialog *dialog)
{
    QStringList texts;
    if (auto *box = dialog->findChild<QDialogButtonBox *>()) {
        const auto buttons = box->buttons();
        for (QAbstractButton *button : buttons)
            texts << button->text();
    }
    return texts;
}

// Clicks the dialog's accepting button, as the user would.
void accept(QDialog *dialog)
{
    // Found by role and not by text, since the accepting button reads "Guardar", "Actualizar" or a
    // standard OK depending on the dialog. Without a button box the list is empty, nothing is
    // clicked and the dialog stays open.
    auto *box = dialog->findChild<QDialogButtonBox *>();
    const auto buttons = box ? box->buttons() : QList<QAbstractButton *>();
    for (QAbstractButton *button : buttons)
        if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            button->click();
            // The click can close the dialog, so the loop must not touch the other buttons after
            // it.
            return;
        }
}

// Answers every fill and save dialog (accepting by default) and keeps the
// credentials each one offered.
struct RequestDialogs : Answerer
{
    // "Credencial" is the label of the fill dialog's combo box, whose entries the tests read back
    // from offered. Tests that need more than a plain accept replace act.
    RequestDialogs()
        : Answerer(u"Credencial"_s, [](QDialog *dialog) { accept(dialog); })
    {
    }
};

// Has a url, a user name and a password like an ordinary record. A fill or a save that overlooked
// credentialType would therefore pick it up, and the tests would see the extra offer or the
// changed password.
QJsonObject passkeyRecord(const QString &url, const QString &username)
{
    return QJsonObject{{u"credentialType"_s, u"passkey"_s},
                       {u"url"_s, url},
                       {u"username"_s, username},
                       {u"password"_s, u"nunca"_s},
                       {u"passkey"_s, QJsonObject{{u"rpId"_s, u"example.com"_s}}}};
}

} // namespace

// The editor's side of the browser channel with the real engine: its
// commands, the dispatch and its request dialogs, fill and save.
class TestBrowserEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The tests that write vault files or wait at a gate file need this directory; without it the
    // whole run stops here.
    void initTestCase() { QVERIFY(scratch.isValid()); }
    // Runs after each data row too, so a dialog or window left showing fails the row that left it
    // and not a later one.
    void cleanup() { QCOMPARE(TestSupport::visibleTopLevels(), 0); }

    void channelCommands();
    void resumeIntegration_data();
    void resumeIntegration();
    void channelTaken();

    void pendingRequests_data();
    void pendingRequests();
    void cancel_data();
    void cancel();
    void disconnectDropsReply();
    void lockDropsConnections();
    void lockedChannel();
    void disconnectHolds();
    void unlockPrompt();

    void fillOffers_data();
    void fillOffers();
    void fillDialog();
    void fillAfterDialog_data();
    void fillAfterDialog();
    void fillRefusals();
    void dialogExpires();

    void saveValidation_data();
    void saveValidation();
    void saveUpdateOrNew_data();
    void saveUpdateOrNew();
    void saveLockDuringDialog();
    void saveSealFails();
    void saveCancelDuringSeal();
    void saveLimit();

    void throughSocket();
    void requester_data();
    void requester();

private:
    // One directory for the whole run, shared by the tests, so the file names used in it must
    // differ between tests.
    QTemporaryDir scratch;
};

void TestBrowserEditor::channelCommands()
{
    VaultEditor editor;
    Dialogs dialogs;
    // On a locked editor the command just reports. No server object exists yet, so
    // browserChannel() is null here and must be checked before use.
    command(editor, u"Conectar navegador"_s)->click();
    QCOMPARE(dialogs.messages, QStringList{u"Desbloquea primero la zafrela."_s});
    QVERIFY(!editor.browserChannel());

    QVERIFY(open(editor, {}));
    QVERIFY(!editor.browserChannel()); // an editor the window does not manage waits for the command
    const QString opened
        = u"Canal local activado. En Vexo instalado, usa Rellenar desde Zafrela. Chrome, Edge y Firefox usan sus "
          u"extensiones."_s;
    // The second click meets a channel that already listens. It must report success again and not
    // mistake its own socket for that of another instance.
    for (int round = 0; round < 2; ++round) {
        command(editor, u"Conectar navegador"_s)->click();
        QVERIFY(editor.browserChannel() && editor.browserChannel()->localServer.isListening());
    }
    QCOMPARE(dialogs.messages, (QStringList{u"Desbloquea primero la zafrela."_s, opened, opened}));

    // Taken before the disconnect to compare afterwards: disconnecting closes the listener but
    // keeps the Server object, so a pointer to it stays good. The message count stays at three
    // because the command shows no message.
    VaultBrowser::Server *server = editor.browserChannel();
    command(editor, u"Desconectar navegador"_s)->click();
    QVERIFY(!server->localServer.isListening());
    QCOMPARE(dialogs.messages.size(), 3);
    QCOMPARE(editor.browserChannel(), server);
}

// The first column alone decides whether the channel listens; the second picks the road into the
// unlocked state and must make no difference.
void TestBrowserEditor::resumeIntegration_data()
{
    QTest::addColumn<bool>("managed");
    QTest::addColumn<bool>("created");
    QTest::addRow("managed, unlocked") << true << false;
    QTest::addRow("managed, created") << true << true;
    QTest::addRow("not managed, unlocked") << false << false;
    QTest::addRow("not managed, created") << false << true;
}

// The channel opens after every road into the unlocked state of an editor
// that the window manages, and stays open through a lock to say so.
void TestBrowserEditor::resumeIntegration()
{
    QFETCH(bool, managed);
    QFETCH(bool, created);
    VaultEditor editor;
    // Must come before the vault is opened or created, as the channel is expected right after that
    // step.
    if (managed)
        editor.setProperty("managedVault", true);
    if (created) {
        // This editor holds no vault yet, so the prompt creates one; the password is supplied
        // twice for it.
        Dialogs dialogs({Password, Password});
        editor.promptUnlock();
        QVERIFY(editor.isUnlocked());
    } else {
        QVERIFY(open(editor, {}));
    }
    // A null channel counts as not listening, so the same comparison serves the editors that are
    // not managed, where no server may exist.
    QCOMPARE(editor.browserChannel() && editor.browserChannel()->localServer.isListening(), managed);

    editor.lock();
    // For a managed editor the lock leaves the listener open. For the other kind, neither the lock
    // nor the unlock that follows may open one.
    QCOMPARE(editor.browserChannel() && editor.browserChannel()->localServer.isListening(), managed);
    QString error;
    QVERIFY(editor.unlock(Password, error));
    QCOMPARE(editor.browserChannel() && editor.browserChannel()->localServer.isListening(), managed);
}

// Another live instance holds the name: the status line says so, the
// command warns, and nothing is taken over.
void TestBrowserEditor::channelTaken()
{
    // Takes the channel's name before the editor opens its vault, so the editor's own attempt to
    // listen is the one that fails.
    QLocalServer other;
    QVERIFY(VaultLocalSocket::listen(other, VaultBrowser::ServerName));
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QVERIFY(open(editor, {}));
    QString status;
    // The status label is found by how its text begins. If no label matches, status stays empty
    // and the comparison fails.
    const auto labels = editor.findChildren<QLabel *>();
    for (QLabel *label : labels)
        if (label->text().startsWith(u"Zafrela "_s))
            status = label->text();
    QCOMPARE(status, u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad · "_s + ChannelFailed);

    Dialogs dialogs;
    command(editor, u"Conectar navegador"_s)->click();
    QCOMPARE(dialogs.messages, QStringList{ChannelFailed});
    // The failed attempts, one at opening and one by command, must not have closed or replaced the
    // first listener.
    QVERIFY(other.isListening());
}

void TestBrowserEditor::pendingRequests_data()
{
    QTest::addColumn<QJsonObject>("first");
    QTest::addColumn<QJsonObject>("second");
    // These carry no options. The refusal for a pending request is expected all the same, so that
    // check has to come before the options are looked at.
    const QJsonObject passkeyGet{{u"op"_s, u"passkey_get"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}};
    const QJsonObject passkeyCreate{{u"op"_s, u"passkey_create"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}};
    // The second fill or save has an id of its own, while the passkey rows repeat the first
    // request's id. Both are refused, so the rule does not depend on the ids.
    const QString other = u"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s;
    QTest::addRow("fill during fill") << fillRequest(Site) << fillRequest(Site, other);
    QTest::addRow("save during fill") << fillRequest(Site) << saveRequest(Site, u"ana"_s, u"x"_s, other);
    QTest::addRow("passkey get during fill") << fillRequest(Site) << passkeyGet;
    QTest::addRow("passkey create during save") << saveRequest(Site, u"ana"_s, u"x"_s) << passkeyCreate;
    QTest::addRow("fill during save") << saveRequest(Site, u"ana"_s, u"x"_s) << fillRequest(Site, other);
}

// While one fill or save waits for the user, every other interactive request
// is refused at once and leaves the first one as it was.
void TestBrowserEditor::pendingRequests()
{
    QFETCH(QJsonObject, first);
    QFETCH(QJsonObject, second);
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    RequestDialogs dialogs;
    QJsonObject during;
    // Runs inside the first browserInteraction call. The second call is nested in it and has to
    // return at once, because the first dialog cannot be answered until it does.
    dialogs.act = [&](QDialog *dialog) {
        during = editor.browserInteraction(second);
        dialog->reject();
    };
    const QJsonObject reply = editor.browserInteraction(first);
    QCOMPARE(during, failed(Pending));
    // One title means the refused request opened no dialog. The single record shows that neither
    // the rejected save nor the refused one added anything.
    QCOMPARE(dialogs.titles.size(), 1);
    QCOMPARE(reply.value(u"ok"_s), QJsonValue(false));
    QCOMPARE(editor.records().size(), 1);
}

// A fill is recorded under the origin as sent, a save under the normalised one. With a request for
// Site + "/login", a cancel for that same string closes the fill but not the save, and a cancel
// for Site closes the save but not the fill. A well-formed cancel that hits nothing is still
// answered with Ok.
void TestBrowserEditor::cancel_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QJsonObject>("cancel");
    QTest::addColumn<QJsonObject>("cancelReply");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QJsonObject>("reply");

    const QJsonObject filled{{u"ok"_s, true}, {u"username"_s, u"ana"_s}, {u"password"_s, u"uno"_s}};
    const QJsonObject fill = fillRequest(Site + u"/login"_s);
    QTest::addRow("fill, same id and origin")
        << fill << cancelRequest(Site + u"/login"_s) << Ok << true << failed(FillCancelled);
    QTest::addRow("fill, the normalised origin") << fill << cancelRequest(Site) << Ok << false << filled;
    QTest::addRow("fill, another origin") << fill << cancelRequest(u"https://other.example"_s) << Ok << false << filled;
    QTest::addRow("fill, another id") << fill
                                      << cancelRequest(Site + u"/login"_s, u"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s)
                                      << Ok << false << filled;
    // A fill runs without an id, but a cancel cannot reach it, not even one with an equally empty
    // id.
    QTest::addRow("fill without id: out of reach")
        << fillRequest(Site + u"/login"_s, QString()) << cancelRequest(Site + u"/login"_s, QString()) << Ok << false
        << filled;
    // The fill waits under another id. Finding nothing under the cancel's id must not be taken as
    // a match with its empty origin.
    QTest::addRow("empty origin, nothing recorded under the id")
        << fillRequest(Site, u"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s) << cancelRequest(QString()) << Ok << false
        << filled;
    // A cancel takes the id in lower case alone, whereas a save accepts the upper-case form in
    // braces, as saveValidation shows.
    QTest::addRow("malformed id") << fill << cancelRequest(Site + u"/login"_s, RequestId.toUpper())
                                  << failed(u"Solicitud inválida."_s) << false << filled;
    QTest::addRow("save, normalised origin") << saveRequest(Site + u"/login"_s, u"ana"_s, u"dos"_s)
                                             << cancelRequest(Site) << Ok << true << failed(SaveCancelled);
    // The cancel misses, so the save goes on and changes the password of the stored "ana" record.
    QTest::addRow("save, the raw origin") << saveRequest(Site + u"/login"_s, u"ana"_s, u"dos"_s)
                                          << cancelRequest(Site + u"/login"_s) << Ok << false << Ok;
}

// "passkey_cancel" reaches a fill or save whose dialog is open only with the
// id and the origin recorded for it.
void TestBrowserEditor::cancel()
{
    QFETCH(QJsonObject, request);
    QFETCH(QJsonObject, cancel);
    QFETCH(QJsonObject, cancelReply);
    QFETCH(bool, closes);
    QFETCH(QJsonObject, reply);

    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    RequestDialogs dialogs;
    QJsonObject answered;
    bool closed = false;
    // The cancel is sent while the request waits. Visibility is read straight after it, so a
    // cancel that hits has to close the dialog before it returns.
    dialogs.act = [&](QDialog *dialog) {
        answered = editor.browserInteraction(cancel);
        closed = !dialog->isVisible();
        // A cancel that missed leaves the dialog open; accepting it lets the outer call finish and
        // shows that the request still works.
        if (!closed)
            accept(dialog);
    };
    QCOMPARE(editor.browserInteraction(request), reply);
    QCOMPARE(answered, cancelReply);
    QCOMPARE(closed, closes);
    // Nothing of the request or the cancel stays behind: the next request
    // with that id runs as new.
    dialogs.act = [](QDialog *dialog) { accept(dialog); };
    QCOMPARE(editor.browserInteraction(fillRequest(Site)).value(u"ok"_s), QJsonValue(true));
}

// Through the socket: a client whose connection the editor dropped while
// the dialog was open never gets the reply, whatever the user answered.
void TestBrowserEditor::disconnectDropsReply()
{
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    // The client is this test process and not a browser, so the peer check is replaced to admit
    // it. Saying that it is not Vexo keeps it from being limited to fills. Both hooks must be in
    // place before the client connects.
    editor.browserChannel()->peerCheck = [](qintptr) { return true; };
    editor.browserChannel()->vexoCheck = [](qintptr) { return false; };

    RequestDialogs dialogs;
    dialogs.act = [&](QDialog *dialog) {
        // The command drops the connection first and the accept comes after it, so the fill ends
        // with a result that has nowhere to go.
        command(editor, u"Desconectar navegador"_s)->click();
        accept(dialog);
    };
    ChannelClient client(VaultLocalSocket::address(VaultBrowser::ServerName));
    QVERIFY(client.connected());
    // The bytes just wait in the socket here. The server reads them, and the dialog opens, while
    // reply() below runs the event loop.
    QVERIFY(client.send(wire(fillRequest(Site))));
    QCOMPARE(client.reply(), QByteArray());
    // An empty reply could also mean that the wait ran out; this tells that the server closed the
    // connection.
    QVERIFY(!client.timedOut);
    QCOMPARE(dialogs.titles.size(), 1);
    QVERIFY(!editor.browserChannel()->localServer.isListening());
    // Disconnecting the browser does not lock the vault.
    QVERIFY(editor.isUnlocked());
}

// A lock aborts the connection whose dialog it closes; the channel then
// answers that the vault is locked.
void TestBrowserEditor::lockDropsConnections()
{
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    editor.browserChannel()->peerCheck = [](qintptr) { return true; };
    editor.browserChannel()->vexoCheck = [](qintptr) { return false; };

    RequestDialogs dialogs;
    // Does not answer the dialog: the lock itself has to close it, or the request would hang on.
    dialogs.act = [&](QDialog *) { editor.lock(); };
    ChannelClient client(VaultLocalSocket::address(VaultBrowser::ServerName));
    // Also fails when the connection could not be made, so there is no separate check for that.
    QVERIFY(client.send(wire(fillRequest(Site))));
    QCOMPARE(client.reply(), QByteArray());
    QVERIFY(!client.timedOut);
    QVERIFY(!editor.isUnlocked());
    // A new connection after the lock. It is answered, so the lock dropped the waiting client but
    // not the listener, unlike the disconnect command.
    ChannelClient late(VaultLocalSocket::address(VaultBrowser::ServerName));
    QVERIFY(late.send(wire(fillRequest(Site))));
    QCOMPARE(replyOf(late.reply()), lockedReply(u"Zafrela bloqueada."_s));
}

// A vault the window opens, still locked, is on the channel at once: each
// request is told the vault is locked, with the texts of each request.
void TestBrowserEditor::lockedChannel()
{
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QString error;
    // Restores a sealed vault without unlocking it; for a managed editor that alone has to open
    // the channel.
    QVERIFY(editor.restore(
        container(seal({record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}), u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s),
        error));
    QVERIFY(editor.browserChannel() && editor.browserChannel()->localServer.isListening());
    editor.browserChannel()->peerCheck = [](qintptr) { return true; };
    editor.browserChannel()->vexoCheck = [](qintptr) { return false; };
    const QJsonObject passkeyGet{{u"op"_s, u"passkey_get"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}};
    // Each request has its own wording for a locked vault. The passkey request has no options and
    // still gets the locked reply, so the lock is checked before the options.
    const QList<std::pair<QJsonObject, QJsonObject>> cases{
        {fillRequest(Site), lockedReply(u"Zafrela bloqueada."_s)},
        {saveRequest(Site, u"ana"_s, u"dos"_s), lockedReply(u"Desbloquea la zafrela."_s)},
        {passkeyGet, lockedReply(u"Desbloquea la zafrela para utilizar una clave de acceso."_s)},
    };
    RequestDialogs dialogs;
    for (const auto &[request, expected] : cases) {
        // A fresh connection for each request, because reply() returns once the server has closed
        // the one it answered.
        ChannelClient client(VaultLocalSocket::address(VaultBrowser::ServerName));
        QVERIFY(client.send(wire(request)));
        QCOMPARE(replyOf(client.reply()), expected);
    }
    // A request to a locked vault opens neither a request dialog nor the unlock prompt; the prompt
    // has to be asked for with "unlock_prompt".
    QCOMPARE(dialogs.titles, QStringList());
    QVERIFY(!editor.isUnlocked());
}

// "Desconectar navegador" holds through a lock and another container; the
// next unlock opens the channel again.
void TestBrowserEditor::disconnectHolds()
{
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QVERIFY(open(editor, {}));
    command(editor, u"Desconectar navegador"_s)->click();
    editor.lock();
    QString error;
    // For a managed editor a restore opens the channel, as lockedChannel() shows. Here it must
    // not, because the user disconnected it before.
    QVERIFY(editor.restore(container(seal({}), u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s), error));
    QVERIFY(!editor.browserChannel()->localServer.isListening());
    QVERIFY(editor.unlock(Password, error));
    // The unlock ends the effect of the disconnect, so the command holds until then and not for
    // the life of the editor.
    QVERIFY(editor.browserChannel()->localServer.isListening());
}

// "unlock_prompt" through the channel: answered at once, then the unlock
// prompt shows (once, however often it is asked for) and unlocks; a peer
// the check refuses gets nothing and no prompt.
void TestBrowserEditor::unlockPrompt()
{
    VaultEditor editor;
    editor.setProperty("managedVault", true);
    QVERIFY(open(editor, {}));
    editor.lock();
    bool admit = false;
    // Captured by reference, so that one server first turns the peer away and later, once admit is
    // set, lets it in.
    editor.browserChannel()->peerCheck = [&admit](qintptr) { return admit; };
    editor.browserChannel()->vexoCheck = [](qintptr) { return false; };
    const QString address = VaultLocalSocket::address(VaultBrowser::ServerName);

    // Holds one password, enough for one prompt. The labels it collects show how many prompts came
    // up.
    Dialogs prompts({Password});
    ChannelClient stranger(address);
    QVERIFY(stranger.send(wire(unlockRequest())));
    QCOMPARE(stranger.reply(), QByteArray());
    // The server closes a refused peer's connection without a byte, so the peer does not even
    // learn whether the vault is locked.
    QVERIFY(!stranger.timedOut);
    QVERIFY(prompts.labels.isEmpty());

    admit = true;
    // The "locked" key says that the vault was still locked when the answer went out; once it is
    // open, the reply is the plain Ok checked further down.
    const QJsonObject asked{{u"ok"_s, true}, {u"locked"_s, true}};
    QJsonObject again;
    // Runs while the prompt is on screen. reply() serves the event loop from inside it, which is
    // how the second client gets its answer before the password is typed.
    prompts.during = [&](QWidget *) {
        // Asked again while the prompt shows: it comes forward, no second one.
        ChannelClient client(address);
        if (client.send(wire(unlockRequest())))
            again = replyOf(client.reply());
        // A prompt comes after the reply and not with it, so a mistaken second one needs this
        // moment to appear and be counted.
        QTest::qWait(20);
    };
    ChannelClient client(address);
    QVERIFY(client.send(wire(unlockRequest())));
    QCOMPARE(replyOf(client.reply()), asked);
    // Has to wait, because the client may have its answer before the prompt has been shown and
    // filled in.
    QTRY_VERIFY(editor.isUnlocked());
    QCOMPARE(again, asked);
    QCOMPARE(prompts.labels, QStringList{u"Contraseña maestra"_s});
    // Clears the hook, so that the steps below run without it.
    prompts.during = nullptr;

    // Unlocked, there is nothing to bring forward.
    ChannelClient unlocked(address);
    QVERIFY(unlocked.send(wire(unlockRequest())));
    QCOMPARE(replyOf(unlocked.reply()), Ok);
    QCOMPARE(prompts.labels.size(), 1);
    // A Vexo connection may only fill.
    editor.browserChannel()->vexoCheck = [](qintptr) { return true; };
    // The vault is open and the peer admitted, so the kind of connection is the sole reason left
    // for this refusal.
    ChannelClient vexo(address);
    QVERIFY(vexo.send(wire(unlockRequest())));
    QCOMPARE(replyOf(vexo.reply()), failed(u"Solicitud de navegador no admitida."_s));
}

// The rows hold just the origin asked for. What should be offered is worked out in the test from
// the same records.
void TestBrowserEditor::fillOffers_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addRow("plain") << Site;
    QTest::addRow("with a path, upper case, explicit port") << u"https://EXAMPLE.com:443/a?b#c"_s;
    QTest::addRow("another port") << u"https://example.com:8443"_s;
    QTest::addRow("subdomain") << u"https://login.example.com"_s;
    QTest::addRow("parent domain") << u"https://com"_s;
    QTest::addRow("IPv6") << u"https://[::1]"_s;
    QTest::addRow("internationalised") << u"https://xn--bcher-kva.de"_s;
    QTest::addRow("http") << u"http://example.com"_s;
}

// What a fill offers, against the site matching itself over every record.
void TestBrowserEditor::fillOffers()
{
    QFETCH(QString, origin);
    // Stored urls that differ from the origins asked for in scheme, port, subdomain, case, path,
    // spelling of an IPv6 address or an internationalised host, with one passkey and one record
    // without a title among them.
    QJsonArray records{
        record(u"Uno"_s, u"ana"_s, u"https://example.com/login?x=1"_s),
        record(u"Dos"_s, u"bea"_s, u"http://example.com"_s),
        record(u"Tres"_s, u"carla"_s, u"https://login.example.com"_s),
        passkeyRecord(Site, u"clave"_s),
        record(u"Cinco"_s, u"dora"_s, u"example.com"_s),
        record(u"Seis"_s, u"eva"_s, u"https://example.com:8443"_s),
        record(u"Siete"_s, u"flor"_s, u"https://[0:0::1]:443"_s),
        record(u"Ocho"_s, u"gema"_s, u"https://bücher.de/"_s),
        record(QString(), u"hugo"_s, u"https://EXAMPLE.COM"_s),
        record(u"Diez"_s, u"ines"_s, u"https://com/"_s),
    };
    QJsonObject second = record(u"Once"_s, u"juan"_s, u"https://elsewhere.example"_s);
    second.insert(u"urls"_s, QJsonArray{u"https://other.example"_s, u"https://example.com/x"_s, 7});
    records.append(second);

    // The expected list comes from VaultBrowser::matches, one record at a time. So the test does
    // not judge the matching rule; it checks that the editor applies it to the whole vault, leaves
    // passkeys out and keeps the stored order.
    QStringList expected;
    for (const QJsonValue &value : std::as_const(records)) {
        const QJsonObject entry = value.toObject();
        if (entry.value(u"credentialType"_s) != QJsonValue(u"passkey"_s) && VaultBrowser::matches(entry, origin))
            expected << entry.value(u"title"_s).toString() + u" · "_s + entry.value(u"username"_s).toString();
    }

    VaultEditor editor;
    QVERIFY(open(editor, records));
    RequestDialogs dialogs;
    dialogs.act = [](QDialog *dialog) { dialog->reject(); };
    for (int round = 0; round < 2; ++round) { // the second from what the first learnt
        const QJsonObject reply = editor.browserFill(origin, RequestId);
        if (expected.isEmpty()) {
            // Without a match the refusal comes at once, with no empty dialog for the user to
            // dismiss.
            QCOMPARE(reply, failed(u"No hay credenciales para este sitio exacto."_s));
            QVERIFY(dialogs.offered.isEmpty());
        } else {
            QCOMPARE(reply, failed(FillCancelled));
            // Each round opens one dialog, so the entry at this round is its offer; the second
            // must equal the first although the editor may by then remember something.
            QCOMPARE(dialogs.offered.value(round), expected);
        }
    }
}

// The dialog itself: plain-text site, labels in stored order, the chosen
// credential as stored, the idle timer paused while it is open.
void TestBrowserEditor::fillDialog()
{
    // Holds tags, an HTML entity and a right-to-left override. The dialog must show these
    // characters as they are, or a site could dress up its own address.
    const QString shown = u"https://Example.com/<b>negrita</b>?q=\u202Eevil&amp;"_s;
    // Has no user name, and its password is a number and not a string, to see what a fill makes of
    // incomplete or odd data.
    QJsonObject withoutUser{{u"title"_s, u"Sin usuario"_s}, {u"url"_s, Site}, {u"password"_s, 42}};
    VaultEditor editor;
    QVERIFY(open(
        editor,
        {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s), record(QString(), u"bea"_s, Site, u"dos"_s), withoutUser}));
    QTimer *idle = timer(editor, u"vaultIdle"_s);
    QVERIFY(idle->isActive());

    RequestDialogs dialogs;
    QString site;
    // These begin with the values that would fail, so a label that is not found, or a hook that
    // does not run, cannot pass for success.
    Qt::TextFormat format = Qt::RichText;
    bool idleDuring = true;
    // Captured by reference, so the second fill below can choose another entry through the same
    // hook. Position 1 is the record of "bea".
    int index = 1;
    dialogs.act = [&](QDialog *dialog) {
        auto *label = qobject_cast<QLabel *>(field(dialog, u"Sitio HTTPS"_s));
        site = label ? label->text() : QString();
        format = label ? label->textFormat() : Qt::RichText;
        idleDuring = idle->isActive();
        qobject_cast<QComboBox *>(field(dialog, u"Credencial"_s))->setCurrentIndex(index);
        QCOMPARE(dialog->findChild<QDialogButtonBox *>()->standardButtons(),
                 QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        accept(dialog);
    };
    // The reply holds the chosen record's user name and password and nothing else of it, not its
    // title or url.
    QCOMPARE(editor.browserFill(shown, RequestId),
             (QJsonObject{{u"ok"_s, true}, {u"username"_s, u"bea"_s}, {u"password"_s, u"dos"_s}}));
    QCOMPARE(dialogs.titles, QStringList{u"Autocompletar en el navegador"_s});
    // A missing title or user name leaves its side of the dot empty: " · bea" and "Sin usuario ·
    // ".
    QCOMPARE(dialogs.offered.value(0), (QStringList{u"Correo · ana"_s, u" · bea"_s, u"Sin usuario · "_s}));
    QCOMPARE(site, shown);
    QCOMPARE(format, Qt::PlainText);
    QVERIFY(!idleDuring);
    // The timer paused for the dialog has to run again afterwards, or the vault would no longer
    // lock itself when idle.
    QVERIFY(idle->isActive());

    // Stored values pass unchanged; a missing one stays out.
    index = 2;
    // Position 2 is the record without a user name, so the reply has no "username" key and keeps
    // 42 as a number. The empty id does not stop the fill.
    QCOMPARE(editor.browserFill(Site, QString()), (QJsonObject{{u"ok"_s, true}, {u"password"_s, 42}}));
}

void TestBrowserEditor::fillAfterDialog_data()
{
    afterDialogRows();
}

// Only what is true after the dialog counts: a lock, even one followed by a
// new unlock, turns an OK into the cancel reply.
void TestBrowserEditor::fillAfterDialog()
{
    QFETCH(During, during);
    QFETCH(bool, unlockedAfter);
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    RequestDialogs dialogs;
    QJsonObject cancelReply;
    // happen() brings about the row's event and gets the accept to use with it. It returns a reply
    // to compare just for the row in which the browser cancels, and an empty object for the
    // others.
    dialogs.act
        = [&](QDialog *dialog) { cancelReply = happen(during, editor, dialog, [](QDialog *shown) { accept(shown); }); };
    QCOMPARE(editor.browserFill(Site, RequestId), failed(FillCancelled));
    QCOMPARE(editor.isUnlocked(), unlockedAfter);
    // The pause must not outlive the dialog when the vault is open, and the timer must not start
    // again when it is locked.
    QCOMPARE(timer(editor, u"vaultIdle"_s)->isActive(), unlockedAfter);
    QCOMPARE(cancelReply, during == During::BrowserCancels ? Ok : QJsonObject());
}

void TestBrowserEditor::fillRefusals()
{
    VaultEditor editor;
    // Asked before a vault is opened, with nobody set up to answer a dialog: the locked reply must
    // come without one.
    QCOMPARE(editor.browserInteraction(fillRequest(Site)), lockedReply(u"Zafrela bloqueada."_s));
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, u"https://example.org"_s, u"uno"_s)}));
    QCOMPARE(editor.browserInteraction(fillRequest(Site)), failed(u"No hay credenciales para este sitio exacto."_s));
    RequestDialogs dialogs;
    dialogs.act = [](QDialog *dialog) { dialog->reject(); };
    // Upper case and a final slash still name the stored site, so this time the dialog opens, and
    // the refusal comes from rejecting it.
    QCOMPARE(editor.browserInteraction(fillRequest(u"HTTPS://EXAMPLE.ORG/"_s)), failed(FillCancelled));
    QCOMPARE(dialogs.offered, QList<QStringList>{QStringList{u"Correo · ana"_s}});
}

// The dialog of every request rejects itself after a minute.
void TestBrowserEditor::dialogExpires()
{
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    // The first request is a fill and the second a save, which show different dialogs but must
    // both expire.
    for (const QJsonObject &request : {fillRequest(Site), saveRequest(Site, u"bea"_s, u"dos"_s)}) {
        RequestDialogs dialogs;
        bool armed = false;
        dialogs.act = [&](QDialog *dialog) {
            const auto timers = dialog->findChildren<QTimer *>();
            for (QTimer *expiry : timers) {
                // Other timers may live inside the dialog's widgets, so the expiry is picked out
                // by its interval.
                if (expiry->interval() != 60000)
                    continue;
                // Must be read before the timer is started again, as start(1) replaces the
                // interval and makes the timer active in any case.
                armed = expiry->isActive() && expiry->isSingleShot() && expiry->timerType() == Qt::CoarseTimer;
                expiry->start(1); // the minute, now
            }
        };
        const QJsonObject reply = editor.browserInteraction(request);
        QVERIFY(armed);
        // Expiry gives the same reply as a user who cancels, so the browser cannot tell the two
        // apart.
        QCOMPARE(reply, failed(request.value(u"op"_s) == QJsonValue(u"fill"_s) ? FillCancelled : SaveCancelled));
    }
    QCOMPARE(editor.records().size(), 1);
}

void TestBrowserEditor::saveValidation_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("requestId");
    QTest::addColumn<bool>("valid");

    // Lengths count UTF-16 code units, as QString does: 4096 is the last length accepted.
    const QString longest(4096, u'p');
    QTest::addRow("4096 code units") << Site << u"ana"_s << longest << RequestId << true;
    QTest::addRow("4097 code units") << Site << u"ana"_s << longest + u'p' << RequestId << false;
    // 4094 units and a surrogate pair make 4096 units though 4095 characters, so the pair counts
    // as two and just fits.
    QTest::addRow("4096 with a surrogate pair")
        << Site << u"ana"_s << QString(4094, u'p') + u"\U0001F511"_s << RequestId << true;
    QTest::addRow("empty password") << Site << u"ana"_s << QString() << RequestId << false;
    QTest::addRow("empty user name") << Site << QString() << u"x"_s << RequestId << true;
    QTest::addRow("512 user name") << Site << QString(512, u'u') << u"x"_s << RequestId << true;
    QTest::addRow("513 user name") << Site << QString(513, u'u') << u"x"_s << RequestId << false;
    // The braces and upper case that QUuid reads are accepted here, while "passkey_cancel" refuses
    // an upper-case id.
    QTest::addRow("id with braces") << Site << u"ana"_s << u"x"_s << u'{' + RequestId.toUpper() + u'}' << true;
    QTest::addRow("all-zero id") << Site << u"ana"_s << u"x"_s << u"00000000-0000-0000-0000-000000000000"_s << false;
    QTest::addRow("all-zero id, braces") << Site << u"ana"_s << u"x"_s << u"{00000000-0000-0000-0000-000000000000}"_s
                                         << false;
    QTest::addRow("not a UUID") << Site << u"ana"_s << u"x"_s << u"r1"_s << false;
    QTest::addRow("empty id") << Site << u"ana"_s << u"x"_s << QString() << false;
    QTest::addRow("http origin") << u"http://example.com"_s << u"ana"_s << u"x"_s << RequestId << false;
    QTest::addRow("user name in origin") << u"https://ana@example.com"_s << u"ana"_s << u"x"_s << RequestId << false;
}

void TestBrowserEditor::saveValidation()
{
    QFETCH(QString, origin);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, requestId);
    QFETCH(bool, valid);

    VaultEditor editor;
    // Asked while locked, on valid and invalid rows alike: the lock is reported first, so a locked
    // vault does not say whether a credential would have been accepted.
    QCOMPARE(editor.browserSave(saveRequest(origin, username, password, requestId)),
             lockedReply(u"Desbloquea la zafrela."_s));
    QVERIFY(open(editor, {}));
    RequestDialogs dialogs;
    const QJsonObject reply = editor.browserInteraction(saveRequest(origin, username, password, requestId));
    QCOMPARE(reply, valid ? Ok : failed(Invalid));
    // An invalid request is refused before the user sees a dialog, and leaves no record.
    QCOMPARE(dialogs.titles.size(), valid ? 1 : 0);
    QCOMPARE(editor.records().size(), valid ? 1 : 0);
    if (valid) {
        // Checks that the longest values are stored whole and not cut to fit.
        QCOMPARE(editor.records().at(0).toObject().value(u"password"_s).toString(), password);
        QCOMPARE(editor.records().at(0).toObject().value(u"username"_s).toString(), username);
    }
}

void TestBrowserEditor::saveUpdateOrNew_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("username");
    QTest::addColumn<int>("updated"); // the record that changed, -1 for a new one
    QTest::addColumn<QString>("title");

    // The number is a position in the list before, where 0 is the passkey, 1 is "ana", 2 is "bea"
    // and 3 is a record without a url. The path is dropped before matching, so record 1 is
    // updated.
    QTest::addRow("same user name, origin with a path") << Site + u"/entrar"_s << u"ana"_s << 1 << QString();
    QTest::addRow("user name differing in case") << Site << u"Ana"_s << -1 << u"example.com · Ana"_s;
    QTest::addRow("only a passkey has it") << Site << u"clave"_s << -1 << u"example.com · clave"_s;
    QTest::addRow("through the second urls element") << u"https://example.net"_s << u"bea"_s << 2 << QString();
    // Another port is another origin, so the "ana" of the default port stays as it is. The new
    // title has the host alone, without the port.
    QTest::addRow("port 8443") << u"https://Example.com:8443/x"_s << u"ana"_s << -1 << u"example.com · ana"_s;
}

// An update changes the password of the first password record with the
// same origin and exactly the same user name, and nothing else of it.
void TestBrowserEditor::saveUpdateOrNew()
{
    QFETCH(QString, origin);
    QFETCH(QString, username);
    QFETCH(int, updated);
    QFETCH(QString, title);

    // Has extra urls, notes and a field of no known meaning to the editor's forms here, so that an
    // update which rebuilt the record and did not just change its password would lose something
    // and fail.
    QJsonObject full = record(u"Correo"_s, u"ana"_s, Site, u"viejo"_s);
    full.insert(u"urls"_s, QJsonArray{u"https://mail.example.com"_s});
    full.insert(u"notes"_s, u"nota"_s);
    full.insert(u"favorito"_s, QJsonObject{{u"desde"_s, 2019}});
    full.insert(u"id"_s, u"a1"_s);
    QJsonObject second = record(u"Banco"_s, u"bea"_s, u"https://bank.example"_s, u"b"_s);
    second.insert(u"urls"_s, QJsonArray{u"https://other.example"_s, u"https://EXAMPLE.net/"_s});
    second.insert(u"id"_s, u"b2"_s);
    QJsonObject key = passkeyRecord(Site, u"clave"_s);
    key.insert(u"id"_s, u"c3"_s);
    // The passkey comes first and shares the site, so a search that took the first record of the
    // site would hit it. The last record has neither url nor user name and must be passed over.
    const QJsonArray before{key, full, second, QJsonObject{{u"id"_s, u"d4"_s}, {u"title"_s, u"Otra"_s}}};

    VaultEditor editor;
    QVERIFY(open(editor, before));
    int touched = 0;
    editor.changed = [&touched] { ++touched; };
    RequestDialogs dialogs;
    QStringList buttons;
    dialogs.act = [&](QDialog *dialog) {
        buttons = buttonTexts(dialog);
        accept(dialog);
    };
    QCOMPARE(editor.browserInteraction(saveRequest(origin, username, u"nuevo"_s)), Ok);
    QCOMPARE(touched, 1);

    const QJsonArray after = editor.records();
    const bool update = updated >= 0;
    QCOMPARE(dialogs.titles,
             QStringList{update ? u"Actualizar contraseña en Zafrela"_s : u"Guardar contraseña en Zafrela"_s});
    QCOMPARE(buttons, (QStringList{update ? u"Actualizar"_s : u"Guardar"_s, u"Cancelar"_s}));
    QCOMPARE(after.size(), before.size() + (update ? 0 : 1));
    // Compares whole records in their old order. With updated at 1, record 1 is expected with
    // "nuevo" as its password and the others untouched; with -1, no old record may change.
    for (int i = 0; i < before.size(); ++i) {
        QJsonObject expected = before.at(i).toObject();
        if (i == updated)
            expected.insert(u"password"_s, u"nuevo"_s);
        QCOMPARE(after.at(i).toObject(), expected);
    }
    if (!update) {
        // The id is generated, so it is taken out and checked just for being there. The rest is
        // compared whole, which also catches a field too many.
        QJsonObject added = after.last().toObject();
        QVERIFY(!added.take(u"id"_s).toString().isEmpty());
        QCOMPARE(added,
                 (QJsonObject{{u"title"_s, title},
                              {u"url"_s, VaultBrowser::origin(origin)},
                              {u"username"_s, username},
                              {u"password"_s, u"nuevo"_s}}));
    }
    // What was sealed is what the editor holds.
    QJsonObject reply;
    QString error;
    // Opens the envelope with the engine directly, past the editor's own copy, so a change made in
    // memory but not sealed would show up here.
    QVERIFY(bridge(QJsonObject{{u"op"_s, u"native_decrypt"_s},
                               {u"password"_s, Password},
                               {u"envelope"_s, editor.content().value(u"envelope"_s)}},
                   reply, error));
    QCOMPARE(reply.value(u"document"_s).toObject().value(u"entries"_s).toArray(), after);
}

void TestBrowserEditor::saveLockDuringDialog()
{
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    // Kept to show at the end that neither of the two refused saves sealed anything new.
    const QJsonObject envelope = editor.content().value(u"envelope"_s).toObject();
    QTimer *idle = timer(editor, u"vaultIdle"_s);
    RequestDialogs dialogs;
    bool idleDuring = false;
    dialogs.act = [&](QDialog *dialog) {
        idleDuring = idle->isActive(); // the save dialog leaves it running
        // When the accept comes, the vault is open again. Asking just whether it is unlocked would
        // let the save through, so the editor has to notice that a lock took place in between.
        editor.keeper().lock();
        QString error;
        QVERIFY(editor.keeper().unlock(Password, error));
        accept(dialog);
    };
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"ana"_s, u"dos"_s)), failed(SaveCancelled));
    QVERIFY(idleDuring);
    // The second case stays locked and does not answer the dialog; the lock alone has to end the
    // request.
    dialogs.act = [&](QDialog *) { editor.lock(); };
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"ana"_s, u"dos"_s)), failed(SaveCancelled));
    QVERIFY(!editor.isUnlocked());
    QCOMPARE(editor.content().value(u"envelope"_s).toObject(), envelope);
}

void TestBrowserEditor::saveSealFails()
{
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    const QJsonArray before = editor.records();
    const QJsonObject envelope = editor.content().value(u"envelope"_s).toObject();
    // Set after the vault is open, so the failure hits the saves alone. The text put in error is
    // what the browser gets as the refusal.
    editor.persist = [](QString &error) {
        error = u"Disco lleno."_s;
        return false;
    };
    RequestDialogs dialogs;
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"ana"_s, u"dos"_s)), failed(u"Disco lleno."_s));
    // The first save was an update and this one adds a record, so undoing is checked for both: the
    // old password comes back, and the new record goes.
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"bea"_s, u"dos"_s)), failed(u"Disco lleno."_s));
    QCOMPARE(editor.records(), before);
    QCOMPARE(editor.content().value(u"envelope"_s).toObject(), envelope);
}

// A cancel that comes while the engine seals: memory and the vault file are
// both as before the save, though the seal had already written the file.
void TestBrowserEditor::saveCancelDuringSeal()
{
    const QString path = scratch.filePath(u"cancelada.kovault"_s);
    VaultEditor editor;
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
    editor.persist = [&](QString &error) { return VaultFile::write(path, editor.content(), error); };
    QString error;
    // Writes the file once before the save, so that there is an earlier state on disk to return
    // to.
    QVERIFY(editor.persist(error));
    const QJsonArray before = editor.records();
    const QJsonObject container = editor.content();
    int touched = 0;
    editor.changed = [&touched] { ++touched; };

    const QString gate = scratch.filePath(u"gate-cancel"_s);
    // Put in place after the vault is open, so that the opening is not held at the gate and the
    // save's seal is.
    const TestSupport::EngineOverride engine(TestSupport::gatedEngine(scratch.path(), gate));
    RequestDialogs dialogs;
    QJsonObject cancelled;
    dialogs.act = [&](QDialog *dialog) {
        // The accept starts the save. The timer then fires in the event loop that runs while the
        // editor waits for the engine, which is why the cancel can arrive in the middle of the
        // seal.
        accept(dialog);
        // Once the engine waits: the cancel, then the engine goes on.
        QTimer::singleShot(50, &editor, [&] {
            // The request named Site + "/x", but a save is recorded under its normalised origin,
            // so Site is what reaches it. The gate opens after the cancel, so the seal cannot
            // finish first.
            cancelled = editor.browserInteraction(cancelRequest(Site));
            TestSupport::openGate(gate);
        });
    };
    // This text differs from SaveCancelled: it belongs to a cancel that came after the dialog was
    // accepted.
    QCOMPARE(editor.browserInteraction(saveRequest(Site + u"/x"_s, u"ana"_s, u"dos"_s)),
             failed(u"Guardado cancelado."_s));
    QCOMPARE(cancelled, Ok);
    QCOMPARE(editor.records(), before);
    QCOMPARE(editor.content(), container);
    QJsonObject onDisk;
    // Reads the file itself, because memory could be restored while the file still held the new
    // password.
    QVERIFY(VaultFile::read(path, onDisk, error));
    QCOMPARE(onDisk, container);
    // Nothing changed in the end, so the window must not be told that something did.
    QCOMPARE(touched, 0);
}

// The vault holds at most 10000 records: the 10000th comes in, the next is
// refused, and an update still works when it is full.
void TestBrowserEditor::saveLimit()
{
    QJsonArray many;
    // Stops one short of the limit, with a different site in each record, so the next save for
    // Site is a new record and the 10000th.
    for (int i = 0; i < 9999; ++i)
        many.append(record(u"R"_s + QString::number(i), u"u"_s, u"https://site%1.example"_s.arg(i), u"p"_s));
    VaultEditor editor;
    QVERIFY(open(editor, many));
    RequestDialogs dialogs;
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"ana"_s, u"uno"_s)), Ok);
    QCOMPARE(editor.records().size(), 10000);
    // Taken after the save that filled the vault, to show that the refused one sealed nothing.
    const QJsonObject envelope = editor.content().value(u"envelope"_s).toObject();
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"bea"_s, u"dos"_s)), failed(u"La zafrela está llena."_s));
    QCOMPARE(editor.records().size(), 10000);
    QCOMPARE(editor.content().value(u"envelope"_s).toObject(), envelope);
    // Same site and user name as the 10000th record, so this replaces its password and needs no
    // free place.
    QCOMPARE(editor.browserInteraction(saveRequest(Site, u"ana"_s, u"tres"_s)), Ok);
    QCOMPARE(editor.records().last().toObject().value(u"password"_s).toString(), u"tres"_s);
}

// End to end through the socket with the real engine: a save, then a fill
// of what was saved, then the vault file opened by a new editor.
void TestBrowserEditor::throughSocket()
{
    const QString path = scratch.filePath(u"navegador.kovault"_s);
    const QString address = VaultLocalSocket::address(VaultBrowser::ServerName);
    // One connection for each request, with a longer wait because a save runs the engine before it
    // answers. A failed send is not checked here; it shows as a reply that does not match.
    const auto exchange = [&](const QJsonObject &request) {
        ChannelClient client(address);
        client.send(wire(request));
        return replyOf(client.reply(20000));
    };
    {
        // The block ends this editor's life before the file is read, so what the second editor
        // knows can come from the file alone.
        VaultEditor editor;
        editor.setProperty("managedVault", true);
        QVERIFY(open(editor, {record(u"Otra"_s, u"x"_s, u"https://example.org"_s, u"y"_s)}));
        editor.persist = [&](QString &error) { return VaultFile::write(path, editor.content(), error); };
        editor.browserChannel()->peerCheck = [](qintptr) { return true; };
        editor.browserChannel()->vexoCheck = [](qintptr) { return false; };

        RequestDialogs dialogs;
        QCOMPARE(exchange(saveRequest(u"https://Cuenta.example:8443/entrar"_s, u"ana@correo"_s, u"s3creto ñ"_s)), Ok);
        QCOMPARE(exchange(fillRequest(u"https://cuenta.example:8443/otra?x"_s)),
                 (QJsonObject{{u"ok"_s, true}, {u"username"_s, u"ana@correo"_s}, {u"password"_s, u"s3creto ñ"_s}}));
        QCOMPARE(dialogs.titles, (QStringList{u"Guardar contraseña en Zafrela"_s, u"Autocompletar en el navegador"_s}));
        // The user name appears twice because the title made for a new record already ends with
        // it, and the offer adds it once more.
        QCOMPARE(dialogs.offered.value(1), QStringList{u"cuenta.example · ana@correo · ana@correo"_s});
    }
    QJsonObject container;
    QString error;
    QVERIFY(VaultFile::read(path, container, error));
    VaultEditor restarted;
    QVERIFY(restarted.restore(container, error));
    QVERIFY(restarted.unlock(Password, error));
    QCOMPARE(restarted.records().size(), 2);
    const QJsonObject saved = restarted.records().at(1).toObject();
    QCOMPARE(saved.value(u"url"_s).toString(), u"https://cuenta.example:8443"_s);
    // The space and the ñ have passed through the socket, the engine and the file, so a wrong
    // encoding at one of those steps would show here.
    QCOMPARE(saved.value(u"password"_s).toString(), u"s3creto ñ"_s);
}

void TestBrowserEditor::requester_data()
{
    QTest::addColumn<QString>("browser");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // the dialog's own text, unchanged

    const QString label
        = u"https://example.com\nUsuario: bea\nLa contraseña se guardará dentro del contenedor cifrado."_s;
    const QString domain = Site + u"\nDominio: example.com"_s;
    const QJsonObject passkeyCreate{{u"op"_s, u"passkey_create"_s},
                                    {u"origin"_s, Site},
                                    {u"requestId"_s, RequestId},
                                    {u"options"_s, PasskeyOptions::creation()}};
    // Starts from the creation request and replaces its op and options, so both passkey requests
    // share the origin and the id.
    QJsonObject passkeyGet = passkeyCreate;
    passkeyGet.insert(u"op"_s, u"passkey_get"_s);
    passkeyGet.insert(u"options"_s, PasskeyOptions::signIn());
    for (const QString &browser : {u"Chromium"_s, u"Firefox"_s, u"Chrome"_s, u"Edge"_s, QString()}) {
        // Must live as long as name, which points into its bytes. The empty browser gets a
        // readable row name this way.
        const QByteArray row = browser.isEmpty() ? QByteArray("unknown") : browser.toUtf8();
        const char *name = row.constData();
        QTest::addRow("%s, fill", name) << browser << fillRequest(Site) << u"Autocompletar en el navegador"_s << Site;
        // The vault has no "bea" for this site, so the dialog is the one for a new password and
        // not the one for an update.
        QTest::addRow("%s, save", name) << browser << saveRequest(Site, u"bea"_s, u"nueva"_s)
                                        << u"Guardar contraseña en Zafrela"_s << label;
        QTest::addRow("%s, passkey create", name)
            << browser << passkeyCreate << u"Guardar clave de acceso en Zafrela"_s << domain;
        QTest::addRow("%s, passkey get", name)
            << browser << passkeyGet << u"Usar clave de acceso de Zafrela"_s << domain;
    }
    // Vexo has a fill alone, because the channel refuses other requests from it.
    QTest::addRow("Vexo, fill") << u"Vexo"_s << fillRequest(Site) << u"Autocompletar en el navegador"_s << Site;
}

// Every request dialog says which browser asks, in a line of its own beside
// its own texts; without a known browser it has no such line.
void TestBrowserEditor::requester()
{
    QFETCH(QString, browser);
    QFETCH(QJsonObject, request);
    QFETCH(QString, title);
    QFETCH(QString, text);

    VaultEditor editor;
    editor.setProperty("managedVault", true);
    // Holds a password for the fill and a passkey made by the engine for the sign-in, so each kind
    // of request finds what it needs to succeed.
    QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s), PasskeyOptions::made()}));
    VaultBrowser::Server *server = editor.browserChannel();
    const bool vexo = browser == u"Vexo"_s;
    server->vexoCheck = [vexo](qintptr) { return vexo; };
    server->peerCheck = [](qintptr) { return true; };
    // What the peer check names; a Vexo connection is Vexo whatever it says.
    server->peerBrowser = [browser, vexo](qintptr) { return vexo ? u"Firefox"_s : browser; };

    RequestDialogs dialogs;
    QStringList requesters;
    QStringList texts;
    dialogs.act = [&](QDialog *dialog) {
        const auto labels = dialog->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            // Sorts the labels in two: the line that names the browser, which must be plain text,
            // and the dialog's own text, known by the address in it. The two are checked apart, so
            // the name cannot slip into the other text.
            if (label->text().startsWith(u"Solicitado por"_s)) {
                requesters << label->text();
                QCOMPARE(label->textFormat(), Qt::PlainText);
            } else if (label->text().contains(u"https://"_s)) {
                texts << label->text();
            }
        }
        // The passkey dialogs need the master password before they can be accepted. In the fill
        // and save dialogs the field is not found and this step is skipped.
        if (auto *verification = dialog->findChild<QLineEdit *>(u"vaultPasskeyVerification"_s))
            verification->setText(Password);
        accept(dialog);
    };
    ChannelClient client(VaultLocalSocket::address(VaultBrowser::ServerName));
    QVERIFY(client.send(wire(request)));
    QCOMPARE(replyOf(client.reply(20000)).value(u"ok"_s), QJsonValue(true));
    QCOMPARE(dialogs.titles, QStringList{title});
    // An unknown browser must give no line at all, not one with an empty name after "Solicitado
    // por".
    QCOMPARE(requesters, browser.isEmpty() ? QStringList() : QStringList{u"Solicitado por "_s + browser});
    QCOMPARE(texts, QStringList{text});

    // A call that did not come through the channel names no browser.
    requesters.clear();
    dialogs.act = [&](QDialog *dialog) {
        const auto labels = dialog->findChildren<QLabel *>();
        for (QLabel *label : labels)
            if (label->text().startsWith(u"Solicitado por"_s))
                requesters << label->text();
        dialog->reject();
    };
    // The same request made directly, after one that came with a name. A browser remembered from
    // the earlier connection would appear here.
    editor.browserInteraction(request);
    // Shows that the second dialog did open; without it, the empty list of requesters would prove
    // nothing.
    QCOMPARE(dialogs.titles.size(), 2);
    QCOMPARE(requesters, QStringList());
}

// Creates the application object that the editor's widgets need and runs the slots as tests. The
// moc include after it is required because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestBrowserEditor)
#include "tst_browsereditor.moc"
