/*
 * Drives a password vault editor the way its user would and checks what the list, search, folder
 * filter, commands, clipboard and delete then show. The editor tests build JSON records, open them
 * in a fresh VaultEditor through the fixture, pick a record, click a command and read back
 * records, labels or the clipboard. Another group works on VaultRows directly and compares rows
 * made in parts, on threads or after a change with a plain scan or with rows made from scratch.
 * Expected rows are given as record indices, which differ from view rows once a search stands. The
 * clipboard is shared by the whole process, so it is emptied before each test.
 */
#include "support/editorfixture.h"

#include "storage/vaultsettings.h"
#include "vault/vaultdocument.h"
#include "vault/vaulttotp.h"
#include "vault/vaultui.h"

#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <thread>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

// Both status texts must begin with "Zafrela " including the space, because statusOf() finds the
// label by that prefix. They assume the default idle time of five minutes, so a stored preference
// left behind by another test would break the comparison with the open text.
const QString LockedStatus = u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s;
const QString OpenStatus = u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s;

// Tests refer to these four records by index, so the order is part of their expectations. Record 2
// is a passkey and gets a prefix in its row; records 2 and 3 are given no password, and record 3
// has no address either. New records belong at the end, and they still change the tests that
// expect four rows.
QJsonArray sample()
{
    QJsonObject passkey = record(u"Portal"_s, u"ana.p"_s, u"https://portal.example.net"_s);
    passkey.insert(u"credentialType"_s, u"passkey"_s);
    passkey.insert(u"passkey"_s, QJsonObject{{u"rpId"_s, u"portal.example.net"_s}});
    return {
        record(u"Banco Central"_s, u"ana@correo.es"_s, u"https://Banca.Example.com/login"_s, u"clave-banco"_s),
        record(u"Correo"_s, u"ana"_s, u"https://mail.example.org"_s, u"clave-correo"_s),
        passkey,
        record(u"Ñandú Ópera"_s, u"ÉLITE"_s),
    };
}

// Returns an empty string when no label matches, so a missing status label shows up as a failed
// comparison rather than a crash.
QString statusOf(VaultEditor &editor)
{
    // The status label is the first label whose text names the vault state.
    const auto labels = editor.findChildren<QLabel *>();
    for (QLabel *label : labels)
        if (label->text().startsWith(u"Zafrela "_s))
            return label->text();
    return {};
}

// Takes the first line edit found, without an object name. A second QLineEdit placed ahead of the
// search field in the editor would silently redirect every test that types a search.
QLineEdit *searchOf(VaultEditor &editor)
{
    return editor.findChild<QLineEdit *>();
}

// The result holds record indices, not view rows: with "ana" searched in lettered() it is 0, 2, 4
// while the view rows are 0, 1, 2.
QList<int> visibleRows(VaultEditor &editor)
{
    return shownRecords(editor);
}

// Names the clipboard mode explicitly, so the separate mouse selection that some platforms keep is
// never read by mistake.
QString clipboardText()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

// Three of five records have "ana" as user name; each has its own password.
QJsonArray lettered()
{
    // The number in each password is the record's index, so a test can work out what a copy should
    // give: record 2 must yield "clave-2". Keep the two in step when adding or moving records.
    return {
        record(u"Alfa"_s, u"ana"_s, u"https://alfa.example"_s, u"clave-0"_s),
        record(u"Beta"_s, u"luis"_s, u"https://beta.example"_s, u"clave-1"_s),
        record(u"Gamma"_s, u"ana"_s, u"https://gamma.example"_s, u"clave-2"_s),
        record(u"Delta"_s, u"marta"_s, u"https://delta.example"_s, u"clave-3"_s),
        record(u"Épsilon"_s, u"ana"_s, u"https://epsilon.example"_s, u"clave-4"_s),
    };
}

// The label is used without a null check, so it must exist under this object name even when no
// record is current. In that state the tests expect it to read "Un espacio privado".
QString detailTitle(VaultEditor &editor)
{
    return editor.findChild<QLabel *>(u"vaultDetailTitle"_s)->text();
}

} // namespace

// QTest runs the private slots as tests in the order they are declared, and calls a slot ending in
// _data first to fill the table for the test of the same name. Anything that is a slot but not a
// test therefore has to stay out of the private section.
class TestList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These three names are special to QTest: initTestCase() runs once before the first test,
    // init() and cleanup() run around each test, and around each data row of a test that has a
    // table.
    void initTestCase();
    void init();
    void cleanup();

    void rows();
    void lockedList();
    void lockedSearchDisabled_data();
    void lockedSearchDisabled();
    void preferences_data();
    void preferences();
    void commandsEnabled_data();
    void commandsEnabled();
    void search_data();
    void search();
    void refreshKeepsFilter();
    void folderFilter_data();
    void folderFilter();
    void hiddenCurrentRow_data();
    void hiddenCurrentRow();
    void lastVisibleRowDeleted();
    void rowsMapToRecords_data();
    void rowsMapToRecords();
    void changeUnderFilter_data();
    void changeUnderFilter();
    void rowsInParts_data();
    void rowsInParts();
    void rowsAfterChange_data();
    void rowsAfterChange();
    void searchKeyByKey_data();
    void searchKeyByKey();
    void rowsAsRecordsComeIn_data();
    void rowsAsRecordsComeIn();
    void rowsOfAnUnlockInParts();
    void copyPassword();
    void clipboardWipe_data();
    void clipboardWipe();
    void copyTwiceRestarts();
    void rowMenu_data();
    void rowMenu();
    void clipboardStatus_data();
    void clipboardStatus();
    void lockWipesClipboard();
    void deleteEntry_data();
    void deleteEntry();
    void deleteSealFailure();
    void deleteUndo_data();
    void deleteUndo();
    void deleteInterruptedByLock_data();
    void deleteInterruptedByLock();

public Q_SLOTS:
    // Has to be a slot because QDesktopServices calls it by name, and has to be public so that
    // QTest does not run it as a test. It records the address instead of letting a browser or file
    // viewer open.
    void openedUrl(const QUrl &url) { opened << url; }

private:
    // Lives as long as the test object and is deleted with it. The gated engine and its gate file
    // are placed here.
    QTemporaryDir scratch;
    // Filled by openedUrl() and carried over between data rows, which is why rowMenu() clears it
    // before it starts.
    QList<QUrl> opened;
};

void TestList::initTestCase()
{
    QVERIFY(scratch.isValid());
    QVERIFY(QGuiApplication::clipboard());
}

// Without this, a password copied by one test would still be there for the next, and a check that
// nothing was copied could pass or fail by accident.
void TestList::init()
{
    QGuiApplication::clipboard()->clear();
}

// Runs after the test's local objects are gone. A dialog or window that outlives its test is
// reported against that test instead of disturbing the focus of a later one.
void TestList::cleanup()
{
    QCOMPARE(TestSupport::visibleTopLevels(), 0);
}

void TestList::rows()
{
    QJsonArray records = sample();
    // The title is a number, not a string. The row must still appear, with an empty title, so that
    // row positions keep matching record positions.
    records.append(QJsonObject{{u"title"_s, 42}, {u"url"_s, u"https://x.example"_s}});
    // Markup in a title must come out as the literal characters, not as bold text.
    records.append(QJsonObject{{u"title"_s, u"<b>Marcado</b>"_s}});
    VaultEditor editor;
    QVERIFY(open(editor, records));
    QCOMPARE(statusOf(editor), OpenStatus);

    QCOMPARE(rowCount(editor), records.size());
    struct Row
    {
        QString text, title, info;
    };
    const QList<Row> expected{
        {u"Banco Central\nana@correo.es"_s, u"Banco Central"_s, u"ana@correo.es\nhttps://Banca.Example.com/login"_s},
        {u"Correo\nana"_s, u"Correo"_s, u"ana\nhttps://mail.example.org"_s},
        {u"Clave de acceso · Portal\nana.p"_s, u"Clave de acceso · Portal"_s, u"ana.p\nhttps://portal.example.net"_s},
        {u"Ñandú Ópera\nÉLITE"_s, u"Ñandú Ópera"_s, u"ÉLITE\n"_s},
        {u"\n"_s, QString(), u"\nhttps://x.example"_s},
        {u"<b>Marcado</b>\n"_s, u"<b>Marcado</b>"_s, u"\n"_s},
    };
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(rowData(editor, i).toString(), expected.at(i).text);
        QCOMPARE(rowData(editor, i, VaultUI::DetailTitleRole).toString(), expected.at(i).title);
        QCOMPARE(rowData(editor, i, VaultUI::DetailInfoRole).toString(), expected.at(i).info);
    }
    QCOMPARE(rowTexts(editor).size(), expected.size());
    // Opening a vault makes no record current. Commands that need a record stay without a target
    // until one is chosen.
    QCOMPARE(currentRecord(editor), -1);
    QCOMPARE(list(editor)->selectionMode(), QAbstractItemView::SingleSelection);
    // With uniform sizes the view measures one row and reuses the result, which keeps a list of
    // thousands of rows quick. It holds only while all rows have the same height.
    QVERIFY(list(editor)->uniformItemSizes());
}

void TestList::lockedList()
{
    VaultEditor editor;
    QCOMPARE(statusOf(editor), LockedStatus);
    QVERIFY(open(editor, sample()));
    // Leaves a search standing with a single hit, so that the lock below has both rows and a
    // search text to remove.
    searchOf(editor)->setText(u"banco"_s);
    QCOMPARE(visibleRows(editor), QList<int>{0});

    editor.lock();
    QCOMPARE(rowCount(editor), 0);
    QCOMPARE(statusOf(editor), LockedStatus);
    // The locked screen keeps nothing of what was looked for.
    QCOMPARE(searchOf(editor)->text(), QString());
    QVERIFY(!searchOf(editor)->isUndoAvailable()); // nor can Ctrl+Z bring it back
    // Setting the text from code works even on a disabled field. It must bring back neither rows
    // nor the open status.
    searchOf(editor)->setText(u"correo"_s);
    QCOMPARE(rowCount(editor), 0);
    QCOMPARE(statusOf(editor), LockedStatus);

    // A search typed while locked goes at the next lock as well; the unlock
    // shows every row.
    editor.lock();
    QCOMPARE(searchOf(editor)->text(), QString());
    QString error;
    QVERIFY2(editor.unlock(Password, error), qPrintable(error));
    QCOMPARE(visibleRows(editor), (QList<int>{0, 1, 2, 3}));
}

// The steps build on one another: "unlock" restores and then unlocks, and "lock" restores, unlocks
// and locks. This tells a vault that was never opened apart from one that was open and closed
// again.
void TestList::lockedSearchDisabled_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("enabled");
    QTest::addRow("new editor") << u"none"_s << false;
    QTest::addRow("restored, locked") << u"restore"_s << false;
    QTest::addRow("unlocked") << u"unlock"_s << true;
    QTest::addRow("locked again") << u"lock"_s << false;
}

// A locked vault takes no typing: a master password typed into the search
// field would stand there in clear text.
void TestList::lockedSearchDisabled()
{
    QFETCH(QString, step);
    QFETCH(bool, enabled);
    VaultEditor editor;
    QString error;
    // In the "none" case nothing is restored, so the editor is checked in the state its
    // constructor leaves it in.
    if (step != u"none"_s)
        QVERIFY(editor.restore(container(seal(sample()), QJsonValue()), error));
    if (step == u"unlock"_s || step == u"lock"_s)
        QVERIFY2(editor.unlock(Password, error), qPrintable(error));
    if (step == u"lock"_s)
        editor.lock();
    QCOMPARE(searchOf(editor)->isEnabled(), enabled);
    // A widget has the keyboard focus only inside the active window, so the editor must be exposed
    // and active first. Otherwise the unlocked case would fail, and the locked cases would pass
    // without proving anything.
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    searchOf(editor)->setFocus(Qt::OtherFocusReason);
    QCOMPARE(searchOf(editor)->hasFocus(), enabled);
    editor.hide();
}

// An invalid QVariant means that the preference is not written at all, so the first row tests the
// defaults: 300000 ms is 5 minutes and 20000 ms is 20 seconds. The default text spells out
// "cinco", while chosen values appear as digits.
void TestList::preferences_data()
{
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<QVariant>("seconds");
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("wipeMs");
    QTest::addColumn<QString>("openText");
    QTest::addColumn<QString>("notice");
    const QString fiveMinutes = u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s;
    const QString twenty = u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 20 segundos."_s;
    QTest::addRow("nothing chosen") << QVariant() << QVariant() << 300000 << 20000 << fiveMinutes << twenty;
    QTest::addRow("chosen") << QVariant(12) << QVariant(45) << 720000 << 45000
                            << u"Zafrela abierta · Bloqueo tras 12 minutos sin actividad"_s
                            << u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 45 segundos."_s;
    // One minute takes the singular "minuto". Ten seconds is also the lowest wipe time, as the
    // next case shows.
    QTest::addRow("one minute") << QVariant(1) << QVariant(10) << 60000 << 10000
                                << u"Zafrela abierta · Bloqueo tras 1 minuto sin actividad"_s
                                << u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 10 segundos."_s;
    // Values outside the range move to its nearest end: 500 minutes become 60, which is 3600000
    // ms, and 3 seconds become 10, which is 10000 ms. The texts must name the value in force, not
    // the one stored.
    QTest::addRow("out of range is held to it")
        << QVariant(500) << QVariant(3) << 3600000 << 10000
        << u"Zafrela abierta · Bloqueo tras 60 minutos sin actividad"_s
        << u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 10 segundos."_s;
    // Text that is no number falls back to the defaults rather than to an end of the range.
    QTest::addRow("not a number") << QVariant(u"mucho"_s) << QVariant(u"x"_s) << 300000 << 20000 << fiveMinutes
                                  << twenty;
}

// The idle lock and the clipboard wipe follow the preferences, and so does
// every text that names them.
void TestList::preferences()
{
    QFETCH(QVariant, minutes);
    QFETCH(QVariant, seconds);
    QFETCH(int, idleMs);
    QFETCH(int, wipeMs);
    QFETCH(QString, openText);
    QFETCH(QString, notice);
    {
        // Both keys are removed first, so values left in the store cannot decide the result. The
        // inner scope ends the store's life before the editor is built, and the editor has to find
        // the preferences in place by then.
        VaultSettings::Store settings;
        settings.remove(VaultSettings::IdleLockMinutes);
        settings.remove(VaultSettings::ClipboardWipeSeconds);
        if (minutes.isValid())
            settings.setValue(VaultSettings::IdleLockMinutes, minutes);
        if (seconds.isValid())
            settings.setValue(VaultSettings::ClipboardWipeSeconds, seconds);
    }
    // A failed QVERIFY or QCOMPARE returns from the test at once, so the cleaning up sits in a
    // guard that runs on every way out. It is declared before the editor and therefore runs after
    // the editor is destroyed.
    const auto forget = qScopeGuard([] {
        VaultSettings::Store settings;
        settings.remove(VaultSettings::IdleLockMinutes);
        settings.remove(VaultSettings::ClipboardWipeSeconds);
    });
    VaultEditor editor;
    QStringList told;
    // Set before the vault is opened, because the first text reported must already be the open
    // status with the chosen minutes.
    editor.report = [&told](const QString &text) { told << text; };
    QVERIFY(open(editor, sample()));
    QCOMPARE(timer(editor, u"vaultIdle"_s)->interval(), idleMs);
    QCOMPARE(timer(editor, u"vaultClipboardClear"_s)->interval(), wipeMs);
    QCOMPARE(statusOf(editor), openText);
    QCOMPARE(told.value(0), openText);
    // The notice label is looked up by its whole text among all labels, so a difference in the
    // seconds alone makes this fail.
    bool shown = false;
    const auto labels = editor.findChildren<QLabel *>();
    for (QLabel *label : labels)
        shown |= label->text() == notice;
    QVERIFY(shown);
    select(editor, 0);
    command(editor, u"Copiar contraseña"_s)->click();
    // The message names seconds while the timer counts milliseconds: 45000 ms must read as 45 s.
    QCOMPARE(told.last(), u"Contraseña copiada · Se borrará del portapapeles en %1 s"_s.arg(wipeMs / 1000));
}

void TestList::commandsEnabled_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("enabled");
    // The lists grow from state to state: what works without a vault, then with an open one, then
    // with a current row, then with a row that has a code. A command that is missing from the list
    // is expected to be disabled.
    const QStringList always{u"Nueva credencial"_s, u"Importar Chrome / KeePass / Bitwarden"_s};
    const QStringList open = always + QStringList{u"Bloquear"_s, u"Cambiar contraseña maestra"_s, u"Exportar…"_s};
    const QStringList row
        = open + QStringList{u"Editar credencial"_s, u"Eliminar credencial"_s, u"Copiar contraseña"_s};
    QTest::addRow("locked") << u"locked"_s << (always + QStringList{u"Crear o desbloquear"_s});
    QTest::addRow("unlocked, no row") << u"open"_s << open;
    QTest::addRow("row without code") << u"row"_s << row;
    QTest::addRow("row with code") << u"code"_s << (row + QStringList{u"Copiar código TOTP"_s});
    // The row is selected first and then hidden by a search without hits, so the expected commands
    // fall back to those of an open vault with no row.
    QTest::addRow("row hidden by the search") << u"hidden"_s << open;
    QTest::addRow("locked again") << u"relocked"_s << (always + QStringList{u"Crear o desbloquear"_s});
}

// A command that cannot act looks so, on the ribbon and on the panel alike.
void TestList::commandsEnabled()
{
    QFETCH(QString, state);
    QFETCH(QStringList, enabled);
    QJsonArray records = sample();
    // Only record 1 receives a TOTP secret. Selecting row 0 or row 1 is then the whole difference
    // between the "row" and "code" states.
    QJsonObject withCode = records.at(1).toObject();
    withCode.insert(u"totp"_s, u"JBSWY3DPEHPK3PXP"_s);
    records.replace(1, withCode);
    VaultEditor editor;
    QString error;
    QVERIFY(editor.restore(container(seal(records), QJsonValue()), error));
    if (state != u"locked"_s)
        QVERIFY2(editor.unlock(Password, error), qPrintable(error));
    // The row has to be chosen before the search or the lock below takes it away, since those two
    // states are about losing a current row.
    if (state == u"row"_s || state == u"hidden"_s || state == u"relocked"_s)
        select(editor, 0);
    if (state == u"code"_s)
        select(editor, 1);
    if (state == u"hidden"_s)
        searchOf(editor)->setText(u"nada coincide"_s);
    if (state == u"relocked"_s)
        editor.lock();

    const QStringList ribbon{u"Crear o desbloquear"_s,        u"Bloquear"_s,
                             u"Cambiar contraseña maestra"_s, u"Nueva credencial"_s,
                             u"Editar credencial"_s,          u"Eliminar credencial"_s,
                             u"Copiar contraseña"_s,          u"Exportar…"_s,
                             u"Copiar código TOTP"_s,         u"Importar Chrome / KeePass / Bitwarden"_s};
    for (const QString &name : ribbon) {
        QPushButton *button = command(editor, name);
        QVERIFY2(button, qPrintable(name));
        // Compares for equality in both directions: a button that is enabled without being listed
        // fails just like a listed one that is disabled. The name is the failure message, since
        // the loop would otherwise not tell which button it was.
        QVERIFY2(button->isEnabled() == enabled.contains(name), qPrintable(name));
    }
    // The panel's buttons and the commands they press.
    const QList<std::pair<QString, QString>> panel{{u"Desbloquear"_s, u"Crear o desbloquear"_s},
                                                   {u"Nueva credencial"_s, u"Nueva credencial"_s},
                                                   {u"Bloquear"_s, u"Bloquear"_s},
                                                   {u"Editar credencial"_s, u"Editar credencial"_s},
                                                   {u"Copiar contraseña"_s, u"Copiar contraseña"_s}};
    for (const auto &[text, name] : panel) {
        QPushButton *found = nullptr;
        const auto buttons = editor.findChildren<QPushButton *>();
        // A ribbon button can carry the same text as a panel button, for example "Bloquear". The
        // ribbon ones are told apart by their "commandName" property; without that test the loop
        // could end up checking the ribbon twice and the panel never.
        for (QPushButton *button : buttons)
            if (button->text() == text && !button->property("commandName").isValid())
                found = button;
        QVERIFY2(found, qPrintable(text));
        QVERIFY2(found->isEnabled() == enabled.contains(name), qPrintable(text));
    }
}

// Folder and search must both match. "Trabajo" holds records 0 and 2 and "correo" finds 1 and 2,
// so together they leave record 2. Record 3 has no folder and shows only under the entry for all
// folders.
void TestList::folderFilter_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QList<int>>("visible");
    QTest::addRow("all folders") << u"Todas las carpetas"_s << QString() << QList<int>{0, 1, 2, 3};
    QTest::addRow("one folder") << u"Trabajo"_s << QString() << QList<int>{0, 2};
    QTest::addRow("folder and search") << u"Trabajo"_s << u"correo"_s << QList<int>{2};
    QTest::addRow("search in all") << u"Todas las carpetas"_s << u"correo"_s << QList<int>{1, 2};
    QTest::addRow("other folder") << u"Casa"_s << QString() << QList<int>{1};
}

// Folders show in the card and filter the list, together with the search.
void TestList::folderFilter()
{
    QFETCH(QString, folder);
    QFETCH(QString, search);
    QFETCH(QList<int>, visible);
    QJsonObject work = record(u"Banco"_s, u"ana"_s);
    work.insert(u"folder"_s, u"Trabajo"_s);
    QJsonObject home = record(u"Correo casa"_s, u"ana"_s);
    home.insert(u"folder"_s, u"Casa"_s);
    QJsonObject mail = record(u"Correo oficina"_s, u"ana"_s);
    mail.insert(u"folder"_s, u"Trabajo"_s);
    VaultEditor editor;
    QVERIFY(open(editor, {work, home, mail, record(u"Suelta"_s)}));
    auto *folders = editor.findChild<QComboBox *>(u"vaultFolderFilter"_s);
    QVERIFY(folders);
    // The entry for all folders comes first, followed by the folder names in alphabetical order,
    // each once: "Trabajo" is used by two records but offered a single time, and "Casa" precedes
    // it although its record comes later.
    QStringList offered;
    for (int i = 0; i < folders->count(); ++i)
        offered << folders->itemText(i);
    QCOMPARE(offered, (QStringList{u"Todas las carpetas"_s, u"Casa"_s, u"Trabajo"_s}));
    folders->setCurrentText(folder);
    searchOf(editor)->setText(search);
    QCOMPARE(visibleRows(editor), visible);
    // A change keeps the filter.
    editor.refresh();
    QCOMPARE(visibleRows(editor), visible);

    auto *shown = editor.findChild<QLabel *>(u"vaultDetailFolder"_s);
    QVERIFY(shown);
    // Needs at least one visible record, so a data row with an empty result would have to skip
    // this part.
    select(editor, visible.first());
    const QString expected = VaultDocument::text(editor.records().at(visible.first()).toObject(), "folder"_L1);
    QCOMPARE(shown->text(), expected.isEmpty() ? QString() : u"Carpeta: "_s + expected);
    // A record without a folder hides the label altogether instead of showing "Carpeta: " with
    // nothing after it. In this test's data rows the first visible record has a folder.
    QCOMPARE(shown->isHidden(), expected.isEmpty());

    // Locked, nothing is offered.
    editor.lock();
    // Folder names are vault content too, so only the entry for all folders may remain after a
    // lock.
    QCOMPARE(folders->count(), 1);
    QVERIFY(!folders->isEnabled());
}

// The text searched is the title, user name and address joined by spaces, with case and accents
// folded away on both sides. Passwords and the line feed used for display are no part of it, which
// is what the cases without hits establish.
void TestList::search_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("visible");

    QTest::addRow("empty shows all") << QString() << QList<int>{0, 1, 2, 3};
    QTest::addRow("url fragment, other case") << u"banca.EXAMPLE"_s << QList<int>{0};
    QTest::addRow("url of every web record") << u"https://"_s << QList<int>{0, 1, 2};
    QTest::addRow("user name") << u"ANA"_s << QList<int>{0, 1, 2};
    QTest::addRow("across title and user name") << u"central ana@"_s << QList<int>{0};
    QTest::addRow("passkey label, prefix and title") << u"clave de acceso · port"_s << QList<int>{2};
    QTest::addRow("passkey prefix") << u"Clave de acceso"_s << QList<int>{2};
    QTest::addRow("passkey title") << u"portal"_s << QList<int>{2};
    QTest::addRow("accented, other case") << u"ñandú ÓPERA"_s << QList<int>{3};
    QTest::addRow("accented user name") << u"élite"_s << QList<int>{3};
    QTest::addRow("accents ignored") << u"nandu opera"_s << QList<int>{3};
    QTest::addRow("accents typed, none stored") << u"córreo"_s << QList<int>{0, 1};
    QTest::addRow("passwords are not searched") << u"clave-banco"_s << QList<int>{};
    // The row displays exactly this text, but the search joins the parts with a space, so a search
    // over the displayed text would wrongly find record 1.
    QTest::addRow("row text line feed is not searched") << u"Correo\nana"_s << QList<int>{};
    QTest::addRow("nothing") << u"zzz"_s << QList<int>{};
}

void TestList::search()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, visible);

    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    searchOf(editor)->setText(u"x"_s); // start from a filtered list
    searchOf(editor)->setText(text);
    QCOMPARE(visibleRows(editor), visible);
    auto *none = editor.findChild<QLabel *>(u"vaultNoResults"_s);
    QVERIFY(none);
    QCOMPARE(none->text(), u"Sin resultados"_s);
    // The editor is never shown here, so isVisible() would be false in both cases. isVisibleTo()
    // tells whether the label would appear if the editor did.
    QCOMPARE(none->isVisibleTo(&editor), visible.isEmpty());
}

// The search still stands after a rebuild, and an edited record stays current.
void TestList::refreshKeepsFilter()
{
    // Covers two ways of rebuilding the rows, a plain refresh and a saved edit. After both, the
    // search has to stand unchanged.
    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    searchOf(editor)->setText(u"correo"_s);
    QCOMPARE(visibleRows(editor), (QList<int>{0, 1}));
    editor.refresh();
    QCOMPARE(visibleRows(editor), (QList<int>{0, 1}));

    select(editor, 1);
    {
        Dialogs answers;
        // Runs for the modal windows opened by the click below. Message boxes and input dialogs
        // are left alone; what remains is the credential form, where the field is found by its
        // "credentialField" property and not by position or label.
        answers.during = [](QWidget *modal) {
            if (qobject_cast<QMessageBox *>(modal) || qobject_cast<QInputDialog *>(modal))
                return;
            const auto edits = modal->findChildren<QLineEdit *>();
            for (QLineEdit *edit : edits)
                if (edit->property("credentialField").toString() == u"username"_s)
                    edit->setText(u"ana.correo"_s);
            qobject_cast<QDialog *>(modal)->accept();
        };
        // The form is modal, so the click comes back only after the callback has accepted it. The
        // Dialogs object must already exist at this point, or the form would wait for input that
        // never comes.
        command(editor, u"Editar credencial"_s)->click();
    }
    QCOMPARE(editor.records().at(1).toObject().value(u"username"_s), u"ana.correo"_s);
    QCOMPARE(visibleRows(editor), (QList<int>{0, 1}));
    QCOMPARE(currentRecord(editor), 1);
    QCOMPARE(searchOf(editor)->text(), u"correo"_s);
}

// Four commands times three situations. The target is record 1 even after the search is cleared
// again: hiding record 0 made "Dropbox" current, and showing record 0 again does not give it back.
void TestList::hiddenCurrentRow_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("clearAfter"); // the search is emptied again before the command
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("target"); // the record the command acts on; -1: none

    // "dropbox" hides the current "Banco" row and leaves "Dropbox" first.
    for (const QString &name :
         {u"Copiar contraseña"_s, u"Eliminar credencial"_s, u"Editar credencial"_s, u"Copiar código TOTP"_s}) {
        QTest::addRow("%s, current row hidden", qPrintable(name)) << u"dropbox"_s << false << name << 1;
        QTest::addRow("%s, nothing shown", qPrintable(name)) << u"zzz"_s << false << name << -1;
        QTest::addRow("%s, search cleared", qPrintable(name)) << u"dropbox"_s << true << name << 1;
    }
}

// Seen in daily use: a search hiding the current row, then Yes deleted the
// hidden record. Commands act only on a row that is on screen.
void TestList::hiddenCurrentRow()
{
    QFETCH(QString, search);
    QFETCH(bool, clearAfter);
    QFETCH(QString, command);
    QFETCH(int, target);

    QJsonObject bank = record(u"Banco Santander"_s, u"ana"_s, u"https://banco.example"_s, u"clave-banco"_s);
    bank.insert(u"totp"_s, u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s);
    QJsonObject box = record(u"Dropbox"_s, u"ana.d"_s, u"https://dropbox.example"_s, u"clave-dropbox"_s);
    box.insert(u"totp"_s, u"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"_s);
    const QJsonArray records{bank, box};
    VaultEditor editor;
    // Fixes the editor's time at 59 seconds, so the copied code can be compared with one computed
    // for the same moment. With the real clock the code could change between the copy and the
    // check.
    editor.clock = [] { return qint64(59); };
    QVERIFY(open(editor, records));
    select(editor, 0);
    searchOf(editor)->setText(search);
    if (clearAfter)
        searchOf(editor)->clear();
    // The current row is a visible one: the first, or none.
    const int current = currentRecord(editor);
    QCOMPARE(current, target);
    if (current >= 0)
        QVERIFY(visibleRows(editor).contains(current));

    // A known text put there beforehand tells "nothing was copied" apart from "an empty text was
    // copied".
    QGuiApplication::clipboard()->setText(u"antes"_s);
    QStringList formTitles, questions;
    {
        Dialogs answers;
        // For the question it only notes the text and leaves the answer to the fixture, which
        // gives Yes here, as the deleted record below shows. The edit form is noted and rejected,
        // so that the edit case leaves the records as they were.
        answers.during = [&](QWidget *modal) {
            if (auto *question = qobject_cast<QMessageBox *>(modal)) {
                questions << question->text();
                // No is the default: Enter deletes nothing.
                QCOMPARE(question->defaultButton(), question->button(QMessageBox::No));
                return;
            }
            const auto edits = modal->findChildren<QLineEdit *>();
            for (QLineEdit *edit : edits)
                if (edit->property("credentialField").toString() == u"title"_s)
                    formTitles << edit->text();
            qobject_cast<QDialog *>(modal)->reject();
        };
        // The local variable named command hides the fixture's function of that name, hence the
        // qualified call.
        EditorFixture::command(editor, command)->click();
    }

    // Computes the expected code from the record's secret with the same 59 seconds as the editor's
    // clock. A secret that does not parse gives an empty string.
    const auto code = [](const QJsonObject &r) {
        VaultTotp::Config config;
        QString error;
        return VaultTotp::parse(r.value(u"totp"_s).toString(), config, error) ? VaultTotp::code(config, 59) : QString();
    };
    // With no target this is an empty object and is not read: the comparisons below expect the old
    // clipboard text or no form at all.
    const QJsonObject acted = target >= 0 ? records.at(target).toObject() : QJsonObject();
    if (command == u"Copiar contraseña"_s)
        QCOMPARE(clipboardText(), target >= 0 ? acted.value(u"password"_s).toString() : u"antes"_s);
    else if (command == u"Copiar código TOTP"_s)
        QCOMPARE(clipboardText(), target >= 0 ? code(acted) : u"antes"_s);
    else if (command == u"Editar credencial"_s)
        QCOMPARE(formTitles, target >= 0 ? QStringList{acted.value(u"title"_s).toString()} : QStringList());
    QStringList titles;
    for (const QJsonValue &value : editor.records())
        titles << value.toObject().value(u"title"_s).toString();
    // Only a delete with a target may change the records, and it must remove the visible "Dropbox"
    // and spare the hidden "Banco Santander". In the other cases both titles have to be there
    // still, in order.
    if (command == u"Eliminar credencial"_s && target >= 0) {
        QCOMPARE(questions, QStringList{u"¿Eliminar esta credencial?"_s});
        QCOMPARE(titles, QStringList{u"Banco Santander"_s});
    } else {
        QCOMPARE(titles, (QStringList{u"Banco Santander"_s, u"Dropbox"_s}));
    }
}

void TestList::lastVisibleRowDeleted()
{
    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    // Occurs in the address of record 1 alone, so deleting that record leaves the search with no
    // hits while the vault still holds three records.
    searchOf(editor)->setText(u"mail.example"_s);
    QCOMPARE(visibleRows(editor), QList<int>{1});
    select(editor, 1);
    {
        Dialogs answers;
        command(editor, u"Eliminar credencial"_s)->click();
    }
    QCOMPARE(editor.records().size(), 3);
    // The search is not cleared to make other rows appear. An empty list with the notice is the
    // right result, and no hidden record becomes current.
    QCOMPARE(searchOf(editor)->text(), u"mail.example"_s);
    QCOMPARE(visibleRows(editor), QList<int>());
    QCOMPARE(currentRecord(editor), -1);
    QVERIFY(editor.findChild<QLabel *>(u"vaultNoResults"_s)->isVisibleTo(&editor));

    // Nothing on screen: nothing to copy or delete.
    QGuiApplication::clipboard()->setText(u"antes"_s);
    command(editor, u"Copiar contraseña"_s)->click();
    QCOMPARE(clipboardText(), u"antes"_s);
    {
        Dialogs answers;
        command(editor, u"Eliminar credencial"_s)->click();
        // With no current record the question must not even be asked; an empty list of messages
        // shows that no box had to be answered.
        QCOMPARE(answers.messages, QStringList());
    }
    QCOMPARE(editor.records().size(), 3);
}

// Each row applies one search, makes a record current, then applies a second search. Expected
// values are record indices throughout, so the same record can be expected at different view rows.
void TestList::rowsMapToRecords_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("chosen"); // made current after the first search; -1: none
    QTest::addColumn<QString>("second");
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<int>("current"); // the record current after the second search

    // "ana" shows records 0, 2 and 4, which puts record 4 in view row 2. "silon" then leaves it
    // alone in view row 0, and it must stay current although its row number changed.
    QTest::addRow("current stays, its row moves up") << u"ana"_s << 4 << u"silon"_s << QList<int>{4} << 4;
    QTest::addRow("current stays, its row moves down")
        << u"epsilon"_s << 4 << QString() << QList<int>{0, 1, 2, 3, 4} << 4;
    QTest::addRow("current stays among others") << QString() << 2 << u"ana"_s << QList<int>{0, 2, 4} << 2;
    // When the search hides the current record, the first one shown takes its place, here record
    // 0. Compare the case further down where nothing was current: there the search must not choose
    // a record.
    QTest::addRow("current hidden: the first shown") << QString() << 1 << u"ana"_s << QList<int>{0, 2, 4} << 0;
    // "ta" occurs in "Beta" and "Delta" but not in record 0, so view row 0 is record 1. Code that
    // took the row number for the record number would choose record 0.
    QTest::addRow("current hidden, first shown is not record 0") << QString() << 0 << u"ta"_s << QList<int>{1, 3} << 1;
    QTest::addRow("current hidden, nothing shown") << u"ana"_s << 2 << u"zzz"_s << QList<int>{} << -1;
    QTest::addRow("no current stays none") << QString() << -1 << u"ana"_s << QList<int>{0, 2, 4} << -1;
    QTest::addRow("same rows, current kept") << u"ana"_s << 2 << u"an"_s << QList<int>{0, 2, 4} << 2;
}

// View rows are not record indices once a search stands: the current row,
// the detail card and the commands follow the record shown.
void TestList::rowsMapToRecords()
{
    QFETCH(QString, first);
    QFETCH(int, chosen);
    QFETCH(QString, second);
    QFETCH(QList<int>, shown);
    QFETCH(int, current);

    const QJsonArray records = lettered();
    VaultEditor editor;
    QVERIFY(open(editor, records));
    searchOf(editor)->setText(first);
    select(editor, chosen);
    QCOMPARE(currentRecord(editor), chosen);
    searchOf(editor)->setText(second);

    QCOMPARE(visibleRows(editor), shown);
    QStringList texts;
    // Builds the row texts from the records themselves in the order expected, so both the choice
    // of rows and their content are checked.
    for (const int i : std::as_const(shown)) {
        const QJsonObject r = records.at(i).toObject();
        texts << r.value(u"title"_s).toString() + u'\n' + r.value(u"username"_s).toString();
    }
    QCOMPARE(rowTexts(editor), texts);
    QCOMPARE(currentRecord(editor), current);
    // The view row is the record's position in the expected list: record 4 in 0, 2, 4 is row 2.
    // With no current record indexOf(-1) gives -1, which is also the row of an invalid index.
    QCOMPARE(list(editor)->currentIndex().row(), int(shown.indexOf(current)));
    QCOMPARE(detailTitle(editor),
             current >= 0 ? records.at(current).toObject().value(u"title"_s).toString() : u"Un espacio privado"_s);

    QGuiApplication::clipboard()->setText(u"antes"_s);
    command(editor, u"Copiar contraseña"_s)->click();
    QCOMPARE(clipboardText(), current >= 0 ? u"clave-%1"_s.arg(current) : u"antes"_s);
}

// The username column is null for the delete case, which skips the check on the saved name. Search
// and selection are the same for all three: "ana" with record 2 current.
void TestList::changeUnderFilter_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("username"); // what the form saves, for an edit
    QTest::addColumn<QStringList>("titles"); // the records afterwards
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<int>("current");

    const QStringList all{u"Alfa"_s, u"Beta"_s, u"Gamma"_s, u"Delta"_s, u"Épsilon"_s};
    QTest::addRow("edit, still found") << u"Editar credencial"_s << u"ana.g"_s << all << QList<int>{0, 2, 4} << 2;
    // The saved name no longer matches "ana", so the edited record leaves the list and nothing is
    // current. This differs from a typed search that hides the current record, where the first one
    // shown takes over.
    QTest::addRow("edit, no longer found") << u"Editar credencial"_s << u"pablo"_s << all << QList<int>{0, 4} << -1;
    // Removing record 2 moves "Épsilon" from index 4 to index 3, so the visible records become 0
    // and 3. Indices kept from before the delete would point at the wrong record.
    QTest::addRow("delete") << u"Eliminar credencial"_s << QString()
                            << QStringList{u"Alfa"_s, u"Beta"_s, u"Delta"_s, u"Épsilon"_s} << QList<int>{0, 3} << -1;
}

// A change sealed while a search stands: the rebuilt rows obey the search,
// and an edited record that is still found stays current.
void TestList::changeUnderFilter()
{
    QFETCH(QString, command);
    QFETCH(QString, username);
    QFETCH(QStringList, titles);
    QFETCH(QList<int>, shown);
    QFETCH(int, current);

    VaultEditor editor;
    QVERIFY(open(editor, lettered()));
    searchOf(editor)->setText(u"ana"_s);
    select(editor, 2);
    // Record 2 stands in view row 1 while the search shows 0, 2 and 4. The two numbers differ on
    // purpose, so a mix-up of row and record would act on "Beta".
    QCOMPARE(list(editor)->currentIndex().row(), 1);
    {
        Dialogs answers;
        answers.during = [&](QWidget *modal) {
            if (qobject_cast<QMessageBox *>(modal) || qobject_cast<QInputDialog *>(modal))
                return;
            const auto edits = modal->findChildren<QLineEdit *>();
            for (QLineEdit *edit : edits) {
                // The form must have been opened for the record behind the row, before anything is
                // typed into it.
                if (edit->property("credentialField").toString() == u"title"_s)
                    QCOMPARE(edit->text(), u"Gamma"_s);
                if (edit->property("credentialField").toString() == u"username"_s)
                    edit->setText(username);
            }
            qobject_cast<QDialog *>(modal)->accept();
        };
        EditorFixture::command(editor, command)->click();
        // Deleting asks one question; editing must get by without any message, which would include
        // an error.
        QCOMPARE(answers.messages.size(), command == u"Eliminar credencial"_s ? 1 : 0);
    }
    QStringList after;
    for (const QJsonValue &value : editor.records())
        after << value.toObject().value(u"title"_s).toString();
    QCOMPARE(after, titles);
    // Tests for null and not for empty, since an empty user name would be a valid thing to save.
    if (!username.isNull())
        QCOMPARE(editor.records().at(2).toObject().value(u"username"_s).toString(), username);
    QCOMPARE(searchOf(editor)->text(), u"ana"_s);
    QCOMPARE(visibleRows(editor), shown);
    QCOMPARE(currentRecord(editor), current);
    QCOMPARE(detailTitle(editor), current >= 0 ? titles.at(current) : u"Un espacio privado"_s);
}

// The test uses three full parts' worth of records and 7 more. The number of parts follows the
// threads up to that limit: one thread makes one part, and eight threads still make three, as the
// 7 left over do not earn a part of their own.
void TestList::rowsInParts_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("parts");

    QTest::addRow("one thread") << 1 << 1;
    QTest::addRow("three threads") << 3 << 3;
    QTest::addRow("more threads than parts") << 8 << 3;
}

// A large vault's rows are made in parts on several threads: the rows, and
// what a search finds, are those of a plain scan of every record.
void TestList::rowsInParts()
{
    QFETCH(int, threads);
    QFETCH(int, parts);

    static const QStringList titles{u"Banco"_s, u"Ñandú Ópera"_s, u"Correo"_s, u"Café"_s, u"Dropbox"_s};
    // Tied to the model's own constant, so the vault stays large enough for three parts if that
    // constant changes.
    const int count = int(3 * VaultRows::RecordsPerPart + 7);
    QJsonArray records;
    for (int i = 0; i < count; ++i) {
        // The cycles of 5 titles, 97 user names and 13 sites have no common factor, so
        // combinations vary along the list. Record 100, for instance, is "Banco 100" with
        // "usuario3" and "sitio9".
        QJsonObject r = record(titles.at(i % titles.size()) + u' ' + QString::number(i), u"usuario%1"_s.arg(i % 97),
                               u"https://sitio%1.example"_s.arg(i % 13));
        if (i % 11 == 0)
            r.insert(u"notes"_s, u"nota %1"_s.arg(i));
        if (i % 17 == 0)
            r.insert(u"credentialType"_s, u"passkey"_s);
        records.append(r);
    }
    VaultRows::Prepared prepared = VaultRows::prepare(records, threads);
    QCOMPARE(prepared.parts.size(), parts);
    QCOMPARE(prepared.size(), count);
    VaultRows rows;
    // The prepared rows are moved into the model, so their parts and size have to be checked
    // before this line. The empty string means that no search stands.
    rows.show(std::move(prepared), QString());
    QCOMPARE(rows.rowCount(), count);
    // Walks across the borders between parts, where an offset that is wrong by one would show as
    // the neighbour's text or record number.
    for (int i = 0; i < count; ++i) {
        const QJsonObject r = records.at(i).toObject();
        const QString title = r.value(u"title"_s).toString();
        const QString label = i % 17 == 0 ? u"Clave de acceso · "_s + title : title;
        // Notes are set off from the address by an empty line, and a record without notes gets no
        // trailing line feeds.
        const QString info = r.value(u"username"_s).toString() + u'\n' + r.value(u"url"_s).toString()
            + (i % 11 == 0 ? u"\n\n"_s + r.value(u"notes"_s).toString() : QString());
        const QModelIndex index = rows.index(i);
        QCOMPARE(index.data().toString(), label + u'\n' + r.value(u"username"_s).toString());
        QCOMPARE(index.data(VaultUI::DetailTitleRole).toString(), label);
        QCOMPARE(index.data(VaultUI::DetailInfoRole).toString(), info);
        QCOMPARE(index.data(VaultRows::RecordRole).toInt(), i);
    }

    // Some searches end just at a row's end or span two rows' texts.
    const QStringList searches{
        u"nandu"_s,       u"cafe 1"_s,          u"7 usuario"_s,     u"example"_s, u".examplebanco"_s,
        u"examplecafe"_s, u"sitio12.example"_s, u"24580 usuario"_s, u"zzz"_s,     u"e"_s};
    // ".examplebanco" exists only if the end of one record's address runs into the title of the
    // next. It must find nothing, even if the model keeps the texts of many rows together.
    for (const QString &search : searches) {
        const QString needle = VaultRows::fold(search);
        QList<int> expected;
        for (int i = 0; i < count; ++i) {
            const QJsonObject r = records.at(i).toObject();
            // The passkey prefix is left out of this text. That is harmless for the searches
            // above: "e" is the only one that occurs in the prefix, and it is in every address
            // anyway. A search such as "clave" would need the prefix added here.
            const QString haystack
                = VaultRows::fold(r.value(u"title"_s).toString() + u' ' + r.value(u"username"_s).toString() + u' '
                                  + r.value(u"url"_s).toString());
            if (haystack.contains(needle))
                expected << i;
        }
        QCOMPARE(rows.matching(search), expected);
    }
}

namespace {

// The content depends on the index and tag alone, so a record can be made again at will and a
// changed one is recognisable: numbered(40, " nuevo") has the title "Banco nuevo 40" and the
// folder "Carpeta 1 nuevo".
QJsonObject numbered(int i, const QString &tag = QString())
{
    static const QStringList titles{u"Banco"_s, u"Ñandú Ópera"_s, u"Correo"_s, u"Café"_s, u"Dropbox"_s};
    QJsonObject r = record(titles.at(i % titles.size()) + tag + u' ' + QString::number(i), u"usuario%1"_s.arg(i % 97),
                           u"https://sitio%1.example"_s.arg(i % 13));
    if (i % 11 == 0)
        r.insert(u"notes"_s, u"nota %1"_s.arg(i));
    if (i % 17 == 0)
        r.insert(u"credentialType"_s, u"passkey"_s);
    // One record in five has a folder, drawn from three names. With a tag the folder name is new
    // as well, so a change also has to update the list of folders.
    if (i % 5 == 0)
        r.insert(u"folder"_s, u"Carpeta %1"_s.arg(i % 3) + tag);
    return r;
}

// Every row, its folder and what searches find, as rows made from scratch have them.
void compareWithFresh(const VaultRows &rows, const QJsonArray &records)
{
    // The reference model is built from the same records in one go. A failed comparison leaves
    // only this helper: the calling test is marked as failed but goes on with its next line.
    VaultRows fresh;
    fresh.show(VaultRows::prepare(records), QString());
    QCOMPARE(rows.rowCount(), fresh.rowCount());
    QCOMPARE(rows.recordCount(), records.size());
    for (int i = 0; i < fresh.rowCount(); ++i) {
        const QModelIndex mine = rows.index(i);
        const QModelIndex theirs = fresh.index(i);
        for (const int role : {int(Qt::DisplayRole), int(VaultUI::DetailTitleRole), int(VaultUI::DetailInfoRole),
                               int(VaultRows::RecordRole)})
            QCOMPARE(mine.data(role), theirs.data(role));
        QCOMPARE(rows.folder(i), fresh.folder(i));
    }
    // Both lists are sorted first, because only the set of folder names is compared and not the
    // order in which each model came across them.
    QStringList folders = rows.folders();
    QStringList expected = fresh.folders();
    folders.sort();
    expected.sort();
    QCOMPARE(folders, expected);
    // "nuevo" finds just the records made with that tag. Stale search text kept for a replaced
    // record, or lost for a new one, shows up here.
    for (const QString &search : {u"nandu"_s, u"cafe 1"_s, u"7 usuario"_s, u".examplebanco"_s, u"nuevo"_s,
                                  u"sitio12.example"_s, u"zzz"_s, u"e"_s})
        QCOMPARE(rows.matching(search), fresh.matching(search));
}

} // namespace

// The cuts are the ends of the parts, not included in them: 9000, 17000, 30000 gives records 0 to
// 8999, 9000 to 16999 and 17000 to 29999. The last cut is also the number of records made.
void TestList::rowsAsRecordsComeIn_data()
{
    QTest::addColumn<QList<int>>("cuts"); // where the parts handed on end
    QTest::addColumn<bool>("recalled"); // begin(0) after them
    QTest::addColumn<int>("count"); // of the records asked for
    QTest::addColumn<bool>("taken");

    QTest::addRow("three parts") << QList<int>{9000, 17000, 30000} << false << 30000 << true;
    QTest::addRow("one part") << QList<int>{30000} << false << 30000 << true;
    QTest::addRow("then nothing counts") << QList<int>{9000, 30000} << true << 30000 << false;
    // The records asked for are one short of those handed on, so the prepared rows do not belong
    // to them and must be refused.
    QTest::addRow("rows of other records") << QList<int>{9000, 30000} << false << 29999 << false;
}

// Rows made part by part, on threads, as an unlock's parse hands the
// records on: those of a fresh start, and none for other records.
void TestList::rowsAsRecordsComeIn()
{
    QFETCH(QList<int>, cuts);
    QFETCH(bool, recalled);
    QFETCH(int, count);
    QFETCH(bool, taken);

    QJsonArray all;
    for (int i = 0; i < cuts.last(); ++i)
        all.append(numbered(i));
    VaultRows::Incoming incoming;
    // The number of parts has to be announced before the first one is added, since the parts may
    // then arrive in any order.
    incoming.begin(int(cuts.size()));
    std::vector<std::thread> workers;
    // Starts with the last part, so that parts are not simply delivered in order and have to be
    // placed by their number. Each thread holds its own copy of its records, while the shared
    // object is captured by reference.
    for (int part = int(cuts.size()) - 1; part >= 0; --part) {
        const int from = part == 0 ? 0 : cuts.at(part - 1);
        QJsonArray records;
        for (int i = from; i < cuts.at(part); ++i)
            records.append(all.at(i));
        workers.emplace_back([&incoming, part, records] { incoming.add(part, records); });
    }
    // The threads use incoming by reference, so they must all have finished before it is taken
    // from or destroyed. A std::thread that is destroyed without being joined would also end the
    // program.
    for (std::thread &worker : workers)
        worker.join();
    // Starting over with no parts discards what the threads delivered, although it would fit the
    // records asked for below.
    if (recalled)
        incoming.begin(0);
    QJsonArray asked;
    for (int i = 0; i < count; ++i)
        asked.append(all.at(i));
    VaultRows::Prepared prepared = incoming.take(asked);
    if (!taken) {
        // No parts is how take() says that it has nothing usable.
        QVERIFY(prepared.parts.isEmpty());
        return;
    }
    // The prepared rows carry the records they were made from, and these must be the ones asked
    // for.
    QCOMPARE(prepared.from, asked);
    VaultRows rows;
    rows.show(std::move(prepared), QString());
    compareWithFresh(rows, asked);
}

// A vault large enough to be read in parts shows, once unlocked, the rows
// and folders its records give.
void TestList::rowsOfAnUnlockInParts()
{
    QJsonArray records;
    for (int i = 0; i < 12000; ++i)
        records.append(numbered(i));
    VaultEditor editor;
    QVERIFY(open(editor, records));
    // The cast succeeds only if the view uses VaultRows itself as its model. With a proxy model in
    // between it would give null, and the check below would stop the test.
    const auto *rows = dynamic_cast<const VaultRows *>(list(editor)->model());
    QVERIFY(rows);
    compareWithFresh(*rows, records);
}

// The vault has 3 * part + 7 records, so 3 * part + 6 is the last index and 3 * part + 7 the place
// to append. An edit is written as one record removed and one added at the same place.
void TestList::rowsAfterChange_data()
{
    QTest::addColumn<int>("at"); // the first record the change touches
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("added");

    const int part = int(VaultRows::RecordsPerPart);
    QTest::addRow("one edited in the middle") << part + 5 << 1 << 1;
    QTest::addRow("first edited") << 0 << 1 << 1;
    QTest::addRow("last edited") << 3 * part + 6 << 1 << 1;
    QTest::addRow("one appended") << 3 * part + 7 << 0 << 1;
    QTest::addRow("one inserted first") << 0 << 0 << 1;
    QTest::addRow("deleted at a part's start") << part << 1 << 0;
    QTest::addRow("deleted first") << 0 << 1 << 0;
    QTest::addRow("deleted last") << 3 * part + 6 << 1 << 0;
    QTest::addRow("many imported") << 3 * part + 7 << 0 << 2 * part + 3;
    // Takes out records part - 3 up to 2 * part + 5 and puts four in their place, so the change is
    // far longer on the old side than on the new one.
    QTest::addRow("a run across parts replaced") << part - 3 << part + 9 << 4;
    // Removes everything after record 0. The later rounds then work on a vault with a single
    // record.
    QTest::addRow("all but one deleted") << 1 << 3 * part + 6 << 0;
    QTest::addRow("nothing changed") << 7 << 0 << 0;
}

// After a change, rows are made only for the records it touched and taken
// over for the others: they are those rows made from scratch would be,
// parts cut at any place, and stay so over many changes.
void TestList::rowsAfterChange()
{
    QFETCH(int, at);
    QFETCH(int, removed);
    QFETCH(int, added);

    const int count = int(3 * VaultRows::RecordsPerPart + 7);
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(numbered(i));
    VaultRows rows;
    rows.show(VaultRows::prepare(records, 3), QString());

    // Removes at the same index each time, because the records behind it move up after every
    // removal.
    for (int i = 0; i < removed; ++i)
        records.removeAt(at);
    for (int i = 0; i < added; ++i)
        records.insert(at + i, numbered(at + i, u" nuevo"_s));
    // Works from the rows the model shows at the moment, so it has to be called on the same model,
    // and before show() replaces them.
    rows.show(rows.prepareChange(records, 3), QString());
    compareWithFresh(rows, records);

    // One change after another, each cutting the parts at other places:
    // they never grow past the bound.
    for (int round = 0; round < int(VaultRows::MostPartsKept) + 4; ++round) {
        // Steps through the vault by 7919 records at a time and wraps at the end, so successive
        // changes land far apart. With one record left the remainder is always 0. The size must
        // not be zero, and every data row leaves at least one record.
        const int where = int((qint64(round) * 7919 + at) % records.size());
        records.replace(where, numbered(where, u" nuevo"_s));
        VaultRows::Prepared prepared = rows.prepareChange(records, 3);
        // Runs for four more rounds than the number of parts allowed, so an implementation that
        // only kept on splitting parts would go past the bound here.
        QVERIFY(prepared.parts.size() <= VaultRows::MostPartsKept);
        rows.show(std::move(prepared), QString());
    }
    compareWithFresh(rows, records);
}

// The queries differ in how the hits develop from key to key: down to a few, staying at many, or
// down to none at the "x" and back again once it is deleted.
void TestList::searchKeyByKey_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("changeMidway");

    QTest::addRow("narrowing to few") << u"Café 1234"_s << false;
    QTest::addRow("staying many") << u"https://sitio1"_s << false;
    QTest::addRow("accents and case") << u"ÑANDU OPERA 2"_s << false;
    QTest::addRow("across title and user name") << u"5 usuario5"_s << false;
    QTest::addRow("nothing found halfway") << u"Correo x1"_s << false;
    QTest::addRow("records changed halfway") << u"Banco 1"_s << true;
}

// A query typed key by key and taken back key by key finds at each key what
// a plain scan of every record finds, also when the records change between
// two keys.
void TestList::searchKeyByKey()
{
    QFETCH(QString, query);
    QFETCH(bool, changeMidway);

    const int count = int(3 * VaultRows::RecordsPerPart + 7);
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(numbered(i));
    VaultRows rows;
    rows.show(VaultRows::prepare(records, 3), QString());
    // The plain scan used as reference. It reads the records by reference and so follows the
    // change made halfway.
    const auto expected = [&records](const QString &search) {
        const QString needle = VaultRows::fold(search);
        QList<int> found;
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject r = records.at(i).toObject();
            // The prefix matters for the first keys: record 51, "Ñandú Ópera 51", has no "c" in
            // its title, user name or address, but is found by "c" through "Clave de acceso".
            const QString label = (i % 17 == 0 ? u"Clave de acceso · "_s : QString()) + r.value(u"title"_s).toString();
            if (VaultRows::fold(label + u' ' + r.value(u"username"_s).toString() + u' ' + r.value(u"url"_s).toString())
                    .contains(needle))
                found << i;
        }
        return found;
    };
    QStringList typed;
    // Collects the beginnings of the query growing and then shrinking down to the empty text.
    // "Banco 1" has 7 characters and gives 7 growing and 7 shrinking entries, 14 in all.
    for (qsizetype i = 1; i <= query.size(); ++i)
        typed << query.first(i);
    for (qsizetype i = query.size() - 1; i >= 0; --i)
        typed << query.first(i);
    for (qsizetype key = 0; key < typed.size(); ++key) {
        // At key 3 the query has grown from "Ban" to "Banc". Removing record 7 shifts those behind
        // it, so that record 10 becomes 9; hits remembered from the previous key would now carry
        // wrong numbers and must not be narrowed further.
        if (changeMidway && key == 3) {
            records.replace(40, numbered(40, u" Banco 1"_s));
            records.removeAt(7);
            rows.show(rows.prepareChange(records, 3), typed.at(key - 1));
        }
        QCOMPARE(rows.matching(typed.at(key)), expected(typed.at(key)));
    }
}

void TestList::copyPassword()
{
    VaultEditor editor;
    // The button is fetched once and used while locked, with no row and with a row, so it has to
    // remain the same object across the opening of the vault.
    QPushButton *copy = command(editor, u"Copiar contraseña"_s);
    QTimer *clip = timer(editor, u"vaultClipboardClear"_s);
    QGuiApplication::clipboard()->setText(u"antes"_s);

    copy->click(); // locked
    QCOMPARE(clipboardText(), u"antes"_s);

    QVERIFY(open(editor, sample()));
    copy->click(); // no row
    QCOMPARE(clipboardText(), u"antes"_s);
    QVERIFY(!clip->isActive());

    select(editor, 1);
    copy->click();
    QCOMPARE(clipboardText(), u"clave-correo"_s);
    // Clipboard managers that honour the hint keep no history of it.
    const QMimeData *copied = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    QCOMPARE(copied->data(u"x-kde-passwordManagerHint"_s), QByteArrayLiteral("secret"));
    // Offered as plain text too, so that the password can be pasted into any program.
    QCOMPARE(copied->data(u"text/plain"_s), QByteArrayLiteral("clave-correo"));
    QVERIFY(clip->isActive());
    QCOMPARE(clip->interval(), 20000);

    // A record without a password copies an empty text, which is never wiped later.
    select(editor, 3);
    copy->click();
    QCOMPARE(clipboardText(), QString());
    // Created after the copy, so it counts only changes made from here on.
    QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
    // Shortens the wait from 20 seconds to 50 ms. The timer runs out as usual but must leave the
    // clipboard untouched, which the count of zero shows.
    clip->setInterval(50);
    clip->start();
    QTRY_VERIFY(!clip->isActive());
    QCOMPARE(changes.count(), 0);
}

// The column serves twice: it is the text put on the clipboard after the copy, and also what must
// be there once the timer has run out. Empty means that nobody copied anything, so the wipe has to
// leave an empty clipboard.
void TestList::clipboardWipe_data()
{
    QTest::addColumn<QString>("foreign"); // copied elsewhere meanwhile

    QTest::addRow("untouched copy is wiped") << QString();
    QTest::addRow("foreign text survives") << u"texto de otro programa"_s;
    // One letter short of "clave-banco". The editor has to compare the whole text before it wipes,
    // not just the beginning.
    QTest::addRow("foreign text equal to a prefix") << u"clave-banc"_s;
}

void TestList::clipboardWipe()
{
    QFETCH(QString, foreign);

    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    QTimer *clip = timer(editor, u"vaultClipboardClear"_s);
    // Set before the copy, which starts the timer with the interval it finds.
    clip->setInterval(200);
    select(editor, 0);
    command(editor, u"Copiar contraseña"_s)->click();
    QCOMPARE(clipboardText(), u"clave-banco"_s);
    if (!foreign.isEmpty())
        QGuiApplication::clipboard()->setText(foreign);
    QTRY_VERIFY(!clip->isActive());
    QCOMPARE(clipboardText(), foreign);
    // Wiping the clipboard is not a lock; the vault has to stay open.
    QVERIFY(editor.isUnlocked());

    // Once wiped, a later lock leaves the clipboard alone as well.
    QGuiApplication::clipboard()->setText(u"clave-banco"_s);
    editor.lock();
    QCOMPARE(clipboardText(), u"clave-banco"_s);
}

void TestList::clipboardStatus_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("told");
    // The lists hold each distinct text once, in order. A foreign copy ends the countdown with an
    // empty text and without "Portapapeles borrado", since nothing was wiped; a lock replaces the
    // countdown by the locked message.
    const QString pending = u"Contraseña copiada · Se borrará del portapapeles en %1 s"_s;
    QTest::addRow("wiped") << QString()
                           << QStringList{pending.arg(3), pending.arg(2), pending.arg(1), u"Portapapeles borrado"_s,
                                          QString()};
    QTest::addRow("foreign copy") << u"foreign"_s << QStringList{pending.arg(3), QString()};
    QTest::addRow("lock") << u"lock"_s
                          << QStringList{pending.arg(3),
                                         u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s};
}

// The status bar counts down while our copy waits, says when it went, and
// falls silent once another program's copy replaced it.
void TestList::clipboardStatus()
{
    QFETCH(QString, after);
    QFETCH(QStringList, told);
    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    QStringList seen;
    // Keeps a text only when it differs from the last one, so it does not matter how often the
    // same second is reported. It is installed after opening, which keeps the opening status out
    // of the list.
    editor.report = [&seen](const QString &text) {
        if (seen.isEmpty() || seen.last() != text)
            seen << text;
    };
    QTimer *clip = timer(editor, u"vaultClipboardClear"_s);
    // A coarse timer may be off by 5 %, or 150 ms of these 3 seconds, which could shift the
    // countdown by a step.
    clip->setTimerType(Qt::PreciseTimer);
    clip->setInterval(3000);
    QTimer *notice = timer(editor, u"vaultClipboardNotice"_s);
    QVERIFY(notice);
    notice->setInterval(300);
    select(editor, 0);
    command(editor, u"Copiar contraseña"_s)->click();
    if (after == u"foreign"_s) {
        QGuiApplication::clipboard()->setText(u"ajeno"_s);
    } else if (after == u"lock"_s) {
        editor.lock();
    }
    // A fixed wait instead of waiting for a result, because the test must also see that nothing
    // more is reported. It covers the 3 seconds until the wipe and leaves a second for the last
    // notice to go.
    QTest::qWait(4000);
    QCOMPARE(seen, told);
    if (after == u"foreign"_s)
        QCOMPARE(clipboardText(), u"ajeno"_s);
    else
        QCOMPARE(clipboardText(), QString());
}

// In the copied column "*" stands for a code of six characters, a null string skips the clipboard
// check, and "previo" means that the clipboard must be as it was. A "-" among the entries is a
// separator.
void TestList::rowMenu_data()
{
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("copied");
    QTest::addColumn<QString>("opens");

    QJsonObject full = record(u"Banco"_s, u"ana"_s, u"banca.example.com/login"_s, u"clave"_s);
    full.insert(u"totp"_s, u"JBSWY3DPEHPK3PXP"_s);
    const QStringList all{u"Copiar contraseña"_s,
                          u"Copiar usuario"_s,
                          u"Copiar código"_s,
                          u"Copiar dirección"_s,
                          u"-"_s,
                          u"Abrir en el navegador"_s,
                          u"-"_s,
                          u"Editar credencial"_s,
                          u"Eliminar credencial"_s};
    // Without a secret the code entry is absent from the menu, whereas commands that merely lack
    // an address stay visible and are disabled.
    QStringList noCode = all;
    noCode.removeAll(u"Copiar código"_s);
    QTest::addRow("user name") << full << all << QStringList() << u"Copiar usuario"_s << u"ana"_s << QString();
    QTest::addRow("code") << full << all << QStringList() << u"Copiar código"_s << u"*"_s << QString();
    QTest::addRow("address") << full << all << QStringList() << u"Copiar dirección"_s << u"banca.example.com/login"_s
                             << QString();
    QTest::addRow("open, scheme added") << full << all << QStringList() << u"Abrir en el navegador"_s << QString()
                                        << u"https://banca.example.com/login"_s;
    QTest::addRow("no secret, no address")
        << record(u"Solo"_s, u"luis"_s) << noCode << QStringList{u"Copiar dirección"_s, u"Abrir en el navegador"_s}
        << u"Copiar contraseña"_s << QString() << QString();
    // An address with another scheme can still be copied but not opened. The chosen entry is the
    // disabled one, so triggering it must open nothing and leave the clipboard alone.
    QTest::addRow("not a web address") << record(u"Archivo"_s, u"luis"_s, u"file:///etc/passwd"_s) << noCode
                                       << QStringList{u"Abrir en el navegador"_s} << u"Abrir en el navegador"_s
                                       << u"previo"_s << QString();
}

// A right click on a row offers its commands with their keys; each acts on that row.
void TestList::rowMenu()
{
    QFETCH(QJsonObject, entry);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, disabled);
    QFETCH(QString, chosen);
    QFETCH(QString, copied);
    QFETCH(QString, opens);
    opened.clear();
    // Routes both schemes to openedUrl(), so that no browser starts. The file scheme is included
    // so that an attempt to open such an address would be noticed instead of reaching the desktop.
    QDesktopServices::setUrlHandler(u"https"_s, this, "openedUrl");
    QDesktopServices::setUrlHandler(u"file"_s, this, "openedUrl");
    // The handlers are global and point at this object, so they have to be removed however the
    // test ends.
    const auto unset = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(u"https"_s);
        QDesktopServices::unsetUrlHandler(u"file"_s);
    });
    VaultEditor editor;
    // The entry under test is record 1, behind another one, so a command that always took the
    // first row would be caught.
    QVERIFY(open(editor, {record(u"Otro"_s, u"x"_s, u"https://otro.example"_s, u"y"_s), entry}));
    // Tall enough that two rows leave room below them; the click beside the rows needs an empty
    // spot near the bottom of the list.
    editor.resize(1100, 900);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QGuiApplication::clipboard()->setText(u"previo"_s);

    // A click beside the rows offers nothing.
    QWidget *viewport = list(editor)->viewport();
    const QPoint empty(5, viewport->height() - 5);
    QContextMenuEvent beside(QContextMenuEvent::Mouse, empty, viewport->mapToGlobal(empty));
    QApplication::sendEvent(viewport, &beside);
    QVERIFY(!editor.findChild<QMenu *>(u"vaultRowMenu"_s));

    // The position of a row is known only once the window has been laid out, so this has to come
    // after the window is exposed.
    const QPoint at = list(editor)->visualRect(rowOf(editor, 1)).center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &click);
    // Nothing was current before the click. The right click itself must choose the row, as the
    // menu's commands act on the current record.
    QCOMPARE(currentRecord(editor), 1);
    auto *menu = editor.findChild<QMenu *>(u"vaultRowMenu"_s);
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QStringList texts, off;
    QAction *target = nullptr;
    const auto actions = menu->actions();
    for (QAction *action : actions) {
        // Hidden actions stay in the menu's list, so they have to be skipped to get what the user
        // sees.
        if (!action->isVisible())
            continue;
        texts << (action->isSeparator() ? u"-"_s : action->text());
        if (action->isSeparator())
            continue;
        QVERIFY2(!action->shortcut().isEmpty() && action->isShortcutVisibleInContextMenu(), qPrintable(action->text()));
        if (!action->isEnabled())
            off << action->text();
        if (action->text() == chosen)
            target = action;
    }
    QCOMPARE(texts, entries);
    QCOMPARE(off, disabled);
    QVERIFY(target);
    target->trigger();
    menu->close();
    // The code depends on the real time here, so only its length is checked.
    if (copied == u"*"_s)
        QCOMPARE(clipboardText().size(), 6);
    else if (!copied.isNull())
        QCOMPARE(clipboardText(), copied);
    QCOMPARE(opened, opens.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opens)});

    // The card offers the user name always and the code only with a secret.
    const auto buttons = editor.findChildren<QPushButton *>();
    // Panel buttons carry the "panelCommand" property, which keeps the ribbon and the menu out of
    // this list. isVisible() is usable because the editor is on screen, so this has to come before
    // the hide() at the end.
    QStringList card;
    for (QPushButton *button : buttons)
        if (button->property("panelCommand").isValid() && button->isVisible())
            card << button->text();
    QVERIFY(card.contains(u"Copiar usuario"_s));
    QCOMPARE(card.contains(u"Copiar código"_s), entries.contains(u"Copiar código"_s));
    QCOMPARE(command(editor, u"Copiar usuario"_s)->toolTip(), u"Copiar usuario (Ctrl+B)"_s);
    QCOMPARE(command(editor, u"Copiar contraseña"_s)->toolTip(), u"Copiar contraseña (Ctrl+C)"_s);
    QCOMPARE(command(editor, u"Copiar código TOTP"_s)->toolTip(), u"Copiar código TOTP (Ctrl+T)"_s);
    editor.hide();
}

// A second copy must give its own password the full time. If the first timer simply ran on, the
// new password would be wiped too early.
void TestList::copyTwiceRestarts()
{
    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    QTimer *clip = timer(editor, u"vaultClipboardClear"_s);
    clip->setTimerType(Qt::PreciseTimer); // a coarse timer may be rescheduled by 5 %
    clip->setInterval(5000);
    select(editor, 0);
    command(editor, u"Copiar contraseña"_s)->click();
    QTest::qWait(400);
    // About 4600 ms are left after the wait. The limit of 4700 proves that time has passed, so
    // that a value above 4800 after the second copy can only come from a restart.
    QVERIFY(clip->remainingTime() < 4700);
    select(editor, 1);
    command(editor, u"Copiar contraseña"_s)->click();
    QVERIFY(clip->remainingTime() > 4800);
    QCOMPARE(clipboardText(), u"clave-correo"_s);

    // The long interval has done its work; this shortens it so that the wipe of the second
    // password can be watched as well.
    clip->setInterval(100);
    clip->start();
    QTRY_COMPARE(clipboardText(), QString());
}

void TestList::lockWipesClipboard()
{
    {
        VaultEditor editor;
        QVERIFY(open(editor, sample()));
        select(editor, 0);
        command(editor, u"Copiar contraseña"_s)->click();
        QCOMPARE(clipboardText(), u"clave-banco"_s);
        // Uses the button instead of calling lock(), so the command is tested along with the wipe.
        // The timer must stop too, or it would still fire with nothing left to wipe.
        command(editor, u"Bloquear"_s)->click();
        QCOMPARE(clipboardText(), QString());
        QVERIFY(!timer(editor, u"vaultClipboardClear"_s)->isActive());

        QString error;
        // Opens the vault again to put a second password on the clipboard, which is still there
        // when the scope ends and the editor is destroyed.
        QVERIFY(editor.unlock(Password, error));
        select(editor, 1);
        command(editor, u"Copiar contraseña"_s)->click();
        QCOMPARE(clipboardText(), u"clave-correo"_s);
    }
    // The editor's destructor locks too.
    QCOMPARE(clipboardText(), QString());
}

// NoButton stands for closing the question without an answer, and row -1 for having no current
// record. Neither may delete anything.
void TestList::deleteEntry_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("deleted");

    QTest::addRow("yes") << 4 << 1 << int(QMessageBox::Yes) << true;
    QTest::addRow("last row") << 4 << 3 << int(QMessageBox::Yes) << true;
    QTest::addRow("only record") << 1 << 0 << int(QMessageBox::Yes) << true;
    QTest::addRow("no") << 4 << 1 << int(QMessageBox::No) << false;
    QTest::addRow("closed") << 4 << 1 << int(QMessageBox::NoButton) << false;
    QTest::addRow("no row") << 4 << -1 << int(QMessageBox::Yes) << false;
}

void TestList::deleteEntry()
{
    QFETCH(int, count);
    QFETCH(int, row);
    QFETCH(int, answer);
    QFETCH(bool, deleted);

    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(sample().at(i));
    VaultEditor editor;
    QVERIFY(open(editor, records));
    const QJsonObject before = editor.content();
    int persisted = 0, touched = 0;
    // Counts the calls and always reports success, because the count is at least 1 after the
    // increment.
    editor.persist = [&](QString &) { return ++persisted > 0; };
    editor.changed = [&] { ++touched; };
    select(editor, row);
    // Taken after opening, so a refused delete is compared with the editor's own records and not
    // with the input of the test.
    const QJsonArray withIds = editor.records();

    QString title, text;
    {
        Dialogs answers;
        answers.question = QMessageBox::StandardButton(answer);
        answers.during = [&](QWidget *modal) {
            // Only a box with a Yes button is the question; anything else modal is passed over.
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box || !box->button(QMessageBox::Yes))
                return;
            title = box->windowTitle();
            text = box->text();
            QVERIFY(box->button(QMessageBox::No));
            QCOMPARE(box->parentWidget(), &editor);
            if (answer == QMessageBox::NoButton)
                box->reject();
        };
        command(editor, u"Eliminar credencial"_s)->click();
        // A question that the callback closes itself is not noted as answered, and without a row
        // none is asked, so both leave the list empty.
        QCOMPARE(answers.messages.size(), row < 0 || answer == QMessageBox::NoButton ? 0 : 1);
    }
    if (row >= 0) {
        QCOMPARE(title, u"Eliminar credencial"_s);
        QCOMPARE(text, u"¿Eliminar esta credencial?"_s);
    }
    QVERIFY(editor.isUnlocked());
    QCOMPARE(persisted, deleted ? 1 : 0);
    QCOMPARE(touched, deleted ? 1 : 0);
    if (!deleted) {
        // The sealed content has to be the very same, which shows that a refused delete does not
        // seal the vault anew.
        QCOMPARE(editor.content(), before);
        QCOMPARE(editor.records(), withIds);
        QCOMPARE(rowCount(editor), count);
        return;
    }
    // Titles are enough to tell which record went and that the others kept their order.
    QJsonArray expected = records;
    expected.removeAt(row);
    QCOMPARE(editor.records().size(), count - 1);
    QCOMPARE(rowCount(editor), count - 1);
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(editor.records().at(i).toObject().value(u"title"_s), expected.at(i).toObject().value(u"title"_s));

    // Sealed: the file's envelope opens to the remaining records.
    QString error;
    editor.lock();
    QVERIFY(editor.unlock(Password, error));
    QCOMPARE(editor.records().size(), count - 1);
}

// The column "back" says whether the record may still return. Time running out and a lock must
// both end the chance, even if the vault is unlocked again afterwards.
void TestList::deleteUndo_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("back");
    QTest::addRow("status bar button") << u"button"_s << true;
    QTest::addRow("Ctrl+Z in the list") << u"key"_s << true;
    QTest::addRow("after the time") << u"late"_s << false;
    QTest::addRow("after a lock") << u"lock"_s << false;
}

// A delete can be taken back for a while: the very record (id and all)
// returns to its place, sealed and saved like any change.
void TestList::deleteUndo()
{
    QFETCH(QString, how);
    QFETCH(bool, back);
    QJsonArray records = sample();
    // Gives the records known ids, so the comparison at the end can tell the original record from
    // a newly made copy with the same content.
    for (qsizetype i = 0; i < records.size(); ++i) {
        QJsonObject withId = records.at(i).toObject();
        withId.insert(u"id"_s, u"id-%1"_s.arg(i));
        records.replace(i, withId);
    }
    VaultEditor editor;
    QVERIFY(open(editor, records));
    const QJsonArray before = editor.records();
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    QStringList told;
    editor.report = [&told](const QString &text) { told << text; };
    select(editor, 1);
    QString informative;
    {
        Dialogs answers;
        answers.during = [&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                informative = box->informativeText();
        };
        command(editor, u"Eliminar credencial"_s)->click();
    }
    QCOMPARE(informative, u"Correo"_s);
    QCOMPARE(editor.records().size(), before.size() - 1);
    QCOMPARE(persisted, 1);
    // value() gives an empty string when nothing was reported, so the comparison fails cleanly
    // instead of reading outside the list.
    QCOMPARE(told.value(told.size() - 1), u"Credencial eliminada"_s);
    QPushButton *undo = editor.undoCommand();
    QVERIFY(undo);
    QCOMPARE(undo->text(), u"Deshacer"_s);
    QVERIFY(!undo->isHidden());
    QTimer *chance = timer(editor, u"vaultUndo"_s);
    QCOMPARE(chance->interval(), 30000);

    // Restarting the timer with 50 ms stands in for the 30 seconds of the real interval.
    if (how == u"late"_s) {
        chance->setInterval(50);
        chance->start();
        QTRY_VERIFY(!chance->isActive());
    } else if (how == u"lock"_s) {
        editor.lock();
        QString error;
        QVERIFY2(editor.unlock(Password, error), qPrintable(error));
    }
    QCOMPARE(undo->isHidden(), !back);
    // When the chance is gone the button is hidden, so the key is tried instead. It must do
    // nothing: the record stays deleted and nothing is saved a second time.
    if (how == u"key"_s || !back)
        QTest::keyClick(list(editor), Qt::Key_Z, Qt::ControlModifier);
    else
        undo->click();
    if (!back) {
        QCOMPARE(editor.records().size(), before.size() - 1);
        QCOMPARE(persisted, 1);
        return;
    }
    // Compares the whole arrays, so the record has to return to index 1 with its id and fields
    // unchanged. The delete and the undo are each saved once, which makes two.
    QCOMPARE(editor.records(), before);
    QCOMPARE(persisted, 2);
    QCOMPARE(rowCount(editor), before.size());
    QCOMPARE(currentRecord(editor), 1);
    QVERIFY(undo->isHidden());
    QCOMPARE(told.last(), u"Credencial restaurada"_s);
    // Once only.
    QTest::keyClick(list(editor), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(persisted, 2);
    // Sealed: the envelope opens to the records with it.
    editor.lock();
    QString error;
    QVERIFY2(editor.unlock(Password, error), qPrintable(error));
    QCOMPARE(editor.records(), before);
}

// When saving fails, the delete must be undone completely: records, sealed content and rows are as
// before, and the changed callback is not told. Otherwise the editor would show a state that was
// never written.
void TestList::deleteSealFailure()
{
    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    const QJsonObject before = editor.content();
    const QJsonArray records = editor.records();
    // Replaces the saving step with one that fails and gives a reason. That text must reach the
    // user word for word after the question.
    editor.persist = [](QString &error) {
        error = u"No se pudo escribir el archivo."_s;
        return false;
    };
    int touched = 0;
    editor.changed = [&] { ++touched; };
    select(editor, 2);
    {
        Dialogs answers;
        command(editor, u"Eliminar credencial"_s)->click();
        QCOMPARE(answers.messages,
                 (QStringList{u"¿Eliminar esta credencial?"_s, u"No se pudo escribir el archivo."_s}));
    }
    QVERIFY(editor.isUnlocked());
    QCOMPARE(editor.records(), records);
    QCOMPARE(editor.content(), before);
    QCOMPARE(rowCount(editor), 4);
    // The passkey row is back in its place with its prefix, not just any fourth row.
    QCOMPARE(rowData(editor, 2).toString(), u"Clave de acceso · Portal\nana.p"_s);
    QCOMPARE(touched, 0);
}

void TestList::deleteInterruptedByLock_data()
{
    QTest::addColumn<bool>("whileAsking");

    QTest::addRow("lock while the question is open") << true;
    QTest::addRow("lock while sealing") << false;
}

// A lock can arrive at two bad moments, while the question is open or while the new content is
// being sealed. In both, the vault must end up locked with its old content, and nothing may be
// saved.
void TestList::deleteInterruptedByLock()
{
    QFETCH(bool, whileAsking);

    VaultEditor editor;
    QVERIFY(open(editor, sample()));
    const QJsonObject before = editor.content();
    int persisted = 0;
    editor.persist = [&](QString &) { return ++persisted > 0; };
    select(editor, 0);

    // The gate is named after the data row, so a gate opened by one row cannot let another row's
    // sealing through.
    const QString gate = scratch.filePath(u"gate-"_s + QString::fromLatin1(QTest::currentDataTag()));
    std::unique_ptr<TestSupport::EngineOverride> engine;
    // Installed after the vault has been opened, so that only the sealing caused by the delete has
    // to wait at the gate. Held by a pointer because just one of the two cases needs it.
    if (!whileAsking)
        engine = std::make_unique<TestSupport::EngineOverride>(TestSupport::gatedEngine(scratch.path(), gate));
    bool closed = false;
    Dialogs answers;
    answers.during = [&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box || !box->button(QMessageBox::Yes))
            return;
        if (whileAsking) {
            // Locks from within the open question. The lock has to close the box itself, and the
            // click below must then return without deleting.
            editor.lock();
            closed = !box->isVisible();
        } else {
            // The delay gives the question time to be answered and the sealing time to reach the
            // gate. The lock has to come before the gate is opened; the other way round, the
            // sealing could finish first and the delete would go through.
            QTimer::singleShot(300, &editor, [&] {
                editor.lock();
                QVERIFY(TestSupport::openGate(gate));
            });
        }
    };
    command(editor, u"Eliminar credencial"_s)->click();
    if (whileAsking) {
        QVERIFY(closed);
        QVERIFY(answers.messages.isEmpty());
    } else {
        // The user has said Yes, so a delete that did not happen needs an explanation; a lock
        // during the question needs none.
        QCOMPARE(answers.messages,
                 (QStringList{u"¿Eliminar esta credencial?"_s, u"La zafrela se bloqueó durante el cifrado."_s}));
    }
    QVERIFY(!editor.isUnlocked());
    QVERIFY(editor.records().isEmpty());
    QCOMPARE(rowCount(editor), 0);
    // The sealed content is compared because the records themselves are gone from a locked editor.
    QCOMPARE(editor.content(), before);
    QCOMPARE(persisted, 0);
}

// Creates the QApplication that the widgets need and runs the slots of TestList. The moc output is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestList)
#include "tst_list.moc"
