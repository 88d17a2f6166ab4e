#include "support/browserrequests.h"
#include "support/editorfixture.h"

#include "browser/vaultbrowser.h"
#include "channelclient.h"
#include "countedengine.h"
#include "passkeyoptions.h"
#include "platform/localsocket.h"
#include "storage/vaultfile.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace EditorFixture;
using namespace BrowserRequests;

namespace {

const QString OtherId = u"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s;
const QString PasskeyPending = u"Ya hay una solicitud de clave de acceso pendiente."_s;
const QString NotVerified = u"Verificación cancelada o zafrela bloqueada."_s;
const QString Stopped = u"Solicitud cancelada o zafrela bloqueada."_s;
const QString Cancelled = u"Solicitud cancelada."_s;
const QString NoPasskey = u"No hay una clave de acceso de Zafrela para este sitio."_s;
const QString Registered = u"Esta clave de acceso ya está registrada."_s;

QJsonArray descriptors(const QStringList &ids)
{
    QJsonArray list;
    for (const QString &id : ids)
        list.append(QJsonObject{{u"type"_s, u"public-key"_s}, {u"id"_s, id}});
    return list;
}

QJsonObject passkeyRequest(const QString &op, const QJsonObject &options, const QString &origin = Site,
                           const QString &id = RequestId)
{
    return QJsonObject{{u"op"_s, op}, {u"origin"_s, origin}, {u"requestId"_s, id}, {u"options"_s, options}};
}

QJsonObject createRequest(const QJsonObject &options = PasskeyOptions::creation(), const QString &origin = Site)
{
    return passkeyRequest(u"passkey_create"_s, options, origin);
}

QJsonObject getRequest(const QJsonObject &options = PasskeyOptions::signIn(), const QString &origin = Site)
{
    return passkeyRequest(u"passkey_get"_s, options, origin);
}

// A stored passkey as far as the editor reads it; the engine's own members
// are left out, so only the walk and the dialog can use it.
QJsonObject storedPasskey(const QString &rpId, const QJsonValue &credentialId, const QString &username)
{
    QJsonObject passkey{{u"rpId"_s, rpId}};
    if (!credentialId.isUndefined())
        passkey.insert(u"credentialId"_s, credentialId);
    return QJsonObject{{u"credentialType"_s, u"passkey"_s},
                       {u"username"_s, username},
                       {u"url"_s, u"https://"_s + rpId},
                       {u"passkey"_s, passkey}};
}

// One step of the independent relying party's ceremony; empty when it refused.
QJsonObject relyingParty(const QString &step, const QJsonObject &input)
{
    QProcess process;
    process.start(TestSupport::realPython(), {TestSupport::sourceDir() + u"/tests/browser/relying_party.py"_s, step});
    process.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("relying party refused %s: %s", qPrintable(step), process.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// Types text into the verification field and presses OK, as the user would.
void confirm(QDialog *dialog, const QString &text = Password)
{
    if (auto *verification = dialog->findChild<QLineEdit *>(u"vaultPasskeyVerification"_s))
        verification->setText(text);
    if (auto *box = dialog->findChild<QDialogButtonBox *>())
        if (QAbstractButton *ok = box->button(QDialogButtonBox::Ok))
            ok->click();
}

// Answers every passkey dialog (the master password and OK by default) and
// keeps the accounts each one offered.
struct PasskeyDialogs : Answerer
{
    PasskeyDialogs()
        : Answerer(u"Cuenta"_s, [](QDialog *dialog) { confirm(dialog); })
    {
    }
};

QJsonArray opened(const QJsonObject &envelope)
{
    QJsonObject reply;
    QString error;
    bridge(QJsonObject{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, Password}, {u"envelope"_s, envelope}}, reply,
           error);
    return reply.value(u"document"_s).toObject().value(u"entries"_s).toArray();
}

} // namespace

// The editor's passkey requests with the real engine: its policy around the
// engine's authenticator, every check after a wait, and what a relying party
// of its own makes of the result.
class TestBrowserPasskey : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(scratch.isValid()); }
    void cleanup() { QCOMPARE(TestSupport::visibleTopLevels(), 0); }

    void createThenSignIn();
    void refusals_data();
    void refusals();
    void walk_data();
    void walk();
    void replacesTwin_data();
    void replacesTwin();
    void chosenAccount();
    void dialog();
    void verification_data();
    void verification();
    void afterDialog_data();
    void afterDialog();
    void engineWaits_data();
    void engineWaits();
    void sealFails();
    void secondRequest_data();
    void secondRequest();

private:
    QTemporaryDir scratch;
};

// End to end through the socket: a relying party that shares no code with
// the engine registers the new passkey and accepts the sign-ins with it,
// also from the vault file opened again.
void TestBrowserPasskey::createThenSignIn()
{
    const QString path = scratch.filePath(u"claves.kovault"_s);
    const QString address = VaultLocalSocket::address(VaultBrowser::ServerName);
    const auto exchange = [&](const QJsonObject &request) {
        ChannelClient client(address);
        client.send(wire(request));
        return replyOf(client.reply(20000));
    };
    const QJsonObject rp{{u"rpId"_s, u"example.com"_s}};
    QJsonObject registration = relyingParty(
        u"register-begin"_s, QJsonObject{{u"rpId"_s, u"example.com"_s}, {u"userName"_s, u"ana@ejemplo.es"_s}});
    QVERIFY(!registration.isEmpty());

    QString credential;
    {
        VaultEditor editor;
        editor.setProperty("managedVault", true);
        QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)}));
        editor.persist = [&](QString &error) { return VaultFile::write(path, editor.content(), error); };
        editor.browserChannel()->peerCheck = [](qintptr) { return true; };
        editor.browserChannel()->vexoCheck = [](qintptr) { return false; };
        int touched = 0;
        editor.changed = [&touched] { ++touched; };

        PasskeyDialogs dialogs;
        const QJsonObject created = exchange(passkeyRequest(
            u"passkey_create"_s, registration.value(u"options"_s).toObject(), u"https://login.example.com"_s));
        QCOMPARE(created.value(u"ok"_s), QJsonValue(true));
        QCOMPARE(created.keys(), (QStringList{u"ok"_s, u"response"_s}));
        const QJsonObject registered = relyingParty(u"register-complete"_s,
                                                    QJsonObject{{u"rpId"_s, u"example.com"_s},
                                                                {u"state"_s, registration.value(u"state"_s)},
                                                                {u"response"_s, created.value(u"response"_s)}});
        credential = registered.value(u"credential"_s).toString();
        QVERIFY(!credential.isEmpty());
        QCOMPARE(touched, 1);
        QCOMPARE(editor.records().size(), 2);
        const QJsonObject stored = editor.records().at(1).toObject();
        QCOMPARE(stored.value(u"credentialType"_s).toString(), u"passkey"_s);
        QCOMPARE(stored.value(u"passkey"_s).toObject().value(u"credentialId"_s),
                 created.value(u"response"_s).toObject().value(u"id"_s));
        QVERIFY(!stored.value(u"id"_s).toString().isEmpty());
        QCOMPARE(opened(editor.content().value(u"envelope"_s).toObject()), editor.records());
        QCOMPARE(rowCount(editor), 2);

        QJsonObject signIn = relyingParty(
            u"authenticate-begin"_s,
            QJsonObject{{u"rpId"_s, u"example.com"_s}, {u"credential"_s, credential}, {u"listed"_s, true}});
        const QJsonObject used = exchange(getRequest(signIn.value(u"options"_s).toObject()));
        QCOMPARE(used.keys(), (QStringList{u"ok"_s, u"response"_s}));
        QVERIFY(!relyingParty(u"authenticate-complete"_s,
                              QJsonObject{{u"rpId"_s, u"example.com"_s},
                                          {u"state"_s, signIn.value(u"state"_s)},
                                          {u"credential"_s, credential},
                                          {u"response"_s, used.value(u"response"_s)}})
                     .isEmpty());
        QCOMPARE(dialogs.titles,
                 (QStringList{u"Guardar clave de acceso en Zafrela"_s, u"Usar clave de acceso de Zafrela"_s}));
        QCOMPARE(dialogs.offered, (QList<QStringList>{{u"ana@ejemplo.es"_s}, {u"ana@ejemplo.es"_s}}));
        QCOMPARE(touched, 1); // a sign-in changes nothing
    }

    QJsonObject container;
    QString error;
    QVERIFY(VaultFile::read(path, container, error));
    VaultEditor restarted;
    QVERIFY(restarted.restore(container, error));
    QVERIFY(restarted.unlock(Password, error));
    PasskeyDialogs dialogs;
    QJsonObject signIn
        = relyingParty(u"authenticate-begin"_s,
                       QJsonObject{{u"rpId"_s, u"example.com"_s}, {u"credential"_s, credential}, {u"listed"_s, false}});
    const QJsonObject used = restarted.browserInteraction(getRequest(signIn.value(u"options"_s).toObject()));
    QVERIFY(!relyingParty(u"authenticate-complete"_s,
                          QJsonObject{{u"rpId"_s, u"example.com"_s},
                                      {u"state"_s, signIn.value(u"state"_s)},
                                      {u"credential"_s, credential},
                                      {u"response"_s, used.value(u"response"_s)}})
                 .isEmpty());
}

void TestBrowserPasskey::replacesTwin_data()
{
    QTest::addColumn<QJsonArray>("stored");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QList<int>>("replaced");

    const QString twinId = u"3d6f0a52-8a4e-4c1b-9d2e-7f1a2b3c4d5e"_s;
    QJsonObject twin = PasskeyOptions::made();
    twin.insert(u"id"_s, twinId);
    QJsonObject again = PasskeyOptions::made();
    again.insert(u"id"_s, u"4e7a1b63-9b5f-4d2c-8e3f-8a2b3c4d5e6f"_s);
    QJsonObject elsewhere = twin;
    QJsonObject passkey = elsewhere.value(u"passkey"_s).toObject();
    passkey.insert(u"rpId"_s, u"other.example"_s);
    elsewhere.insert(u"passkey"_s, passkey);
    const QJsonObject otherUser = PasskeyOptions::creation({}, PasskeyOptions::OtherUserId);
    const QJsonObject mail = record(u"Correo"_s, u"ana"_s, Site, u"uno"_s);

    QTest::addRow("same account") << QJsonArray{mail, twin} << PasskeyOptions::creation() << QList<int>{1};
    QTest::addRow("same account, stored twice")
        << QJsonArray{twin, mail, again} << PasskeyOptions::creation() << QList<int>{0, 2};
    QTest::addRow("another account") << QJsonArray{mail, twin} << otherUser << QList<int>{};
    QTest::addRow("another relying party") << QJsonArray{mail, elsewhere} << PasskeyOptions::creation() << QList<int>{};
}

// A new passkey for a relying party and user handle already stored takes
// the old one's place (and record id) after the dialog said so; any other
// is added beside.
void TestBrowserPasskey::replacesTwin()
{
    QFETCH(QJsonArray, stored);
    QFETCH(QJsonObject, options);
    QFETCH(QList<int>, replaced);

    VaultEditor editor;
    QVERIFY(open(editor, stored));
    PasskeyDialogs dialogs;
    QString notice;
    dialogs.act = [&notice](QDialog *dialog) {
        if (auto *label = dialog->findChild<QLabel *>(u"vaultPasskeyReplaces"_s))
            notice = label->text();
        confirm(dialog);
    };
    const QJsonObject reply = editor.browserInteraction(createRequest(options));
    QCOMPARE(reply.value(u"ok"_s), QJsonValue(true));
    QCOMPARE(notice.isEmpty(), replaced.isEmpty());
    if (!replaced.isEmpty())
        QCOMPARE(notice,
                 u"Zafrela ya guarda una clave de acceso de esta cuenta para este sitio: la nueva la "
                 u"reemplazará."_s);

    const QJsonArray records = editor.records();
    const int at = replaced.isEmpty() ? int(stored.size()) : replaced.first();
    QCOMPARE(records.size(), replaced.isEmpty() ? stored.size() + 1 : stored.size() - replaced.size() + 1);
    const QJsonObject made = records.at(at).toObject();
    QCOMPARE(made.value(u"passkey"_s).toObject().value(u"credentialId"_s),
             reply.value(u"response"_s).toObject().value(u"id"_s));
    if (!replaced.isEmpty())
        QCOMPARE(made.value(u"id"_s), stored.at(at).toObject().value(u"id"_s));
    // The others stay as they were, in their order.
    QJsonArray others;
    for (qsizetype i = 0; i < stored.size(); ++i)
        if (!replaced.contains(int(i)))
            others.append(stored.at(i));
    QJsonArray rest = records;
    rest.removeAt(at);
    for (qsizetype i = 0; i < rest.size(); ++i) {
        QJsonObject kept = rest.at(i).toObject();
        if (!others.at(i).toObject().contains(u"id"_s))
            kept.remove(u"id"_s); // the seal names every record
        QCOMPARE(kept, others.at(i).toObject());
    }
    QCOMPARE(opened(editor.content().value(u"envelope"_s).toObject()), records);
}

void TestBrowserPasskey::refusals_data()
{
    QTest::addColumn<bool>("unlocked");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("shown");

    const QString invalid = u"Solicitud inválida."_s;
    QJsonObject locked = failed(u"Desbloquea la zafrela para utilizar una clave de acceso."_s);
    locked.insert(u"locked"_s, true);
    QTest::addRow("locked") << false << createRequest() << locked << 0;
    QTest::addRow("upper-case id") << true
                                   << passkeyRequest(u"passkey_get"_s, PasskeyOptions::signIn(), Site,
                                                     RequestId.toUpper())
                                   << failed(invalid) << 0;
    QTest::addRow("35 characters") << true
                                   << passkeyRequest(u"passkey_get"_s, PasskeyOptions::signIn(), Site,
                                                     RequestId.left(35))
                                   << failed(invalid) << 0;
    QTest::addRow("final line feed") << true
                                     << passkeyRequest(u"passkey_get"_s, PasskeyOptions::signIn(), Site,
                                                       RequestId.left(35) + u'\n')
                                     << failed(invalid) << 0;
    QTest::addRow("cancel with a malformed id")
        << true << cancelRequest(Site, u"{"_s + RequestId + u"}"_s) << failed(invalid) << 0;
    QTest::addRow("empty id: a fresh one")
        << true << passkeyRequest(u"passkey_create"_s, PasskeyOptions::creation(), Site, {}) << failed(NotVerified)
        << 1;
    QTest::addRow("http: the engine's reason")
        << true << createRequest(PasskeyOptions::creation(), u"http://example.com"_s)
        << failed(u"Las claves de acceso solo funcionan en sitios seguros (https)."_s, u"SecurityError"_s) << 0;
    QJsonObject noChallenge = PasskeyOptions::signIn();
    noChallenge.remove(u"challenge"_s);
    QTest::addRow("no challenge") << true << getRequest(noChallenge)
                                  << failed(u"Desafío de la clave de acceso no válido."_s) << 0;
    QTest::addRow("options not an object")
        << true
        << QJsonObject{{u"op"_s, u"passkey_get"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}, {u"options"_s, 3}}
        << failed(u"Desafío de la clave de acceso no válido."_s) << 0;
    QTest::addRow("sign-in, no passkey") << true << getRequest() << failed(NoPasskey) << 0;
}

// Refused requests leave nothing behind: the same request answers the same.
void TestBrowserPasskey::refusals()
{
    QFETCH(bool, unlocked);
    QFETCH(QJsonObject, request);
    QFETCH(QJsonObject, reply);
    QFETCH(int, shown);

    VaultEditor editor;
    const QJsonArray records{record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)};
    QVERIFY(open(editor, records));
    if (!unlocked)
        editor.lock();
    PasskeyDialogs dialogs;
    dialogs.act = [](QDialog *dialog) { dialog->reject(); };
    QCOMPARE(editor.browserInteraction(request), reply);
    QCOMPARE(editor.browserInteraction(request), reply);
    QCOMPARE(dialogs.titles.size(), 2 * shown);
    if (unlocked)
        QCOMPARE(editor.records(), records);
}

void TestBrowserPasskey::walk_data()
{
    QTest::addColumn<bool>("creating");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("offered");

    QTest::addRow("sign-in, no list: every passkey of the site")
        << false << QStringList() << QString() << QStringList{u"ana"_s, u"dora"_s, u"eva"_s, u"gema"_s};
    QTest::addRow("sign-in, one listed") << false << QStringList{u"CCCC"_s} << QString() << QStringList{u"dora"_s};
    QTest::addRow("sign-in, stored order")
        << false << QStringList{u"CCCC"_s, u"AAAA"_s} << QString() << QStringList{u"ana"_s, u"dora"_s};
    QTest::addRow("sign-in, another site's") << false << QStringList{u"BBBB"_s} << NoPasskey << QStringList();
    QTest::addRow("sign-in, differing case") << false << QStringList{u"aaaa"_s} << NoPasskey << QStringList();
    QTest::addRow("creation, nothing excluded")
        << true << QStringList() << QString() << QStringList{u"ana@ejemplo.es"_s};
    QTest::addRow("creation, a stored one excluded")
        << true << QStringList{u"ZZZZ"_s, u"AAAA"_s} << Registered << QStringList();
    QTest::addRow("creation, another site's excluded")
        << true << QStringList{u"BBBB"_s} << QString() << QStringList{u"ana@ejemplo.es"_s};
    QTest::addRow("creation, differing case")
        << true << QStringList{u"cccc"_s} << QString() << QStringList{u"ana@ejemplo.es"_s};
}

// Which stored passkeys a request sees: those of its relying party, by
// credential id compared as JSON values.
void TestBrowserPasskey::walk()
{
    QFETCH(bool, creating);
    QFETCH(QStringList, listed);
    QFETCH(QString, error);
    QFETCH(QStringList, offered);

    QJsonObject notPasskey = storedPasskey(u"example.com"_s, u"FFFF"_s, u"flor"_s);
    notPasskey.insert(u"credentialType"_s, u"Passkey"_s);
    const QJsonArray records{
        storedPasskey(u"example.com"_s, u"AAAA"_s, u"ana"_s),
        storedPasskey(u"other.example"_s, u"BBBB"_s, u"bea"_s),
        record(u"Correo"_s, u"carla"_s, Site, u"uno"_s),
        storedPasskey(u"example.com"_s, u"CCCC"_s, u"dora"_s),
        storedPasskey(u"example.com"_s, QJsonValue(), u"eva"_s),
        notPasskey,
        storedPasskey(u"example.com"_s, 7, u"gema"_s),
        storedPasskey(u"login.example.com"_s, u"AAAA"_s, u"hugo"_s),
    };
    VaultEditor editor;
    QVERIFY(open(editor, records));
    PasskeyDialogs dialogs;
    dialogs.act = [](QDialog *dialog) { dialog->reject(); };
    const QJsonObject request = creating ? createRequest(PasskeyOptions::creation(descriptors(listed)))
                                         : getRequest(PasskeyOptions::signIn(descriptors(listed)));
    // Registering a stored passkey again is the site's InvalidStateError.
    QCOMPARE(editor.browserInteraction(request),
             failed(error.isEmpty() ? NotVerified : error, error == Registered ? u"InvalidStateError"_s : QString()));
    QCOMPARE(dialogs.offered, offered.isEmpty() ? QList<QStringList>() : QList<QStringList>{offered});
    QCOMPARE(editor.records(), records);
}

// The sign-in answers with the passkey whose account the user chose.
void TestBrowserPasskey::chosenAccount()
{
    const QJsonArray records{PasskeyOptions::made(), PasskeyOptions::made()};
    VaultEditor editor;
    QVERIFY(open(editor, records));
    for (int chosen = 0; chosen < records.size(); ++chosen) {
        PasskeyDialogs dialogs;
        dialogs.act = [chosen](QDialog *dialog) {
            qobject_cast<QComboBox *>(field(dialog, u"Cuenta"_s))->setCurrentIndex(chosen);
            confirm(dialog);
        };
        const QJsonObject reply = editor.browserInteraction(getRequest());
        QCOMPARE(reply.value(u"response"_s).toObject().value(u"id"_s),
                 records.at(chosen).toObject().value(u"passkey"_s).toObject().value(u"credentialId"_s));
    }
}

// The dialog: plain-text site with the relying party, the account, the
// password field; the idle timer paused while it is open, the minute armed.
void TestBrowserPasskey::dialog()
{
    const QString origin = u"https://login.example.com"_s;
    VaultEditor editor;
    QVERIFY(open(editor, {}));
    QTimer *idle = timer(editor, u"vaultIdle"_s);
    PasskeyDialogs dialogs;
    QString site;
    Qt::TextFormat format = Qt::RichText;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    bool idleDuring = true;
    bool armed = false;
    dialogs.act = [&](QDialog *dialog) {
        auto *label = qobject_cast<QLabel *>(field(dialog, u"Sitio"_s));
        site = label ? label->text() : QString();
        format = label ? label->textFormat() : Qt::RichText;
        auto *verification = qobject_cast<QLineEdit *>(field(dialog, u"Confirma tu contraseña maestra"_s));
        echo = verification && verification->objectName() == u"vaultPasskeyVerification"_s ? verification->echoMode()
                                                                                           : QLineEdit::Normal;
        idleDuring = idle->isActive();
        QCOMPARE(dialog->findChild<QDialogButtonBox *>()->standardButtons(),
                 QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        const auto timers = dialog->findChildren<QTimer *>();
        for (QTimer *expiry : timers)
            if (expiry->interval() == 60000)
                armed = expiry->isActive() && expiry->isSingleShot() && expiry->timerType() == Qt::CoarseTimer;
        dialog->reject();
    };
    QCOMPARE(editor.browserInteraction(createRequest(PasskeyOptions::creation(), origin)), failed(NotVerified));
    QCOMPARE(dialogs.titles, QStringList{u"Guardar clave de acceso en Zafrela"_s});
    QCOMPARE(site, origin + u"\nDominio: example.com"_s);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(echo, QLineEdit::Password);
    QVERIFY(!idleDuring);
    QVERIFY(armed);
    QVERIFY(idle->isActive());
}

void TestBrowserPasskey::verification_data()
{
    QTest::addColumn<bool>("creating");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("runs"); // engine runs in all

    QTest::addRow("right: validation, creation, seal") << true << Password << 3;
    QTest::addRow("empty") << true << QString() << 1;
    QTest::addRow("one character short") << true << Password.chopped(1) << 1;
    QTest::addRow("other case") << true << Password.toUpper() << 1;
    QTest::addRow("trailing space") << true << Password + u' ' << 1;
    QTest::addRow("sign-in, wrong") << false << u"otra-contraseña"_s << 1;
}

// The master password is compared by the editor itself: a wrong one never
// reaches the engine, changes nothing and locks nothing.
void TestBrowserPasskey::verification()
{
    QFETCH(bool, creating);
    QFETCH(QString, typed);
    QFETCH(int, runs);

    VaultEditor editor;
    const QJsonArray records{storedPasskey(u"example.com"_s, u"AAAA"_s, u"ana"_s)};
    QVERIFY(open(editor, records));
    CountedEngine engine;
    PasskeyDialogs dialogs;
    dialogs.act = [&](QDialog *dialog) { confirm(dialog, typed); };
    const QJsonObject reply = editor.browserInteraction(creating ? createRequest() : getRequest());
    QCOMPARE(engine.runs(), runs);
    QVERIFY(editor.isUnlocked());
    if (typed == Password) {
        QCOMPARE(reply.value(u"ok"_s), QJsonValue(true));
        QCOMPARE(editor.records().size(), 2);
    } else {
        QCOMPARE(reply, failed(u"Contraseña maestra incorrecta."_s));
        QCOMPARE(editor.records(), records);
    }
}

void TestBrowserPasskey::afterDialog_data()
{
    afterDialogRows();
}

// Only an OK with the vault still open under the same lock and no cancel
// counts; anything else ends before the engine is asked again.
void TestBrowserPasskey::afterDialog()
{
    QFETCH(During, during);
    QFETCH(bool, unlockedAfter);

    VaultEditor editor;
    QVERIFY(open(editor, {}));
    CountedEngine engine;
    PasskeyDialogs dialogs;
    QJsonObject cancelReply;
    dialogs.act = [&](QDialog *dialog) {
        cancelReply = happen(during, editor, dialog, [](QDialog *shown) { confirm(shown); });
    };
    QCOMPARE(editor.browserInteraction(createRequest()), failed(NotVerified));
    // The validation (and the new unlock).
    QCOMPARE(engine.runs(), during == During::RelockedThenOk ? 2 : 1);
    QCOMPARE(editor.isUnlocked(), unlockedAfter);
    QCOMPARE(timer(editor, u"vaultIdle"_s)->isActive(), unlockedAfter);
    QCOMPARE(cancelReply, during == During::BrowserCancels ? Ok : QJsonObject());
    if (unlockedAfter)
        QCOMPARE(editor.records(), QJsonArray());
}

void TestBrowserPasskey::engineWaits_data()
{
    QTest::addColumn<bool>("creating");
    QTest::addColumn<int>("run"); // 1 validation, 2 creation or sign-in, 3 seal
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("error"); // empty: the request succeeds
    QTest::addColumn<bool>("stored");

    QTest::addRow("cancel during the validation") << true << 1 << u"cancel"_s << Cancelled << false;
    QTest::addRow("cancel of another origin during the validation")
        << true << 1 << u"cancel elsewhere"_s << QString() << true;
    QTest::addRow("cancel during the sign-in's validation") << false << 1 << u"cancel"_s << Cancelled << false;
    QTest::addRow("lock during the creation") << true << 2 << u"lock"_s << Stopped << false;
    QTest::addRow("lock and unlock during the creation") << true << 2 << u"relock"_s << Stopped << false;
    QTest::addRow("cancel during the creation") << true << 2 << u"cancel"_s << Stopped << false;
    QTest::addRow("lock during the sign-in") << false << 2 << u"lock"_s << Stopped << false;
    QTest::addRow("cancel during the sign-in") << false << 2 << u"cancel"_s << Stopped << false;
    QTest::addRow("lock during the seal")
        << true << 3 << u"lock"_s << u"La zafrela se bloqueó durante el cifrado."_s << false;
    QTest::addRow("cancel during the seal") << true << 3 << u"cancel"_s << Cancelled << false;
}

// A lock or a cancel while the engine works is honoured when it returns:
// nothing is stored, and after a cancel during the seal, memory and the
// vault file are both as before, though the seal had written the file.
void TestBrowserPasskey::engineWaits()
{
    QFETCH(bool, creating);
    QFETCH(int, run);
    QFETCH(QString, action);
    QFETCH(QString, error);
    QFETCH(bool, stored);

    const QString path = scratch.filePath(u"esperas.kovault"_s);
    const QJsonArray before{PasskeyOptions::made(PasskeyOptions::OtherUserId)};
    VaultEditor editor;
    QVERIFY(open(editor, before));
    editor.persist = [&](QString &error) { return VaultFile::write(path, editor.content(), error); };
    QString ignored;
    QVERIFY(editor.persist(ignored));
    const QJsonObject container = editor.content();
    int touched = 0;
    editor.changed = [&touched] { ++touched; };

    CountedEngine engine(run);
    QJsonObject cancelReply;
    engine.during(run, &editor, [&] {
        if (action == u"lock"_s) {
            editor.lock();
        } else if (action == u"relock"_s) {
            editor.keeper().lock();
            QString error;
            QVERIFY(editor.keeper().unlock(Password, error));
        } else {
            cancelReply = editor.browserInteraction(cancelRequest(action == u"cancel"_s ? Site : Site + u"/"_s));
        }
    });
    PasskeyDialogs dialogs;
    const QJsonObject reply = editor.browserInteraction(creating ? createRequest() : getRequest());
    if (error.isEmpty())
        QCOMPARE(reply.value(u"ok"_s), QJsonValue(true));
    else
        QCOMPARE(reply, failed(error));
    QCOMPARE(dialogs.titles.size(), run == 1 && !error.isEmpty() ? 0 : 1);
    if (action.startsWith(u"cancel"_s))
        QCOMPARE(cancelReply, Ok);

    if (!editor.isUnlocked())
        QVERIFY(editor.unlock(Password, ignored));
    QCOMPARE(editor.records().size(), before.size() + (stored ? 1 : 0));
    QCOMPARE(touched, stored ? 1 : 0);
    QJsonObject onDisk;
    QVERIFY(VaultFile::read(path, onDisk, ignored));
    QCOMPARE(onDisk, editor.content());
    if (!stored) {
        QCOMPARE(editor.records(), before);
        QCOMPARE(editor.content(), container);
    }
}

// A seal that cannot write keeps the records and the envelope as they were.
void TestBrowserPasskey::sealFails()
{
    VaultEditor editor;
    const QJsonArray before{record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)};
    QVERIFY(open(editor, before));
    const QJsonObject container = editor.content();
    editor.persist = [](QString &error) {
        error = u"Disco lleno."_s;
        return false;
    };
    PasskeyDialogs dialogs;
    QCOMPARE(editor.browserInteraction(createRequest()), failed(u"Disco lleno."_s));
    QCOMPARE(editor.records(), before);
    QCOMPARE(editor.content(), container);
    QCOMPARE(rowCount(editor), 1);
}

void TestBrowserPasskey::secondRequest_data()
{
    QTest::addColumn<QJsonObject>("second");
    QTest::addColumn<QJsonObject>("secondReply");
    QTest::addColumn<bool>("closes");

    const QJsonObject fill{{u"op"_s, u"fill"_s}, {u"origin"_s, Site}, {u"requestId"_s, OtherId}};
    const QJsonObject save{{u"op"_s, u"password_save"_s},
                           {u"origin"_s, Site},
                           {u"username"_s, u"ana"_s},
                           {u"password"_s, u"x"_s},
                           {u"requestId"_s, OtherId}};
    QTest::addRow("sign-in") << passkeyRequest(u"passkey_get"_s, PasskeyOptions::signIn(), Site, OtherId)
                             << failed(PasskeyPending) << false;
    QTest::addRow("creation, same id") << createRequest() << failed(PasskeyPending) << false;
    QTest::addRow("fill") << fill << failed(u"Ya hay una solicitud pendiente."_s) << false;
    QTest::addRow("save") << save << failed(u"Ya hay una solicitud pendiente."_s) << false;
    QTest::addRow("cancel, another origin") << cancelRequest(u"https://example.com/"_s) << Ok << false;
    QTest::addRow("cancel") << cancelRequest() << Ok << true;
}

// One passkey request at a time: while its dialog is open, another one is
// refused and the first goes on untouched, unless the browser cancels it.
void TestBrowserPasskey::secondRequest()
{
    QFETCH(QJsonObject, second);
    QFETCH(QJsonObject, secondReply);
    QFETCH(bool, closes);

    VaultEditor editor;
    const QJsonArray before{storedPasskey(u"example.com"_s, u"AAAA"_s, u"ana"_s),
                            record(u"Correo"_s, u"ana"_s, Site, u"uno"_s)};
    QVERIFY(open(editor, before));
    PasskeyDialogs dialogs;
    QJsonObject during;
    bool closed = false;
    dialogs.act = [&](QDialog *dialog) {
        during = editor.browserInteraction(second);
        closed = !dialog->isVisible();
        if (!closed)
            confirm(dialog);
    };
    const QJsonObject reply = editor.browserInteraction(createRequest());
    QCOMPARE(during, secondReply);
    QCOMPARE(closed, closes);
    QCOMPARE(dialogs.titles.size(), 1);
    if (closes) {
        QCOMPARE(reply, failed(NotVerified));
        QCOMPARE(editor.records(), before);
    } else {
        QCOMPARE(reply.value(u"ok"_s), QJsonValue(true));
        QCOMPARE(editor.records().size(), before.size() + 1);
    }
    // The request is over: the next one runs as new.
    dialogs.act = [](QDialog *dialog) { dialog->reject(); };
    QCOMPARE(editor.browserInteraction(getRequest()), failed(NotVerified));
}

QTEST_MAIN(TestBrowserPasskey)
#include "tst_browserpasskey.moc"
