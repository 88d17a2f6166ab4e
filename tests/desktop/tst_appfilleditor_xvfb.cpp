/*
 * Runs an application fill in which this one process is both the vault editor and the target of
 * the typing. Each test unlocks an editor with the same five records, reserves the hot key through
 * the command, puts a password field in front and sends the key with xdotool. The Dialogs::during
 * hook then acts while the fill dialog is modal: it picks a credential or locks the editor. The
 * hot key must be active and the field's window in front before the key is sent, because the fill
 * is aimed at the window in front.
 */
#include "desktop/vaultsession.h"
#include "support/editorfixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

// Application fill from the editor on an X server: the feature turned on
// through its command, the hot key pressed through XTEST while this test's
// own password field is in front, the dialog answered, the real helper.
class TestAppFillEditor : public QObject
{
    Q_OBJECT

    static void focus(QLineEdit &field)
    {
        field.show();
        field.activateWindow();
        field.setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&field));
    }

    static QJsonObject bound(const QString &title, const QString &password, const QString &path)
    {
        QJsonObject entry = record(title, u"ana"_s, {}, password);
        entry.insert("appPath"_L1, path);
        return entry;
    }

    static QJsonArray records()
    {
        // Only the last two records may be offered. The first is bound to another program, the
        // second is made without a password, and the third is a passkey. The fourth holds this
        // program's path in upper case, so it is offered only if paths are compared without regard
        // to case.
        const QString self = QCoreApplication::applicationFilePath();
        QJsonObject passkey = record(u"Llave"_s, u"ana"_s, {}, u"NoSeOfrece1"_s);
        passkey.insert("credentialType"_L1, "passkey"_L1);
        return {bound(u"Otra app"_s, u"NoSeOfrece2"_s, u"/usr/bin/otra"_s), record(u"Sin clave"_s, u"ana"_s), passkey,
                bound(u"Esta app"_s, u"Vinculada2024"_s, self.toUpper()),
                record(u"Libre"_s, u"luis"_s, {}, u"Secreta2024"_s)};
    }

    // QProcess::execute waits for xdotool and returns -2 if it cannot be started, so a missing
    // tool fails here and not later as a dialog that never comes.
    static void pressHotKey() { QCOMPARE(QProcess::execute(u"xdotool"_s, {u"key"_s, u"ctrl+shift+F12"_s}), 0); }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
    }

    void confirmedFillBindsAndTypesThePassword()
    {
        VaultEditor editor;
        QVERIFY(open(editor, records()));
        Dialogs dialogs;
        command(editor, u"Activar en aplicaciones"_s)->click();
        QCOMPARE(dialogs.messages,
                 QStringList{u"Selecciona un campo de contraseña compatible y pulsa Ctrl+Mayús+F12. Zafrela "
                             u"identificará la aplicación y te pedirá confirmar la credencial."_s});
        QVERIFY(editor.session()->hotKeyActive);

        QLineEdit field;
        field.setEchoMode(QLineEdit::Password);
        field.setWindowTitle(u"Acceso de prueba"_s);
        focus(field);

        QStringList shown;
        QStringList offered;
        dialogs.during = [&](QWidget *modal) {
            if (modal->windowTitle() != u"Rellenar contraseña en aplicación"_s)
                return;
            auto *choice = modal->findChild<QComboBox *>();
            for (int i = 0; i < choice->count(); ++i)
                offered << choice->itemText(i);
            const auto labels = modal->findChildren<QLabel *>();
            for (QLabel *label : labels)
                shown << label->text();
            // Index 1 of the offered list is the unbound record, which sits at index 4 in the
            // vault; the binding is looked for there further down.
            choice->setCurrentIndex(1);
            const auto buttons = modal->findChild<QDialogButtonBox *>()->buttons();
            for (QAbstractButton *button : buttons)
                if (button->text() == u"Vincular y rellenar"_s)
                    button->click();
        };
        dialogs.messages.clear();
        pressHotKey();
        // Waiting for either outcome lets a refusal end the wait at once, and the next check then
        // prints its text.
        QTRY_VERIFY2(!offered.isEmpty() || !dialogs.messages.isEmpty(), "no dialog");
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(u'|')));
        QTRY_COMPARE(field.text(), u"Secreta2024"_s);
        QCOMPARE(offered, (QStringList{u"Esta app · ana"_s, u"Libre · luis"_s}));
        QVERIFY(shown.contains(u"Acceso de prueba\n"_s + QCoreApplication::applicationFilePath()));
        QCOMPARE(editor.records().at(4).toObject().value("appPath"_L1).toString(),
                 QCoreApplication::applicationFilePath());
        QVERIFY(dialogs.messages.isEmpty());
    }

    void lockDuringTheDialogFillsNothing()
    {
        VaultEditor editor;
        QVERIFY(open(editor, records()));
        const QJsonObject before = editor.content();
        Dialogs dialogs;
        command(editor, u"Activar en aplicaciones"_s)->click();
        QLineEdit field;
        field.setEchoMode(QLineEdit::Password);
        focus(field);

        bool asked = false;
        dialogs.during = [&](QWidget *modal) {
            if (modal->windowTitle() != u"Rellenar contraseña en aplicación"_s)
                return;
            asked = true;
            editor.lock(); // rejects the dialog
        };
        dialogs.messages.clear();
        pressHotKey();
        QTRY_VERIFY(asked);
        // There is no event to wait for when nothing should happen, so half a second is left for
        // stray key presses to reach the field.
        QTest::qWait(500);
        QVERIFY(field.text().isEmpty());
        QVERIFY(dialogs.messages.isEmpty());
        // Confirming is what stores the application's path, so a dialog ended by the lock must
        // leave the content as it was.
        QCOMPARE(editor.content(), before);
        QVERIFY(!editor.session()->hotKeyActive);
    }
};

QTEST_MAIN(TestAppFillEditor)
#include "tst_appfilleditor_xvfb.moc"
