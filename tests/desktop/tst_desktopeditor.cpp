/*
 * Tests the editor's desktop features without an X display or a real keyring, by pointing the
 * editor at two small Python scripts in a temporary folder. Both scripts log each request to a
 * file there and sleep for the time in the "delay" file, so tests can tell whether a helper ran
 * and can make something happen while the editor waits for it. The tests work through ribbon
 * commands, direct calls and the session's callbacks. State outside the editor, such as settings,
 * logs, the delay and the autostart folder, is reset before each test.
 */
#include "app/zafrelawindow.h"
#include "desktop/vaultapps.h"
#include "desktop/vaulthello.h"
#include "desktop/vaultsession.h"
#include "desktop/vaultstartup.h"
#include "support/editorfixture.h"
#include "support/windowscript.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

// The editor's desktop side: its session watcher, the "Aplicaciones" tab
// with start at login, and quick unlock through its commands with a stand-in
// helper that keeps the real one's promise (the same secret for the same key
// and nonce) and the real engine.
class TestDesktopEditor : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The autostart folder under XDG_CONFIG_HOME. It is emptied before each test, and one test
    // puts a plain file in its place.
    QString m_autostart;

    // The command names and check boxes of one ribbon tab, in layout order.
    static QStringList tabItems(VaultEditor &editor, const QString &title)
    {
        QStringList items;
        auto *ribbon = editor.findChild<QTabWidget *>(u"ribbon"_s);
        // Without a ribbon or a matching tab the result is an empty list, which shows up as a
        // mismatch in the caller's comparison.
        for (int i = 0; ribbon && i < ribbon->count(); ++i) {
            if (ribbon->tabText(i) != title)
                continue;
            QLayout *row = static_cast<QScrollArea *>(ribbon->widget(i))->widget()->layout();
            for (int at = 0; at < row->count(); ++at) {
                // Spacers and nested layouts have no widget and give null here, so they are left
                // out of the list.
                QWidget *widget = row->itemAt(at)->widget();
                if (auto *box = qobject_cast<QCheckBox *>(widget))
                    items << box->objectName() + u':' + box->text();
                else if (widget)
                    items << widget->property("commandName").toString();
            }
        }
        return items;
    }

    // The scripts read this file on every run, so a new delay takes effect from the next request.
    // Tests set it after the preparing calls, to keep those quick.
    void setDelay(const QByteArray &seconds)
    {
        QFile file(m_dir.filePath(u"delay"_s));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(seconds);
    }

    // The stand-in helper, on a computer that has what quick unlock needs.
    void useHelper(VaultEditor &editor)
    {
        // This must be set before the first quick unlock command, or the editor would go to its
        // default helper.
        editor.helloLimits().script = m_dir.filePath(u"helper.py"_s);
        editor.helloLimits().present = [] { return VaultHello::Presence{true, true, true}; };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(m_dir.isValid());
        QFile file(m_dir.filePath(u"helper.py"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The secret is the SHA-256 of key and nonce together, so asking again with the stored
        // pair gives back the same bytes and the vault can be reopened. The operation's name is
        // logged before the sleep, which means that even a request cut short leaves its trace in
        // "requests".
        file.write("import base64, hashlib, json, os, sys, time\n"
                   "here = os.path.dirname(sys.argv[0])\n"
                   "request = json.loads(sys.stdin.read())\n"
                   "open(os.path.join(here, 'requests'), 'a').write(request['op'] + '\\n')\n"
                   "time.sleep(float(open(os.path.join(here, 'delay')).read() or 0))\n"
                   "secret = hashlib.sha256((request['key'] + request['nonce']).encode()).digest()\n"
                   "print(json.dumps({'ok': True, 'key': base64.b64encode(secret).decode()}))\n");
        QFile apps(m_dir.filePath(u"apps.py"_s));
        QVERIFY(apps.open(QIODevice::WriteOnly));
        // Answers the capture and the fill alike, with a fixed path and title. A request without a
        // password logs an empty line, so the "fills" file shows both the order of the requests
        // and what would have been typed.
        apps.write("import json, os, sys, time\n"
                   "here = os.path.dirname(sys.argv[0])\n"
                   "request = json.loads(sys.stdin.read())\n"
                   "open(os.path.join(here, 'fills'), 'a').write(request.get('password', '') + '\\n')\n"
                   "time.sleep(float(open(os.path.join(here, 'delay')).read() or 0))\n"
                   "print(json.dumps({'ok': True, 'path': '/usr/bin/app', 'title': 'App'}))\n");
        m_autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart"_L1;
        QVERIFY(m_autostart.startsWith(u'/'));
    }

    // Qt Test calls this before each test function and again for each data row, so the rows of one
    // test don't see each other's settings or files.
    void init()
    {
        // Clears the settings of the organisation and application named in initTestCase, so those
        // names must be set first.
        QSettings().clear();
        QFile::remove(m_dir.filePath(u"requests"_s));
        QFile::remove(m_dir.filePath(u"fills"_s));
        setDelay("0");
        // The path may be a folder or, after the blocked row, a plain file. Each of the two calls
        // deals with one kind and does nothing to the other.
        QDir(m_autostart).removeRecursively();
        QFile::remove(m_autostart);
    }

    void constructionWiresTheWatcherAndTheTabs()
    {
        VaultEditor editor;
        QVERIFY(open(editor, {record(u"Correo"_s, u"ana"_s, {}, u"Secreta2024"_s)}));
        VaultSession *session = editor.session();
        QVERIFY(session && session->parent() == &editor);
        // Both callbacks must be set by the constructor: the session reports its events through
        // them, and the tests call one directly in place of a real event.
        QVERIFY(session->sessionCallback && session->hotKeyCallback);

        QCOMPARE(tabItems(editor, u"Autenticación"_s),
                 (QStringList{u"Activar desbloqueo rápido"_s, u"Desbloquear sin contraseña"_s,
                              u"Desactivar desbloqueo rápido"_s, u"Copiar código TOTP"_s}));
        QCOMPARE(tabItems(editor, u"Aplicaciones"_s),
                 (QStringList{u"Activar en aplicaciones"_s, u"Desactivar en aplicaciones"_s,
                              u"vaultStartup:Iniciar Zafrela al iniciar sesión"_s}));

        // The session ending locks at once.
        session->sessionCallback();
        QVERIFY(!editor.isUnlocked());
        QVERIFY(editor.records().isEmpty());
    }

    void applicationsCommandsRefuseWhatCannotWork()
    {
        VaultEditor editor;
        Dialogs dialogs;
        // The editor is still locked, and that is reported before any attempt to reserve the hot
        // key.
        command(editor, u"Activar en aplicaciones"_s)->click();
        QCOMPARE(dialogs.messages, QStringList{u"Desbloquea primero la zafrela."_s});

        // No X11 display here: the hot key cannot be reserved.
        QVERIFY(open(editor, {}));
        dialogs.messages.clear();
        command(editor, u"Activar en aplicaciones"_s)->click();
        QCOMPARE(dialogs.messages, QStringList{u"No se pudo reservar Ctrl+Mayús+F12; puede estar en uso."_s});
        QVERIFY(!editor.session()->hotKeyActive);
    }

    void startupBoxFollowsWhatIsInForce_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::addRow("written") << false;
        QTest::addRow("folder cannot take the entry") << true;
    }

    void startupBoxFollowsWhatIsInForce()
    {
        QFETCH(bool, blocked);
        if (blocked) {
            QFile blocker(m_autostart); // a file where the folder belongs stops even root
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        VaultEditor editor;
        auto *box = editor.findChild<QCheckBox *>(u"vaultStartup"_s);
        QVERIFY(box && !box->isChecked());
        Dialogs dialogs;
        box->setChecked(true);
        // The box has to show the result and not the click: when the entry cannot be written, it
        // goes back to unchecked. Exactly one message is expected, so setting the box back must
        // not start another change with a warning of its own.
        QCOMPARE(VaultStartup::enabled(), !blocked);
        QCOMPARE(box->isChecked(), !blocked);
        QCOMPARE(dialogs.messages,
                 blocked ? QStringList{u"No se pudo cambiar el inicio de Zafrela al iniciar sesión."_s}
                         : QStringList{});

        if (!blocked) {
            VaultEditor later; // a new editor reads the state in force
            QVERIFY(later.findChild<QCheckBox *>(u"vaultStartup"_s)->isChecked());
            box->setChecked(false);
            QVERIFY(!VaultStartup::enabled());
            QVERIFY(dialogs.messages.isEmpty());
        }
    }

    void quickUnlockThroughTheCommands()
    {
        const QJsonArray records{record(u"Correo"_s, u"ana"_s, {}, u"Secreta2024"_s)};
        VaultEditor editor;
        // The order of steps matters: the link is created while the vault is open, then used after
        // a lock, then removed while it is open again.
        useHelper(editor);
        QVERIFY(open(editor, records));
        Dialogs dialogs;
        QStringList titles;
        dialogs.during = [&](QWidget *modal) { titles << modal->windowTitle(); };

        command(editor, u"Activar desbloqueo rápido"_s)->click();
        QCOMPARE(dialogs.messages,
                 QStringList{u"Vinculación local creada. Conserva tu contraseña maestra para recuperar la zafrela."_s});
        QCOMPARE(titles, QStringList{u"Desbloqueo rápido"_s});

        editor.lock();
        dialogs.messages.clear();
        command(editor, u"Desbloquear sin contraseña"_s)->click();
        // A successful unlock is silent; the records compared below show that the vault was really
        // decrypted with the recovered secret.
        QVERIFY(dialogs.messages.isEmpty());
        QVERIFY(editor.isUnlocked());
        QCOMPARE(editor.records(), records);

        // Disabled, the record is gone and unlocking says so.
        command(editor, u"Desactivar desbloqueo rápido"_s)->click();
        editor.lock();
        command(editor, u"Desbloquear sin contraseña"_s)->click();
        // The list was last cleared before the successful unlock, so this also shows that
        // disabling brought up no message.
        QCOMPARE(dialogs.messages,
                 QStringList{u"El desbloqueo rápido no está activado para esta zafrela en este equipo."_s});
        QVERIFY(!editor.isUnlocked());
    }

    // Where it could not work, the command says why and runs nothing.
    void quickUnlockCommandSaysWhatIsMissing()
    {
        VaultEditor editor;
        useHelper(editor);
        // Replaces the answer given by useHelper; only the first of the three values is false, and
        // the message names just that one as missing.
        editor.helloLimits().present = [] { return VaultHello::Presence{false, true, true}; };
        QVERIFY(open(editor, {}));
        Dialogs dialogs;
        command(editor, u"Activar desbloqueo rápido"_s)->click();
        QCOMPARE(dialogs.messages,
                 QStringList{u"El desbloqueo rápido no está disponible en este equipo: falta el "
                             u"llavero del escritorio (Secret Service)."_s});
        QVERIFY(!QFile::exists(m_dir.filePath(u"requests"_s)));
        QVERIFY(VaultHello::read(editor.vaultIdentifier()).key.isEmpty());
    }

    void newMasterPasswordForgetsTheRecord()
    {
        VaultEditor editor;
        useHelper(editor);
        QVERIFY(open(editor, {}));
        QString error;
        // Called directly and not through the command, since only the stored record matters here.
        // The check after it makes sure there is something to forget.
        QVERIFY2(editor.enableHello(error), qPrintable(error));
        QVERIFY(!VaultHello::read(editor.vaultIdentifier()).key.isEmpty());
        const QString fresh = u"otra contraseña bien larga"_s;
        // The two answers are the new password and its repetition, so they have to be equal.
        Dialogs dialogs({fresh, fresh});
        command(editor, u"Cambiar contraseña maestra"_s)->click();
        QCOMPARE(dialogs.messages, QStringList{u"Contraseña maestra cambiada."_s});
        QVERIFY(VaultHello::read(editor.vaultIdentifier()).key.isEmpty());
    }

    void lockDuringSignEndsTheUnlock()
    {
        VaultEditor editor;
        useHelper(editor);
        QVERIFY(open(editor, {}));
        QString error;
        QVERIFY2(editor.enableHello(error), qPrintable(error));
        editor.lock();
        // The helper answers after 0.6 seconds at the earliest and the timer fires at 0.2, so the
        // lock falls inside the wait. This relies on the editor processing events while it waits.
        // The key that arrives afterwards must no longer open the vault.
        setDelay("0.6");
        Dialogs dialogs;
        QTimer::singleShot(200, &editor, [&editor] { editor.session()->sessionCallback(); });
        command(editor, u"Desbloquear sin contraseña"_s)->click();
        QCOMPARE(dialogs.messages, QStringList{u"La sesión se bloqueó durante la verificación."_s});
        QVERIFY(!editor.isUnlocked());
    }

    // The window replaces the editor while one of its helpers runs: the old
    // editor stays until its wait has returned into it, then goes.
    void replacedEditorOutlivesItsHelperWait_data()
    {
        QTest::addColumn<bool>("quickUnlock");
        QTest::addRow("quick unlock") << true;
        QTest::addRow("application fill") << false;
    }

    void replacedEditorOutlivesItsHelperWait()
    {
        QFETCH(bool, quickUnlock);
        ZafrelaWindow window(false);
        // A QPointer becomes null when its object is deleted, so the test can ask whether the old
        // editor still exists without touching freed memory.
        QPointer<VaultEditor> old = window.editor;
        useHelper(*old);
        old->appsLimits().script = m_dir.filePath(u"apps.py"_s);
        QVERIFY(open(*old, {record(u"Correo"_s, u"ana"_s, {}, u"Secreta2024"_s)}));
        QString error;
        if (quickUnlock) {
            QVERIFY2(old->enableHello(error), qPrintable(error));
            old->lock();
        } else {
            // Set by hand because no hot key can be reserved without an X display; the fill itself
            // is then called directly.
            old->session()->hotKeyActive = true;
        }
        setDelay("1");
        // Fires at 0.2 seconds, while the call below is still waiting for a script that sleeps for
        // one second. The new vault therefore replaces the editor whose own method is on the
        // stack, and deleting it at that point would leave the call returning into a destroyed
        // object.
        QTimer::singleShot(200, &window, [&] {
            WindowScript::Script script({WindowScript::file(m_dir.filePath(u"nueva.kovault"_s))});
            window.newVault();
        });
        if (quickUnlock) {
            QVERIFY(!old->unlockHello(error));
            QCOMPARE(error, u"La sesión se bloqueó durante la verificación."_s);
        } else {
            old->applicationFill();
        }
        // The old editor must still exist right after its call returns, though the window already
        // has another one and the old one is locked. Its deletion comes only once events run
        // again, hence the polling check at the end.
        QVERIFY(!old.isNull());
        QVERIFY(window.editor != old.data());
        QVERIFY(!old->isUnlocked());
        QTRY_VERIFY(old.isNull());
    }

    // A synchronised container taken over while the fill's dialog is open
    // puts a new record first: the record chosen is bound and filled.
    void takeoverDuringTheFillDialog()
    {
        VaultEditor editor;
        editor.appsLimits().script = m_dir.filePath(u"apps.py"_s);
        // The fixed ids let a record be recognised after its position in the vault has changed.
        QJsonObject first = record(u"Primera"_s, u"ana"_s, {}, u"Primera2024"_s);
        first.insert("id"_L1, "5d0c2a4e-1b7f-4c3a-9e8d-0a1b2c3d4e5f"_L1);
        QJsonObject chosen = record(u"Elegida"_s, u"luis"_s, {}, u"Elegida2024"_s);
        chosen.insert("id"_L1, "6e1d3b5f-2c8a-4d4b-8f9e-1b2c3d4e5f60"_L1);
        QJsonObject arrived = record(u"Llegada"_s, u"eva"_s, {}, u"Llegada2024"_s);
        arrived.insert("id"_L1, "7f2e4c6a-3d9b-4e5c-9a0f-2c3d4e5f6071"_L1);
        QVERIFY(open(editor, {first, chosen}));
        editor.session()->hotKeyActive = true;
        Dialogs dialogs;
        dialogs.during = [&](QWidget *modal) {
            if (modal->windowTitle() != u"Rellenar contraseña en aplicación"_s)
                return;
            QString error;
            // The vault changes under the open dialog from first, chosen to arrived, first,
            // chosen. The list was filled earlier, so its index 1 still means the chosen record,
            // which is now at index 2 in the vault. Going by position would bind and type the
            // password of the first record instead.
            QVERIFY2(editor.keeper().accept(container(seal({arrived, first, chosen}), editor.vaultIdentifier()), error),
                     qPrintable(error));
            modal->findChild<QComboBox *>()->setCurrentIndex(1);
            const auto buttons = modal->findChild<QDialogButtonBox *>()->buttons();
            for (QAbstractButton *button : buttons)
                if (button->text() == u"Vincular y rellenar"_s)
                    button->click();
        };
        // Returns only after the dialog and the fill are done, so the log can be read straight
        // away.
        editor.applicationFill();
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(u'|')));
        QFile fills(m_dir.filePath(u"fills"_s));
        QVERIFY(fills.open(QIODevice::ReadOnly));
        QCOMPARE(fills.readAll(), "\nElegida2024\n"); // capture, then fill
        // The path comes from the script's answer to the capture. Comparing the whole array also
        // shows that the other two records were left unbound and the new order was kept.
        chosen.insert("appPath"_L1, "/usr/bin/app"_L1);
        QCOMPARE(editor.records(), (QJsonArray{arrived, first, chosen}));
    }

    // SIGTERM (log-out, shutdown) ends the program as "Salir de Zafrela"
    // does: the window's editor locks and the event loop quits.
    void sigtermLocksAndQuits()
    {
        ZafrelaWindow window(false);
        window.show();
        QVERIFY(open(*window.editor, {record(u"Correo"_s, u"ana"_s, {}, u"Secreta2024"_s)}));
        // The signal is raised from within the running event loop. By default SIGTERM would end
        // the test process at once, so reaching the next line already shows that it was handled;
        // the 0 is the loop's normal exit code.
        QCOMPARE(TestSupport::runUntilQuit([] { ::raise(SIGTERM); }), 0);
        QVERIFY(window.quitRequested); // the window's own quit, not the watcher's fallback
        QVERIFY(!window.isVisible());
        QVERIFY(!window.editor->isUnlocked());
        QVERIFY(window.editor->records().isEmpty());
    }
};

QTEST_MAIN(TestDesktopEditor)
#include "tst_desktopeditor.moc"
