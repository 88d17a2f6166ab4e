#include "support/editorfixture.h"
#include "support/windowmanager.h"

#include "passkeyoptions.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

const QString Site = u"https://example.com"_s;
const QString RequestId = u"5f0c8a2e-3b1d-4c6e-9a7f-0123456789ab"_s;

} // namespace

// A browser's requests as a user meets them: a window manager runs, a
// browser-like client of another process is in front, and the editor's
// window is shown, minimised or hidden.
class TestBrowserFocus : public QObject
{
    Q_OBJECT

    WindowManager::Session manager;

private Q_SLOTS:
    void initTestCase() { QVERIFY(manager.start()); }

    // The dialog comes up in front of the browser by itself, the editor's
    // window stays where it was, and the browser window is active again once
    // the dialog is answered.
    void confirmationComesForwardAndTheBrowserGetsTheFocusBack_data()
    {
        QTest::addColumn<QString>("editorState");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("fill, editor shown")
            << u"shown"_s << QJsonObject{{u"op"_s, u"fill"_s}, {u"origin"_s, Site}, {u"requestId"_s, RequestId}}
            << true;
        QTest::addRow("save cancelled, editor minimised") << u"minimised"_s
                                                          << QJsonObject{{u"op"_s, u"password_save"_s},
                                                                         {u"origin"_s, Site},
                                                                         {u"username"_s, u"luis"_s},
                                                                         {u"password"_s, u"Nueva-2024"_s},
                                                                         {u"requestId"_s, RequestId}}
                                                          << false;
        QTest::addRow("passkey registration, editor hidden") << u"hidden"_s
                                                             << QJsonObject{{u"op"_s, u"passkey_create"_s},
                                                                            {u"origin"_s, Site},
                                                                            {u"requestId"_s, RequestId},
                                                                            {u"options"_s, PasskeyOptions::creation()}}
                                                             << true;
    }

    void confirmationComesForwardAndTheBrowserGetsTheFocusBack()
    {
        QFETCH(QString, editorState);
        QFETCH(QJsonObject, request);
        QFETCH(bool, accepted);
        VaultEditor editor;
        QVERIFY(open(editor, {record(u"Ejemplo"_s, u"ana"_s, Site, u"Secreta-2024"_s)}));
        editor.resize(900, 700);
        editor.show();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        if (editorState == "minimised"_L1)
            editor.showMinimized();
        else if (editorState == "hidden"_L1)
            editor.hide();

        WindowManager::Client browser;
        QVERIFY(browser.start(u"Navegador de prueba"_s));
        QTRY_COMPARE(WindowManager::active(), browser.window());
        // The click that sent the request, later than anything this program
        // did, as the window manager and the browser's own user time see it.
        QVERIFY(browser.touch());
        QCOMPARE(QProcess::execute(u"xdotool"_s,
                                   {u"mousemove"_s, u"--window"_s, QString::number(browser.window()), u"100"_s, u"60"_s,
                                    u"click"_s, u"1"_s}),
                 0);

        bool dialogActive = false;
        QList<std::uint64_t> stackWhileAsked;
        const std::function<void()> stop = TestSupport::onEveryModal([&](QWidget *modal, int) {
            auto *dialog = qobject_cast<QDialog *>(modal);
            if (!dialog)
                return;
            dialogActive
                = QTest::qWaitFor([&] { return WindowManager::active() == dialog->windowHandle()->winId(); }, 5000);
            stackWhileAsked = WindowManager::stacking();
            if (auto *verification = dialog->findChild<QLineEdit *>(u"vaultPasskeyVerification"_s))
                verification->setText(Password);
            if (accepted)
                dialog->accept();
            else
                dialog->reject();
        });
        const QJsonObject reply = editor.browserInteraction(request);
        stop();
        QCOMPARE(reply.value(u"ok"_s).toBool(), accepted);
        QVERIFY(dialogActive);
        // A native window for the dialog makes none of the editor's widgets
        // native: they would show up as windows of their own.
        const QList<QWidget *> widgets = editor.findChildren<QWidget *>();
        QVERIFY(std::none_of(widgets.cbegin(), widgets.cend(),
                             [](const QWidget *widget) { return !widget->isWindow() && widget->internalWinId(); }));
        QVERIFY(!stackWhileAsked.isEmpty());
        if (editorState == "shown"_L1)
            QVERIFY2(stackWhileAsked.indexOf(editor.winId()) < stackWhileAsked.indexOf(browser.window()),
                     "the editor's window came up");
        else
            QVERIFY(editorState == "minimised"_L1 ? editor.isMinimized() : !editor.isVisible());
        QTRY_COMPARE(WindowManager::active(), browser.window());
    }
};

QTEST_MAIN(TestBrowserFocus)
#include "tst_browserfocus_xvfb.moc"
