/*
 * Checks the window side of an application fill: which window is active, how windows are stacked
 * and where the keys land, with a real window manager and a client in its own process. The manager
 * is started once and serves all the tests. Each test activates the hot key while the editor is in
 * front, starts the client, waits until it is the active window and only then presses the key.
 * What happens during the dialog is recorded in the Dialogs::during hook, since the dialog has
 * closed by the time the test body goes on.
 */
#include "desktop/vaultsession.h"
#include "support/editorfixture.h"
#include "support/windowmanager.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

// Application fill as a user meets it: a window manager runs, the editor's
// window is shown, and a terminal-like client of another process is in
// front when the hot key is pressed.
class TestAppFillFront : public QObject
{
    Q_OBJECT

    WindowManager::Session manager;

    static void pressHotKey() { QCOMPARE(QProcess::execute(u"xdotool"_s, {u"key"_s, u"ctrl+shift+F12"_s}), 0); }

    // The modal must contain a QDialogButtonBox, which a QMessageBox also has. If no button
    // carries the given text, nothing is clicked and the modal stays open.
    static void answer(QWidget *modal, const QString &button)
    {
        const auto buttons = modal->findChild<QDialogButtonBox *>()->buttons();
        for (QAbstractButton *candidate : buttons)
            if (candidate->text() == button)
                candidate->click();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        // A failure in initTestCase makes Qt Test skip the test functions, so none of them runs
        // without a window manager.
        QVERIFY(manager.start());
    }

    // The dialog comes up in front of the client by itself, the editor's
    // window stays below it, and the password reaches the client.
    void confirmedFillTypesIntoTheClientInFront_data()
    {
        QTest::addColumn<QString>("editorState");
        QTest::addRow("shown") << u"shown"_s;
        QTest::addRow("minimised") << u"minimised"_s;
        QTest::addRow("hidden") << u"hidden"_s;
    }

    void confirmedFillTypesIntoTheClientInFront()
    {
        QFETCH(QString, editorState);
        VaultEditor editor;
        QVERIFY(open(editor, {record(u"Terminal"_s, u"ana"_s, {}, u"Secreta-2024"_s)}));
        editor.resize(900, 700);
        editor.show();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        Dialogs dialogs;
        command(editor, u"Activar en aplicaciones"_s)->click();
        QVERIFY(editor.session()->hotKeyActive);
        // This comes after activation, so the hot key has to keep working while the editor's
        // window is minimised or hidden.
        if (editorState == "minimised"_L1)
            editor.showMinimized();
        else if (editorState == "hidden"_L1)
            editor.hide();

        WindowManager::Client terminal;
        QVERIFY(terminal.start(u"Terminal de prueba"_s));
        QTRY_COMPARE(WindowManager::active(), terminal.window());

        bool asked = false;
        bool dialogActive = false;
        QList<std::uint64_t> stackWhileAsked;
        dialogs.during = [&](QWidget *modal) {
            if (modal->windowTitle() != u"Rellenar contraseña en aplicación"_s)
                return;
            asked = true;
            // The hook runs inside the modal dialog, so qWaitFor has to keep events going until
            // the window manager reports the dialog's native window as active. The result is kept
            // and checked after the dialog, where a failure ends the test itself.
            dialogActive
                = QTest::qWaitFor([&] { return WindowManager::active() == modal->windowHandle()->winId(); }, 5000);
            stackWhileAsked = WindowManager::stacking();
            answer(modal, u"Vincular y rellenar"_s);
        };
        dialogs.messages.clear();
        pressHotKey();
        QTRY_VERIFY(asked);
        QTRY_COMPARE(terminal.typed(), u"Secreta-2024"_s);
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(u'|')));
        QVERIFY(dialogActive);
        if (editorState == "shown"_L1) {
            // The list runs from bottom to top. With editor, client, dialog the indexes are 0, 1
            // and 2, and 0 < 1 passes; had the editor been raised over the client, it would fail.
            // The check for a missing editor comes first because indexOf would give -1, which is
            // also below the client's index.
            const qsizetype editorAt = stackWhileAsked.indexOf(editor.winId());
            QVERIFY(editorAt >= 0);
            QVERIFY2(editorAt < stackWhileAsked.indexOf(terminal.window()), "the editor's window came up");
        } else {
            // A minimised window may still be in the window manager's list, so being listed is
            // accepted for that state only.
            QVERIFY(!stackWhileAsked.contains(editor.winId()) || editor.isMinimized());
            QVERIFY(editorState == "minimised"_L1 ? editor.isMinimized() : !editor.isVisible());
        }
        QCOMPARE(WindowManager::active(), terminal.window());
    }

    // The client went away while the dialog was open: the same-window check
    // types nothing, and its warning takes the keyboard.
    void clientGoneMeanwhileTypesNothingAndTheWarningHasTheFocus()
    {
        VaultEditor editor;
        QVERIFY(open(editor, {record(u"Terminal"_s, u"ana"_s, {}, u"Secreta-2024"_s)}));
        editor.show();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        Dialogs dialogs;
        command(editor, u"Activar en aplicaciones"_s)->click();

        // Held by pointer so that the hook can end the client in the middle of the dialog.
        auto terminal = std::make_unique<WindowManager::Client>();
        QVERIFY(terminal->start(u"Terminal de prueba"_s));
        QTRY_COMPARE(WindowManager::active(), terminal->window());
        bool warningActive = false;
        dialogs.during = [&](QWidget *modal) {
            if (modal->windowTitle() == u"Rellenar contraseña en aplicación"_s) {
                // The client has to be gone before the button is clicked, because the window is
                // compared again after the confirmation.
                terminal.reset();
                answer(modal, u"Vincular y rellenar"_s);
            } else if (qobject_cast<QMessageBox *>(modal)) {
                warningActive
                    = QTest::qWaitFor([&] { return WindowManager::active() == modal->windowHandle()->winId(); }, 5000);
                // An active window is not enough for the keyboard to work: Qt must also have given
                // the focus to a widget inside the warning.
                warningActive
                    = warningActive && QTest::qWaitFor([&] {
                          return QApplication::focusWidget() && QApplication::focusWidget()->window() == modal;
                      });
            }
        };
        dialogs.messages.clear();
        pressHotKey();
        QTRY_COMPARE(dialogs.messages, QStringList{u"La ventana activa ya no es la capturada; no se rellenó nada."_s});
        QVERIFY(warningActive);
    }
};

QTEST_MAIN(TestAppFillFront)
#include "tst_appfillfront_xvfb.moc"
