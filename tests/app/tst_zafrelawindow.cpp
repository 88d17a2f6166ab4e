/*
 * Drives the application window from outside: it triggers menu entries and ribbon commands,
 * answers the dialogs they open, and then looks at the window's fields, status bar, settings and
 * the vault file on disk. A `Script` takes one handler per expected dialog, in order, and records
 * in `seen` what came up, so it has to exist before the call that opens the dialog. Settings, the
 * application style sheet and the theme property outlive a window, which is why each test starts
 * from cleared settings and its own temporary folder. Vaults to be opened are sealed beforehand
 * with `makeVault`; those created through the window reach the disk with their first encryption.
 */
#include "app/zafrelawindow.h"
#include "storage/vaultfile.h"
#include "vault/vaulteditor.h"
#include "vault/vaultui.h"

#include "support/fakeengine.h"
#include "support/testsupport.h"
#include "support/windowscript.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

using namespace Qt::StringLiterals;
using namespace WindowScript;

namespace {

// Long enough for the 12 characters that the creation prompt demands; used both for vaults sealed
// by `makeVault` and for those created in dialogs.
const QString Password = u"sal-y-pimienta-2024"_s;

// The application style sheet as the window should set it, with the theme's three colours filled
// in. It is compared as one string, so a changed space or a different order of rules in the window
// must be repeated here.
QString appSheet(const QString &text, const QString &background, const QString &selected)
{
    return u"QWidget{font-family:'Segoe UI';font-size:13px;color:"_s + text
        + u";}QMainWindow,QDialog,QMessageBox{background:"_s + background
        + u";}QMenuBar,QMenu,QToolBar,QTabWidget::pane{background:"_s + background
        + u";}QToolButton,QPushButton{padding:9px;border-radius:6px;}QLineEdit,QComboBox,QSpinBox{padding:7px;"
          u"background:"_s
        + background + u";color:"_s + text + u";}QMenu::item:selected{background:"_s + selected
        + u";}QStatusBar{background:"_s + background + u";color:"_s + text + u";}"_s;
}

// Finds an entry by its exact text: "Abrir zafrela…" with the ellipsis is the menu entry, "Abrir
// zafrela" without it the tool bar's. Actions that open a menu are passed over, so a menu's title
// is not taken for an entry. Null when nothing matches.
QAction *action(QWidget *window, const QString &text)
{
    const auto actions = window->findChildren<QAction *>();
    for (QAction *candidate : actions) {
        if (candidate->text() == text && !candidate->menu())
            return candidate;
    }
    return nullptr;
}

// Presses a ribbon command of the editor by its `commandName`, as a user would. The call returns
// once the command is done, including the dialogs it opened, so those must be scripted first.
void command(VaultEditor *editor, const QString &name)
{
    const auto buttons = editor->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->property("commandName").toString() == name) {
            button->click();
            return;
        }
    }
    // `QFAIL` leaves only this helper. The calling test is marked as failed but carries on with
    // its next line.
    QFAIL(qPrintable(u"no command "_s + name));
}

QString statusText(ZafrelaWindow &window)
{
    return window.statusBar()->currentMessage();
}

// An unreadable file and an empty one both give an empty array.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a vault sealed with `Password` without any window, for tests that start from an existing
// file. False means that nothing usable was written, so callers wrap it in `QVERIFY`.
bool makeVault(const QString &path, const QJsonArray &entries)
{
    return WindowScript::sealedVault(path, Password, entries);
}

// The encrypted part of the editor's content. A missing key gives an empty object, so an empty
// result means that nothing has been sealed or loaded yet.
QJsonObject envelopeOf(VaultEditor *editor)
{
    return editor->content().value(u"envelope"_s).toObject();
}

} // namespace

// Tests of the main window, each with a window of its own. Most pass false to the constructor,
// which leaves the last vault closed; true reopens it.
class TestZafrelaWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A default-constructed `QSettings` finds its storage by these two names, so they must be
        // set before `init` first uses one.
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        // Qt's own dialogs are widgets in this process, which the scripts can find, read and
        // answer; native ones would be out of their reach.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + "/zafrela.ico"_L1).isFile());
        // Otherwise closing a test's last window could end an event loop that the test is still
        // running.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    void init()
    {
        // Removes the last vault's path, the theme and the preferences that an earlier test
        // stored, all of which a new window would pick up.
        QSettings().clear();
        // Assigning the new folder deletes the previous test's folder with everything in it.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    void cleanup()
    {
        // Waits for windows that are still on their way out, and fails the test if one stays
        // visible, so that a forgotten dialog is blamed on the test that left it.
        QTRY_COMPARE(TestSupport::visibleTopLevels(), 0);
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    void construction()
    {
        ZafrelaWindow window(false);
        QCOMPARE(window.objectName(), u"zafrelaWindow"_s);
        // The usual size, unless the screen has less room (the offscreen one has).
        const QSize room = QGuiApplication::primaryScreen()->availableSize() * 0.92;
        // `boundedTo` takes the smaller value in each direction. A screen with 800×600 available
        // gives a room of 736×552, which is then both the size and the minimum; with 1920×1080
        // available the room is 1766×993 or so and the full 1160×800 applies.
        QCOMPARE(window.size(), QSize(1160, 800).boundedTo(room));
        QCOMPARE(window.minimumSize(), QSize(850, 620).boundedTo(room));
        QVERIFY(!window.windowIcon().isNull());
        QCOMPARE(window.windowTitle(), u"Zafrela"_s);
        QCOMPARE(statusText(window), u"Abre tu zafrela o crea una nueva. Tus archivos .kovault son compatibles."_s);
        QVERIFY(window.editor);
        QCOMPARE(window.centralWidget(), window.editor);
        QCOMPARE(window.editor->property("managedVault"), QVariant(true));
        // The three callbacks by which the editor reaches the window: to report a change, to have
        // itself written, and to ask for a location. A new editor needs all of them, as
        // `newVaultNormalisesTheChosenName` checks again.
        QVERIFY(window.editor->changed && window.editor->persist && window.editor->chooseLocation);
        QVERIFY(window.vaultPath.isEmpty());
        QVERIFY(!window.unsaved && !window.quitRequested && !window.trayIcon);

        QStringList menus;
        const auto menuActions = window.menuBar()->actions();
        for (QAction *menu : menuActions)
            menus << menu->text();
        QCOMPARE(menus, (QStringList{u"Archivo"_s, u"Credencial"_s, u"Vista"_s, u"Ayuda"_s}));
        QStringList file;
        const auto fileActions = menuActions[0]->menu()->actions();
        for (QAction *entry : fileActions)
            file << (entry->isSeparator() ? u"-"_s : entry->text());
        QCOMPARE(file,
                 (QStringList{u"Nueva zafrela"_s, u"Abrir zafrela…"_s, u"Guardar"_s, u"Guardar copia cifrada…"_s,
                              u"-"_s, u"Preferencias…"_s, u"-"_s, u"Salir de Zafrela"_s}));
        QCOMPARE(fileActions[0]->shortcut(), QKeySequence(QKeySequence::New));
        QCOMPARE(fileActions[1]->shortcut(), QKeySequence(QKeySequence::Open));
        QCOMPARE(fileActions[2]->shortcut(), QKeySequence(QKeySequence::Save));
        // The row commands of the current editor, with their keys.
        QStringList credential;
        const auto credentialActions = menuActions[1]->menu()->actions();
        for (QAction *entry : credentialActions) {
            if (entry->isSeparator())
                continue;
            credential << entry->text();
            // The entries have their keys from the start but stay disabled, as no vault is open
            // and no credential is selected.
            QVERIFY(!entry->shortcut().isEmpty() && !entry->isEnabled());
        }
        QCOMPARE(credential,
                 (QStringList{u"Copiar contraseña"_s, u"Copiar usuario"_s, u"Copiar código"_s, u"Copiar dirección"_s,
                              u"Abrir en el navegador"_s, u"Editar credencial"_s, u"Eliminar credencial"_s}));
        // The lists hold pointers, so this demands the editor's own actions and not copies with
        // the same texts. Enabling one in the editor therefore enables it in the menu.
        QCOMPARE(credentialActions, window.editor->credentialActions());
        QAction *dark = menuActions[2]->menu()->actions().value(0);
        QCOMPARE(dark->text(), u"Modo oscuro"_s);
        QVERIFY(dark->isCheckable() && !dark->isChecked());
        QCOMPARE(menuActions[3]->menu()->actions().value(0)->text(), u"Conectar con Chrome o Edge"_s);

        auto *tools = window.findChild<QToolBar *>();
        QCOMPARE(tools->windowTitle(), u"Zafrela"_s);
        QVERIFY(!tools->isMovable());
        QCOMPARE(tools->iconSize(), QSize(24, 24));
        QCOMPARE(tools->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QStringList toolTexts;
        const auto toolActions = tools->actions();
        for (QAction *entry : toolActions) {
            toolTexts << entry->text();
            QVERIFY(!entry->icon().isNull());
        }
        QCOMPARE(toolTexts, (QStringList{u"Nueva zafrela"_s, u"Abrir zafrela"_s, u"Guardar"_s}));
    }

    void title_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<QString>("title");
        // The title shows the file's name without its folder, then the application, then an
        // asterisk while something is unsaved. The paths need not exist.
        QTest::addRow("nothing") << QString() << false << u"Zafrela"_s;
        QTest::addRow("nothing, unsaved") << QString() << true << u"Zafrela *"_s;
        QTest::addRow("file") << u"/home/ana/Banco.kovault"_s << false << u"Banco.kovault · Zafrela"_s;
        QTest::addRow("file, unsaved") << u"/home/ana/Banco.kovault"_s << true << u"Banco.kovault · Zafrela *"_s;
    }

    void title()
    {
        QFETCH(QString, path);
        QFETCH(bool, unsaved);
        QFETCH(QString, title);
        ZafrelaWindow window(false);
        // Setting the fields directly and calling `updateTitle` tests the wording alone, without
        // files or dialogs.
        window.vaultPath = path;
        window.unsaved = unsaved;
        window.updateTitle();
        QCOMPARE(window.windowTitle(), title);
    }

    void extension_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("used");
        // The extension counts in upper, lower or mixed case and the name is kept as typed;
        // anything else gets ".kovault" appended, never swapped in. So "b.json" becomes
        // "b.json.kovault" and "b." becomes "b..kovault". Only the end of the path is looked at,
        // so a folder called "a.kovault" doesn't count.
        QTest::addRow("none") << u"/a/b"_s << u"/a/b.kovault"_s;
        QTest::addRow("lower case") << u"/a/b.kovault"_s << u"/a/b.kovault"_s;
        QTest::addRow("capitals") << u"/a/B.KOVAULT"_s << u"/a/B.KOVAULT"_s;
        QTest::addRow("mixed") << u"/a/b.KoVault"_s << u"/a/b.KoVault"_s;
        QTest::addRow("other extension") << u"/a/b.json"_s << u"/a/b.json.kovault"_s;
        QTest::addRow("dot only") << u"/a/b."_s << u"/a/b..kovault"_s;
        QTest::addRow("extension as folder") << u"/a.kovault/b"_s << u"/a.kovault/b.kovault"_s;
    }

    void extension()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, used);
        QCOMPARE(ZafrelaWindow::withExtension(chosen), used);
    }

    void newVaultNormalisesTheChosenName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::addRow("no extension") << u"Personal"_s << u"Personal.kovault"_s;
        QTest::addRow("capitals kept") << u"PERSONAL.KOVAULT"_s << u"PERSONAL.KOVAULT"_s;
    }

    void newVaultNormalisesTheChosenName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        ZafrelaWindow window(false);
        VaultEditor *first = window.editor;
        {
            // The block ends the script before the checks that follow, so it answers the dialogs
            // of this one command and no others.
            Script script({file(dir->filePath(name))});
            action(&window, u"Nueva zafrela"_s)->trigger();
            QCOMPARE(script.seen, QStringList{u"QFileDialog|Crear zafrela"_s});
            // `offered` records a file dialog's starting folder and proposed name, joined by a
            // bar. With no vault known, the folder is the home folder.
            QCOMPARE(script.offered, QStringList{QDir::homePath() + u"|Mi zafrela.kovault"_s});
        }
        QCOMPARE(window.vaultPath, dir->filePath(expected));
        // "Nueva zafrela" replaces the editor instead of emptying it, so the new one must again be
        // the central widget, be marked as managed and have its callbacks.
        QVERIFY(window.editor != first);
        QCOMPARE(window.centralWidget(), window.editor);
        QCOMPARE(window.editor->property("managedVault"), QVariant(true));
        QVERIFY(window.editor->changed && window.editor->persist && window.editor->chooseLocation);
        QCOMPARE(window.windowTitle(), expected + u" · Zafrela"_s);
        QCOMPARE(statusText(window), u"Pulsa Desbloquear para crear la contraseña maestra de la nueva zafrela."_s);
        // Nothing is on disk until the first encryption.
        QVERIFY(!QFileInfo::exists(window.vaultPath));
        // The last path is remembered only once a file has been written. Otherwise the next start
        // would look for a vault that was never created.
        QVERIFY(!QSettings().contains(u"vault/lastPath"_s));
    }

    void fileDialogsStartInTheVaultFolder_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("openedHere");
        QTest::addColumn<QString>("start");
        // `last` is a path inside the temporary folder, or empty for no vault; `openedHere` tells
        // whether the window opens that vault or just finds its path in the settings. In `start`,
        // "home" stands for the home folder.
        QTest::addRow("no vault yet") << QString() << false << u"home"_s;
        QTest::addRow("last vault") << u"bóveda/v.kovault"_s << false << u"bóveda"_s;
        QTest::addRow("open vault") << u"bóveda/v.kovault"_s << true << u"bóveda"_s;
        QTest::addRow("last vault's folder gone") << u"ida/v.kovault"_s << false << u"home"_s;
    }

    // Never the process's working folder: the last vault's folder, else home.
    void fileDialogsStartInTheVaultFolder()
    {
        QFETCH(QString, last);
        QFETCH(bool, openedHere);
        QFETCH(QString, start);
        // The working folder is moved to a place that is none of the expected answers, so a dialog
        // that started there would be noticed.
        const QString elsewhere = dir->filePath(u"trabajo"_s);
        QVERIFY(QDir().mkpath(elsewhere));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere));
        // A failed check returns from the test at once, and the guard puts the working folder back
        // even then.
        const auto back = qScopeGuard([previous] { QDir::setCurrent(previous); });
        if (!last.isEmpty()) {
            const QString path = dir->filePath(last);
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QVERIFY(makeVault(path, {}));
            QSettings().setValue(u"vault/lastPath"_s, path);
            // The vault is made and its path stored first, then its folder is removed. That leaves
            // a remembered path whose folder no longer exists.
            if (last.startsWith(u"ida/"_s))
                QVERIFY(QDir(QFileInfo(path).absolutePath()).removeRecursively());
        }
        ZafrelaWindow window(openedHere);
        Script script({reject()});
        action(&window, u"Abrir zafrela…"_s)->trigger();
        QCOMPARE(script.seen, QStringList{u"QFileDialog|Abrir zafrela"_s});
        const QString expected = start == u"home"_s ? QDir::homePath() : dir->filePath(start);
        // Nothing follows the bar, because the dialog for opening proposes no file name.
        QCOMPARE(script.offered, QStringList{expected + u"|"_s});
    }

    void preferencesDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("seconds");
        // The dialog's boxes are set to 15 and 90 in both rows. After cancelling, the defaults 5
        // and 20 must still be in force.
        QTest::addRow("accepted") << true << 15 << 90;
        QTest::addRow("cancelled") << false << 5 << 20;
    }

    // "Preferencias…" offers the defaults, within their ranges, and the open
    // editor follows what was accepted at once.
    void preferencesDialog()
    {
        QFETCH(bool, accept);
        QFETCH(int, minutes);
        QFETCH(int, seconds);
        ZafrelaWindow window(false);
        QString offered;
        // Triggering the action blocks until the dialog closes, so the handler that will answer it
        // has to be in place first.
        TestSupport::onNextModal([&](QWidget *modal) {
            auto *idle = modal->findChild<QSpinBox *>(u"idleLockMinutes"_s);
            auto *wipe = modal->findChild<QSpinBox *>(u"clipboardWipeSeconds"_s);
            // Without the spin boxes the dialog is still closed, so the test ends with `offered`
            // empty and fails below instead of waiting for ever.
            if (!idle || !wipe)
                return qobject_cast<QDialog *>(modal)->reject();
            // Read before the boxes are changed: values first, then the two ranges, which gives "5
            // 20 1-60 10-120".
            offered = u"%1 %2 %3-%4 %5-%6"_s.arg(idle->value())
                          .arg(wipe->value())
                          .arg(idle->minimum())
                          .arg(idle->maximum())
                          .arg(wipe->minimum())
                          .arg(wipe->maximum());
            idle->setValue(15);
            wipe->setValue(90);
            if (accept)
                qobject_cast<QDialog *>(modal)->accept();
            else
                qobject_cast<QDialog *>(modal)->reject();
        });
        action(&window, u"Preferencias…"_s)->trigger();
        QCOMPARE(offered, u"5 20 1-60 10-120"_s);
        // The timers count in milliseconds: 15 minutes are 900000 and 90 seconds are 90000. The
        // open editor must have them at once, without being replaced.
        QCOMPARE(window.editor->findChild<QTimer *>(u"vaultIdle"_s)->interval(), minutes * 60000);
        QCOMPARE(window.editor->findChild<QTimer *>(u"vaultClipboardClear"_s)->interval(), seconds * 1000);
        // Reading with the defaults as fallback lets the cancelled row pass whether the keys are
        // missing or hold the defaults.
        QCOMPARE(QSettings().value(u"idleLockMinutes"_s, 5).toInt(), minutes);
        QCOMPARE(QSettings().value(u"clipboardWipeSeconds"_s, 20).toInt(), seconds);
    }

    void newVaultIsWrittenByItsFirstEncryption()
    {
        ZafrelaWindow window(false);
        const QString path = dir->filePath(u"Nueva.kovault"_s);
        {
            // The password is asked for twice, because the vault is being created and not
            // unlocked.
            Script script({file(path), text(Password), text(Password)});
            action(&window, u"Nueva zafrela"_s)->trigger();
            // The location is known: no second file dialog.
            command(window.editor, u"Crear o desbloquear"_s);
            QCOMPARE(script.seen.size(), 3);
            QCOMPARE(script.seen[1], u"QInputDialog|Zafrela|Crea una contraseña maestra (mínimo 12 caracteres)"_s);
        }
        QVERIFY(window.editor->isUnlocked());
        // The "Credencial" menu and the status bar's "Deshacer" follow the new editor.
        QCOMPARE(window.menuBar()->actions().value(1)->menu()->actions(), window.editor->credentialActions());
        // The replaced editor's button may stay in the status bar until that editor is deleted, so
        // this waits until the new editor's button is the only one left.
        QTRY_COMPARE(window.statusBar()->findChildren<QPushButton *>(u"vaultUndoDelete"_s),
                     QList<QPushButton *>{window.editor->undoCommand()});
        QVERIFY(window.editor->undoCommand()->isHidden());
        QJsonObject container;
        QString error;
        QVERIFY2(VaultFile::read(path, container, error), qPrintable(error));
        // What is on disk must be the editor's content exactly, so the file is read back and
        // compared as a whole.
        QCOMPARE(container, window.editor->content());
        QVERIFY(!window.unsaved);
        QCOMPARE(QSettings().value(u"vault/lastPath"_s).toString(), path);
        QCOMPARE(statusText(window), u"Guardada y cifrada · Nueva.kovault"_s);
    }

    void changedCallbackVariants()
    {
        // Location known, nothing sealed yet: the first editor stays silent,
        // an editor of "Nueva zafrela" lets `save` say why nothing was saved.
        ZafrelaWindow window(false);
        // Setting the path by hand gives a known location with no envelope behind it, a state that
        // needs no dialog.
        window.vaultPath = dir->filePath(u"a.kovault"_s);
        const QString welcome = statusText(window);
        window.editor->touch();
        QVERIFY(window.unsaved);
        QCOMPARE(window.windowTitle(), u"a.kovault · Zafrela *"_s);
        QCOMPARE(statusText(window), welcome);

        {
            // `touch` left the window unsaved, so the question about unsaved changes comes before
            // the file dialog and has to be answered first.
            Script script({press(QMessageBox::Discard), file(dir->filePath(u"b.kovault"_s))});
            window.newVault();
        }
        window.editor->touch();
        QVERIFY(window.unsaved);
        QCOMPARE(window.windowTitle(), u"b.kovault · Zafrela *"_s);
        // Here the change does go through `save`, which has nothing sealed to write: it says so,
        // creates no file and leaves the window unsaved.
        QCOMPARE(statusText(window), u"Crea o desbloquea la zafrela antes de guardar."_s);
        QVERIFY(!QFileInfo::exists(dir->filePath(u"b.kovault"_s)));
    }

    void themeSwitching()
    {
        ZafrelaWindow window(false);
        // A window with no stored theme starts light and styles the whole application, not just
        // itself.
        QCOMPARE(qApp->styleSheet(), appSheet(u"#20363b"_s, u"#ffffff"_s, u"#e5f2ed"_s));
        QCOMPARE(qApp->property("kovraDarkTheme"), QVariant(false));
        QCOMPARE(window.editor->styleSheet(), VaultUI::styleSheet(false));

        QAction *dark = action(&window, u"Modo oscuro"_s);
        dark->trigger();
        // Switching has four effects checked here: the stored setting, the property that new
        // panels read, the application's sheet and the sheet of the editor already open.
        QCOMPARE(QSettings().value(u"darkTheme"_s), QVariant(true));
        QCOMPARE(qApp->property("kovraDarkTheme"), QVariant(true));
        QCOMPARE(qApp->styleSheet(), appSheet(u"#eaf3f1"_s, u"#21343b"_s, u"#304e50"_s));
        QCOMPARE(window.editor->styleSheet(), VaultUI::styleSheet(true));

        // A vault created afterwards comes up dark as well.
        {
            Script script({file(dir->filePath(u"oscura.kovault"_s))});
            action(&window, u"Nueva zafrela"_s)->trigger();
        }
        QCOMPARE(window.editor->styleSheet(), VaultUI::styleSheet(true));

        dark->trigger();
        QCOMPARE(QSettings().value(u"darkTheme"_s), QVariant(false));
        QCOMPARE(qApp->styleSheet(), appSheet(u"#20363b"_s, u"#ffffff"_s, u"#e5f2ed"_s));
        QCOMPARE(window.editor->styleSheet(), VaultUI::styleSheet(false));
    }

    void darkThemeIsRestoredAtStart()
    {
        QSettings().setValue(u"darkTheme"_s, true);
        ZafrelaWindow window(false);
        QVERIFY(action(&window, u"Modo oscuro"_s)->isChecked());
        QCOMPARE(qApp->styleSheet(), appSheet(u"#eaf3f1"_s, u"#21343b"_s, u"#304e50"_s));
        QCOMPARE(window.editor->styleSheet(), VaultUI::styleSheet(true));
        // The style sheet and the theme property belong to the application and outlive this
        // window, so they are set back to light here.
        window.applyTheme(false);
    }

    void nothingToSaveYet()
    {
        ZafrelaWindow window(false);
        // An empty script expects no dialog, and `seen` would list one that came up.
        Script script({});
        QVERIFY(!window.save());
        QCOMPARE(statusText(window), u"Crea o desbloquea la zafrela antes de guardar."_s);
        action(&window, u"Guardar copia cifrada…"_s)->trigger();
        QCOMPARE(statusText(window), u"Crea o abre una zafrela antes de guardar una copia."_s);
        // A dialog may open a moment after the call that caused it. The short wait lets the event
        // loop run so that it would be recorded.
        QTest::qWait(50);
        QVERIFY(script.seen.isEmpty());
    }

    void persistNeedsALocation()
    {
        ZafrelaWindow window(false);
        QString error;
        // Calls the callback as the editor would, with no location chosen. It must refuse with a
        // reason and leave the window's state and title as they were.
        QVERIFY(!window.editor->persist(error));
        QCOMPARE(error, u"Elige primero una ubicación con Nueva zafrela."_s);
        QVERIFY(!window.unsaved);
        QCOMPARE(window.windowTitle(), u"Zafrela"_s);
    }

    void cancelledLocationShowsNoPasswordDialog()
    {
        ZafrelaWindow window(false);
        Script script({reject()});
        command(window.editor, u"Crear o desbloquear"_s);
        // The location is asked for before the password. Cancelling the file dialog therefore ends
        // the command with no password dialog, no path and no envelope.
        QCOMPARE(script.seen, QStringList{u"QFileDialog|Crear zafrela cifrada"_s});
        QCOMPARE(script.offered, QStringList{QDir::homePath() + u"|Mi zafrela.kovault"_s});
        QVERIFY(window.vaultPath.isEmpty());
        QVERIFY(envelopeOf(window.editor).isEmpty());
    }

    // Create, fill, save, copy, quit, start again, unlock.
    void lifeThroughTheWindow()
    {
        const QString path = dir->filePath(u"Mi zafrela.kovault"_s);
        {
            // This inner block destroys the first window before the second is built below, so the
            // second can know the vault only from the settings and the file.
            ZafrelaWindow window(false);
            window.show();
            {
                // The name is entered without its extension; the window must add it, as the
                // comparison with `path` shows.
                Script script({file(dir->filePath(u"Mi zafrela"_s)), text(Password), text(Password)});
                command(window.editor, u"Crear o desbloquear"_s);
                QCOMPARE(script.seen,
                         (QStringList{u"QFileDialog|Crear zafrela cifrada"_s,
                                      u"QInputDialog|Zafrela|Crea una contraseña maestra (mínimo 12 caracteres)"_s,
                                      u"QInputDialog|Zafrela|Repite la contraseña"_s}));
            }
            QVERIFY(window.editor->isUnlocked());
            QCOMPARE(window.vaultPath, path);
            QJsonObject container;
            QString error;
            QVERIFY2(VaultFile::read(path, container, error), qPrintable(error));
            QCOMPARE(container, window.editor->content());
            // The change notification after creation saved it through `save`.
            QVERIFY(!window.unsaved);
            QCOMPARE(window.windowTitle(), u"Mi zafrela.kovault · Zafrela"_s);
            QCOMPARE(QSettings().value(u"vault/lastPath"_s).toString(), path);
            QCOMPARE(statusText(window), u"Guardada y cifrada · Mi zafrela.kovault"_s);

            // Every change is written at once.
            const QByteArray before = fileBytes(path);
            {
                Script script({form({{u"title"_s, u"Banco <Norte>"_s},
                                     {u"username"_s, u"ana"_s},
                                     {u"password"_s, u"s3creta-del-banco"_s}})});
                command(window.editor, u"Nueva credencial"_s);
                // Counts dialogs that came up with no handler left for them.
                QCOMPARE(script.unscripted, 0);
            }
            QCOMPARE(window.editor->records().size(), 1);
            // Nothing called `save` in between, so the changed bytes show that adding the
            // credential wrote the file by itself.
            QVERIFY(fileBytes(path) != before);
            QVERIFY(VaultFile::read(path, container, error));
            QCOMPARE(container, window.editor->content());
            QVERIFY(!window.unsaved);

            QVERIFY(window.save());
            QCOMPARE(statusText(window), u"Guardada y cifrada · Mi zafrela.kovault"_s);

            // The encrypted copy changes neither the title nor the last path.
            const QString copy = dir->filePath(u"copia"_s);
            {
                // The copy's name is normalised too: "copia" is written as "copia.kovault".
                Script script({file(copy)});
                action(&window, u"Guardar copia cifrada…"_s)->trigger();
                QCOMPARE(script.seen, QStringList{u"QFileDialog|Guardar copia cifrada"_s});
            }
            QJsonObject copied;
            QVERIFY(VaultFile::read(copy + ".kovault"_L1, copied, error));
            QCOMPARE(copied, window.editor->content());
            QCOMPARE(window.vaultPath, path);
            QCOMPARE(window.windowTitle(), u"Mi zafrela.kovault · Zafrela"_s);
            QCOMPARE(QSettings().value(u"vault/lastPath"_s).toString(), path);
            window.close();
            // Closing without a tray icon locks the vault. This is checked while the window, and
            // so its editor, still exists.
            QVERIFY(!window.editor->isUnlocked());
        }

        // Start again: the last vault comes back locked.
        ZafrelaWindow window(true);
        QCOMPARE(window.vaultPath, path);
        QCOMPARE(window.windowTitle(), u"Mi zafrela.kovault · Zafrela"_s);
        QCOMPARE(statusText(window), u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s);
        QVERIFY(!window.editor->isUnlocked());
        // Locked doesn't mean empty: the envelope was loaded from the file, while its records stay
        // out of reach until the password is given.
        QVERIFY(!envelopeOf(window.editor).isEmpty());
        {
            // An existing vault asks for its password once, then a box reports that it was wrong.
            // The size check below makes sure that the box says something beyond its title.
            Script script({text(u"no-es-la-contraseña"_s), press(QMessageBox::Ok)});
            command(window.editor, u"Crear o desbloquear"_s);
            QCOMPARE(script.seen.size(), 2);
            QVERIFY(script.seen[1].startsWith("QMessageBox|Zafrela|"_L1));
            QVERIFY(script.seen[1].size() > u"QMessageBox|Zafrela|"_s.size());
        }
        QVERIFY(!window.editor->isUnlocked());
        {
            Script script({text(Password)});
            command(window.editor, u"Crear o desbloquear"_s);
        }
        QVERIFY(window.editor->isUnlocked());
        QCOMPARE(window.editor->records().size(), 1);
        const QJsonObject record = window.editor->records().at(0).toObject();
        QCOMPARE(record.value(u"title"_s).toString(), u"Banco <Norte>"_s);
        QCOMPARE(record.value(u"username"_s).toString(), u"ana"_s);
        QCOMPARE(record.value(u"password"_s).toString(), u"s3creta-del-banco"_s);
        // Unlocking only reads the vault, so it must not count as a change.
        QVERIFY(!window.unsaved);
    }

    // The status bar tells the truth after each change of the vault's state.
    void statusFollowsTheVault()
    {
        const QString locked = u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s;
        const QString open = u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s;
        const QString path = dir->filePath(u"estado.kovault"_s);
        QVERIFY(makeVault(path, {}));
        ZafrelaWindow window(false);
        window.openPath(path);
        QCOMPARE(statusText(window), locked);
        {
            Script script({text(Password)});
            command(window.editor, u"Crear o desbloquear"_s);
        }
        QVERIFY(window.editor->isUnlocked());
        QCOMPARE(statusText(window), open);
        // Locked by the ribbon command here and by a direct call to `lock` at the end. The status
        // has to follow in both cases, so it can't hang on the button.
        command(window.editor, u"Bloquear"_s);
        QCOMPARE(statusText(window), locked);

        // A new vault: created, then saved at once.
        {
            Script script({file(dir->filePath(u"creada.kovault"_s))});
            window.newVault();
        }
        {
            Script script({text(Password), text(Password)});
            command(window.editor, u"Crear o desbloquear"_s);
        }
        QVERIFY(window.editor->isUnlocked());
        // Creating a vault unlocks it and then saves it, and the message of the save, which comes
        // last, is the one that stays.
        QCOMPARE(statusText(window), u"Guardada y cifrada · creada.kovault"_s);
        window.editor->lock();
        QCOMPARE(statusText(window), locked);
    }

    void startWithDeletedLastVault()
    {
        QSettings().setValue(u"vault/lastPath"_s, dir->filePath(u"gone.kovault"_s));
        // The script is set up before the window, so a dialog opened from the constructor would be
        // recorded as well.
        Script script({});
        ZafrelaWindow window(true);
        // A remembered file that is gone leaves the window as on a first start: no path, the plain
        // title and the welcome text.
        QVERIFY(window.vaultPath.isEmpty());
        QCOMPARE(window.windowTitle(), u"Zafrela"_s);
        QCOMPARE(statusText(window), u"Abre tu zafrela o crea una nueva. Tus archivos .kovault son compatibles."_s);
        QTest::qWait(50);
        QVERIFY(script.seen.isEmpty());
    }

    void damagedFileAsksNothing()
    {
        const QString damaged = dir->filePath(u"rota.kovault"_s);
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Sixty equal bytes are no vault container, so reading must fail.
        file.write(QByteArray(60, 'x'));
        file.close();

        ZafrelaWindow window(false);
        // Makes the window unsaved, so that the question about unsaved changes would come up if
        // the file were not looked at first.
        window.editor->touch();
        QVERIFY(window.unsaved);
        QCOMPARE(window.windowTitle(), u"Zafrela *"_s);
        QJsonObject ignored;
        QString expected;
        // Reads the file directly to learn the error text, which the box must then show unchanged.
        QVERIFY(!VaultFile::read(damaged, ignored, expected));
        {
            Script script({press(QMessageBox::Ok)});
            window.openPath(damaged);
            QCOMPARE(script.seen, QStringList{u"QMessageBox|Abrir zafrela|"_s + expected});
        }
        QVERIFY(window.vaultPath.isEmpty());
        // A file that can't be read costs nothing: the window keeps its vault and its unsaved
        // state.
        QVERIFY(window.unsaved);
    }

    void unsavedQuestionWhenOpening_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("status");
        QTest::addRow("cancel") << int(QMessageBox::Cancel) << false << QString();
        // -1 stands for closing the box without choosing a button, which must act like "cancel".
        // An empty status means that the message has to stay as it was.
        QTest::addRow("closing the box") << -1 << false << QString();
        QTest::addRow("discard") << int(QMessageBox::Discard) << true
                                 << u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s;
        // Nothing is sealed, so saving fails. That calls off the opening, because going on would
        // lose what the user asked to keep.
        QTest::addRow("save without envelope")
            << int(QMessageBox::Save) << false << u"Crea o desbloquea la zafrela antes de guardar."_s;
    }

    void unsavedQuestionWhenOpening()
    {
        QFETCH(int, answer);
        QFETCH(bool, opened);
        QFETCH(QString, status);
        const QString path = dir->filePath(u"otra.kovault"_s);
        QVERIFY(makeVault(path, {}));

        ZafrelaWindow window(false);
        window.editor->touch();
        // Taken after `touch` and before the question, so it is the message that a cancelled
        // opening must leave.
        const QString before = statusText(window);
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        {
            Script script({[&defaultButton, answer](QWidget *modal) {
                auto *box = qobject_cast<QMessageBox *>(modal);
                QVERIFY(box);
                // Checked inside the handler, since the box exists only while it is being
                // answered.
                QCOMPARE(box->standardButtons(), QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
                defaultButton = box->standardButton(box->defaultButton());
                if (answer < 0)
                    box->reject();
                else
                    TestSupport::pressButton(box, answer);
            }});
            window.openPath(path);
            QCOMPARE(script.seen,
                     QStringList{u"QMessageBox|Cambios sin guardar|¿Guardar los cambios de esta "
                                 u"zafrela antes de continuar?"_s});
        }
        QCOMPARE(defaultButton, QMessageBox::Save);
        QCOMPARE(window.vaultPath, opened ? path : QString());
        // The unsaved mark disappears only when the other vault really was opened.
        QCOMPARE(window.unsaved, !opened);
        QCOMPARE(statusText(window), status.isEmpty() ? before : status);
        QCOMPARE(envelopeOf(window.editor).isEmpty(), !opened);
        if (opened)
            QCOMPARE(QSettings().value(u"vault/lastPath"_s).toString(), path);
    }

    void unsavedQuestionWhenCreating()
    {
        ZafrelaWindow window(false);
        window.editor->touch();
        VaultEditor *first = window.editor;
        {
            Script script({press(QMessageBox::Cancel)});
            window.newVault();
            QCOMPARE(script.seen.size(), 1);
        }
        QCOMPARE(window.editor, first);
        {
            // Discarding and then cancelling the file dialog must change nothing. The answer takes
            // effect only once a new vault replaces the old one, so the editor and its unsaved
            // state are both still there.
            Script script({press(QMessageBox::Discard), reject()});
            window.newVault();
            QCOMPARE(script.seen.size(), 2);
        }
        QCOMPARE(window.editor, first);
        QVERIFY(window.unsaved);
        {
            Script script({press(QMessageBox::Discard), file(dir->filePath(u"nueva.kovault"_s))});
            window.newVault();
        }
        QVERIFY(window.editor != first);
        QVERIFY(!window.unsaved);
    }

    void newVaultWhileTheEngineWorks()
    {
        const QString path = dir->filePath(u"abierta.kovault"_s);
        QVERIFY(makeVault(path, {QJsonObject{{u"title"_s, u"Correo"_s}}}));
        ZafrelaWindow window(false);
        window.openPath(path);
        // Becomes null when the editor is deleted, so the test can watch the replaced editor go
        // without holding on to a dangling pointer.
        QPointer<VaultEditor> old = window.editor;
        const QString gate = dir->filePath(u"gate"_s);
        // An engine that waits until the gate is opened, which holds the unlock below in progress
        // for as long as the test needs.
        TestSupport::EngineOverride slow(TestSupport::gatedEngine(dir->path(), gate));
        // The timer fires while `unlock` is still waiting further up the call stack, as that call
        // keeps the event loop running. The vault is thus replaced in the middle of the old
        // editor's own function.
        QTimer::singleShot(200, &window, [&] {
            // The replacement below locks the old editor before its engine run can return.
            QVERIFY(TestSupport::openGate(gate));
            Script script({file(dir->filePath(u"nueva.kovault"_s))});
            window.newVault();
        });
        QString error;
        // The replaced editor is still there when its own engine run returns.
        QVERIFY(!old->unlock(Password, error));
        // The engine had the right password, but the session was locked in the meantime, so its
        // late result must be thrown away.
        QCOMPARE(error, u"La sesión se bloqueó durante el desbloqueo."_s);
        QVERIFY(window.editor != old.data());
        QVERIFY(!old->isUnlocked());
        // The old editor can't be deleted at once, with its own function still on the stack. It
        // goes later through the event loop, which this wait keeps running.
        QTRY_VERIFY(old.isNull());
    }

    void openReplacesTheVaultInTheSameEditor()
    {
        const QString path = dir->filePath(u"abierta.kovault"_s);
        QVERIFY(makeVault(path, {QJsonObject{{u"title"_s, u"Correo"_s}}}));
        ZafrelaWindow window(false);
        VaultEditor *editor = window.editor;
        {
            Script script({file(path)});
            action(&window, u"Abrir zafrela…"_s)->trigger();
            QCOMPARE(script.seen, QStringList{u"QFileDialog|Abrir zafrela"_s});
        }
        // Opening loads the file into the editor already there, whereas "Nueva zafrela" creates
        // another. Pointers to the editor stay good across an opening.
        QCOMPARE(window.editor, editor);
        QCOMPARE(window.vaultPath, path);
        QVERIFY(!window.editor->isUnlocked());
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        QCOMPARE(window.editor->records().at(0).toObject().value(u"title"_s).toString(), u"Correo"_s);
    }

    void firstWriteOfANewVaultFails()
    {
        // A folder that turns out to be a file: even root cannot write there.
        const QString blocker = dir->filePath(u"carpeta"_s);
        // The folder is real while the dialog is open, so that the path can be chosen. It is
        // swapped for a file before the first write.
        QVERIFY(QDir().mkpath(blocker));
        ZafrelaWindow window(false);
        {
            Script script({file(blocker + "/nueva.kovault"_L1)});
            window.newVault();
        }
        QVERIFY(QDir(blocker).removeRecursively());
        QFile plain(blocker);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        {
            // The password is accepted twice and only the write fails, so the error box is the
            // third dialog.
            Script script({text(Password), text(Password), press(QMessageBox::Ok)});
            command(window.editor, u"Crear o desbloquear"_s);
            QCOMPARE(script.seen.size(), 3);
            QVERIFY(script.seen[2].startsWith("QMessageBox|Zafrela|"_L1));
        }
        QVERIFY(statusText(window).startsWith("NO SE HA GUARDADO: "_L1));
        QVERIFY(statusText(window).size() > u"NO SE HA GUARDADO: "_s.size());
        // Nothing was ever there to save: quitting asks nothing.
        QVERIFY(!window.unsaved);
        QCOMPARE(window.windowTitle(), u"nueva.kovault · Zafrela"_s);
        // The envelope made for the failed write is taken back, so the editor is again one with
        // nothing created. The last path isn't stored either, as no file exists.
        QVERIFY(envelopeOf(window.editor).isEmpty());
        QVERIFY(!window.editor->isUnlocked());
        QVERIFY(!QSettings().contains(u"vault/lastPath"_s));
    }

    void laterWriteFailsAndKeepsTheEnvelope()
    {
        const QString folder = dir->filePath(u"boveda"_s);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/v.kovault"_L1;
        QVERIFY(makeVault(path, {QJsonObject{{u"title"_s, u"Antes"_s}}}));
        ZafrelaWindow window(false);
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        // Envelope and file bytes are kept from before the failure, to show afterwards that
        // neither has changed.
        const QJsonObject envelope = envelopeOf(window.editor);
        const QByteArray before = fileBytes(path);

        // The folder goes away and a file takes its name.
        QVERIFY(QDir().rename(folder, folder + ".moved"_L1));
        QFile plain(folder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        {
            // The form is accepted, but storing the new credential fails, which brings up the
            // error box.
            Script script({form({{u"title"_s, u"Después"_s}}), press(QMessageBox::Ok)});
            command(window.editor, u"Nueva credencial"_s);
            QCOMPARE(script.seen.size(), 2);
        }
        QVERIFY(statusText(window).startsWith("NO SE HA GUARDADO: "_L1));
        // The records came back: the file holds everything there is.
        QVERIFY(!window.unsaved);
        QCOMPARE(window.windowTitle(), u"v.kovault · Zafrela"_s);
        QCOMPARE(envelopeOf(window.editor), envelope);
        // The new record "Después" has been taken out again, leaving the single one from the file.
        // Memory and disk agree, so nothing is unsaved.
        QCOMPARE(window.editor->records().size(), 1);
        QCOMPARE(fileBytes(folder + ".moved/v.kovault"_L1), before);

        // `save` fails the same way and changes nothing.
        QVERIFY(!window.save());
        QVERIFY(statusText(window).startsWith("NO SE HA GUARDADO: "_L1));
        QCOMPARE(window.vaultPath, path);
    }

    void encryptedCopyFailureIsShown()
    {
        const QString path = dir->filePath(u"v.kovault"_s);
        QVERIFY(makeVault(path, {}));
        ZafrelaWindow window(false);
        window.openPath(path);
        // The dialog cannot pick a path below a file, so the path is
        // chosen in a real folder that is then replaced by a file.
        const QString folder = dir->filePath(u"sitio"_s);
        QVERIFY(QDir().mkpath(folder));
        // The handler picks the path and then swaps the folder for a file before the dialog's call
        // returns to the window. The window therefore gets a path that was good when chosen and
        // fails when written.
        Script script({[folder](QWidget *modal) {
                           file(folder + "/copia.kovault"_L1)(modal);
                           QDir(folder).removeRecursively();
                           QFile swap(folder);
                           QVERIFY(swap.open(QIODevice::WriteOnly));
                       },
                       press(QMessageBox::Ok)});
        action(&window, u"Guardar copia cifrada…"_s)->trigger();
        QCOMPARE(script.seen.size(), 2);
        QVERIFY(script.seen[1].startsWith("QMessageBox|Copia cifrada|"_L1));
        // A failed copy concerns the copy alone: the vault's own path and saved state stay as they
        // were.
        QCOMPARE(window.vaultPath, path);
        QVERIFY(!window.unsaved);
    }

    void helpExplainsTheExtension()
    {
        ZafrelaWindow window(false);
        Script script({press(QMessageBox::Ok)});
        action(&window, u"Conectar con Chrome o Edge"_s)->trigger();
        QCOMPARE(script.seen.size(), 1);
        const QString seen = script.seen.value(0);
        QVERIFY2(seen.startsWith(u"QMessageBox|Extensión de Zafrela|"_s), qPrintable(seen));
        // Both ways in: the packages, and a build folder's unpacked extension with its registration.
        for (const QLatin1StringView part :
             {"webext-zafrela-chromium"_L1, "webext-zafrela-firefox"_L1, "chrome://extensions"_L1, "about:addons"_L1,
              "edge://extensions"_L1, "carpeta de compilación"_L1, "Registrar en mis navegadores"_L1})
            QVERIFY2(seen.contains(QString::fromUtf8(part.data(), part.size())), part.data());
        // The text ends with the folder to load the extension from, worked out from where the
        // program runs and not fixed in the message.
        QVERIFY(seen.endsWith(u"\n\nCarpeta:\n"_s + QCoreApplication::applicationDirPath() + "/browser-extension"_L1));
    }

    void closing_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("quitRequested");
        QTest::addColumn<bool>("quits");
        // With a tray icon closing hides the window and keeps the program running, unless quitting
        // was asked for. Without one the window couldn't be brought back, so closing quits.
        QTest::addRow("tray shown: hides") << true << false << false;
        QTest::addRow("tray shown, quit requested") << true << true << true;
        QTest::addRow("no tray: quits") << false << false << true;
    }

    void closing()
    {
        QFETCH(bool, tray);
        QFETCH(bool, quitRequested);
        QFETCH(bool, quits);
        const QString path = dir->filePath(u"v.kovault"_s);
        QVERIFY(makeVault(path, {}));
        ZafrelaWindow window(false);
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        QSystemTrayIcon icon(window.windowIcon());
        if (tray) {
            icon.show();
            // The window only borrows this icon, which belongs to the test. The pointer is cleared
            // at the end because the icon, declared after the window, is destroyed first.
            window.trayIcon = &icon;
        }
        window.show();
        window.quitRequested = quitRequested;
        bool closed = false;
        bool unlockedAfter = false;
        // Runs the event loop around the close and returns its exit code: 0 when the window quit
        // by itself, 7 when the timer below had to end the loop.
        const int code = TestSupport::runUntilQuit([&] {
            closed = window.close();
            unlockedAfter = window.editor->isUnlocked();
            // Ending the loop here would lock too (about to quit): look first.
            if (!quits)
                QTimer::singleShot(200, qApp, [] { QCoreApplication::exit(7); });
        });
        QCOMPARE(code, quits ? 0 : 7);
        // When the window hides to the tray, `close` returns false because the closing was
        // refused, though the window is no longer visible.
        QCOMPARE(closed, quits);
        QVERIFY(!window.isVisible());
        // Hiding to the tray leaves the vault unlocked; quitting locks it.
        QCOMPARE(unlockedAfter, !quits);
        QVERIFY(!window.editor->isUnlocked());
        window.trayIcon = nullptr;
    }

    void closingWithUnsavedChanges_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("stays");
        QTest::addRow("cancel") << int(QMessageBox::Cancel) << true;
        // Saving fails because the editor has never sealed anything, and a failed save must keep
        // the window open just like "cancel".
        QTest::addRow("save fails") << int(QMessageBox::Save) << true;
        QTest::addRow("discard") << int(QMessageBox::Discard) << false;
    }

    void closingWithUnsavedChanges()
    {
        QFETCH(int, answer);
        QFETCH(bool, stays);
        ZafrelaWindow window(false);
        window.show();
        window.editor->touch();
        // Stands for quitting by the menu, so the close is meant to end the program.
        window.quitRequested = true;
        Script script({press(answer)});
        const int code = TestSupport::runUntilQuit([&] {
            window.close();
            if (stays)
                QTimer::singleShot(200, qApp, [] { QCoreApplication::exit(7); });
        });
        QCOMPARE(code, stays ? 7 : 0);
        QCOMPARE(window.isVisible(), stays);
        // A quit that was called off must also forget the request. Otherwise a later close, meant
        // to hide the window in the tray, would end the program.
        QCOMPARE(window.quitRequested, !stays);
        QCOMPARE(script.seen.size(), 1);
        window.hide();
    }

    void quittingLocksTheCurrentEditor()
    {
        const QString path = dir->filePath(u"v.kovault"_s);
        QVERIFY(makeVault(path, {}));
        ZafrelaWindow window(false);
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        // Quits the application without closing the window, which was never shown. The lock must
        // therefore hang on the application's end and not on the close event alone.
        QCOMPARE(TestSupport::runUntilQuit([] { QCoreApplication::quit(); }), 0);
        QVERIFY(!window.editor->isUnlocked());
    }

private:
    // The current test's folder, replaced by `init` before each test. It outlives the test
    // function, so windows and scripts local to a test are gone before their files are.
    std::unique_ptr<QTemporaryDir> dir;
};

// Creates the `QApplication` that windows, dialogs and the tray icon need, then runs the slots
// with `init` and `cleanup` around each.
QTEST_MAIN(TestZafrelaWindow)
#include "tst_zafrelawindow.moc"
