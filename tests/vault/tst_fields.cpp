/*
 * Runs a real VaultEditor through the life of a record's custom fields: import, the masked line in
 * the detail card, reveal and copy in the form, editing, export, and emptying on lock. editEntry()
 * blocks while its form is open, so the form is examined from the Dialogs::during hook, which is
 * set beforehand and hands its findings out through local variables. The import test also runs a
 * Python script through runTool() to make and read KeePass databases outside the editor. init()
 * gives each test a new editor with no records; cleanup() destroys it and expects no visible
 * window to remain.
 */
#include "support/editorfixture.h"

#include "vault/vaultdocument.h"
#include "vault/vaultui.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

namespace {

// Long and odd enough not to turn up in other texts by chance, because showsSecret() looks for it
// as a substring.
const QString Secret = u"PIN-oculto-4827"_s;
// Password of the database the script makes and of the one exported later. The Bitwarden import is
// passed it too, although that file declares itself unencrypted.
const QString FileKey = u"archivo-seguro-2026"_s;
// Eight bullets for a Secret of 15 characters: the masked line must not give away how long the
// value is.
const QString Mask = u"••••••••"_s;

// Sends input to the program's standard input and collects its standard output. False means it did
// not start within 10 s, did not finish within 60 s, crashed, or exited with a nonzero code; in
// the last two cases output has already been filled.
bool runTool(const QStringList &arguments, const QByteArray &input, QByteArray &output)
{
    QProcess process;
    process.start(TestSupport::realPython(), arguments);
    if (!process.waitForStarted(10000))
        return false;
    process.write(input);
    // Signals end of input once the written bytes are out. A script that reads up to the end would
    // otherwise wait until the 60 s are over.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return false;
    output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// With "make" and a path the script gets the key and the secret on two input lines; with "read"
// and a path it gets the key alone and answers with a JSON array of entries.
QString script()
{
    return TestSupport::sourceDir() + u"/tests/vault/protected_fields.py"_s;
}

// Every text a widget tree shows or tells assistive tools, and the texts
// of the rows of its lists.
QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    // findChildren() leaves out the widget it is called on, whose title and tool tip can give a
    // secret away as well.
    widgets.prepend(root);
    for (QWidget *widget : std::as_const(widgets)) {
        texts << widget->windowTitle() << widget->toolTip() << widget->accessibleName()
              << widget->accessibleDescription();
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        // displayText() gives the mask characters while the edit is hidden and the real text once
        // it is revealed, so a masked secret does not count as shown. text() would report it in
        // both states.
        if (auto *line = qobject_cast<QLineEdit *>(widget))
            texts << line->displayText() << line->placeholderText();
        if (auto *notes = qobject_cast<QPlainTextEdit *>(widget))
            texts << notes->toPlainText();
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
        const auto actions = widget->actions();
        for (const QAction *action : actions)
            texts << action->text() << action->toolTip();
        // Rows are painted from the model and have no widgets of their own, so their texts are
        // read there: column 0, in the display role and the two detail roles.
        if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model()) {
            const QAbstractItemModel *rows = view->model();
            for (int i = 0; i < rows->rowCount(); ++i)
                for (const int role : {int(Qt::DisplayRole), VaultUI::DetailTitleRole, VaultUI::DetailInfoRole})
                    texts << rows->index(i, 0).data(role).toString();
        }
    }
    return texts;
}

// Matches part of a text, so a line such as "PIN: 1234" is caught for the value "1234". The secret
// must not be empty, since every string contains the empty one.
bool showsSecret(QWidget *root, const QString &secret)
{
    const QStringList texts = shownTexts(root);
    for (const QString &text : texts)
        if (text.contains(secret))
            return true;
    return false;
}

// A custom field is known by its customField property being set at all, whatever its value, so a 0
// or false stored there would still count. Of two fields with the same name the first found is
// returned; with none, null.
QLineEdit *fieldNamed(QWidget *form, const QString &name)
{
    const auto edits = form->findChildren<QLineEdit *>();
    for (QLineEdit *edit : edits)
        if (edit->property("customField").isValid() && edit->accessibleName() == name)
            return edit;
    return nullptr;
}

// Looks through the actions added to the edit itself. An action that merely exists as its child
// object, without having been added, is not found.
QAction *actionNamed(QLineEdit *line, const QString &name)
{
    const auto actions = line->actions();
    for (QAction *action : actions)
        if (action->objectName() == name)
            return action;
    return nullptr;
}

// QInputDialog and QMessageBox derive from QDialog too, so they are ruled out before the cast.
// Null tells the hook that this modal is not the form and should be left alone.
QDialog *asForm(QWidget *modal)
{
    if (qobject_cast<QInputDialog *>(modal) || qobject_cast<QMessageBox *>(modal))
        return nullptr;
    return qobject_cast<QDialog *>(modal);
}

// Demands both the text and the hint by which clipboard managers such as KDE's know not to keep it
// in their history. mimeData() may be null, hence the test before its use.
bool secretOnClipboard(const QString &text)
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && data->text() == text && data->data(u"x-kde-passwordManagerHint"_s) == QByteArrayLiteral("secret");
}

// Picks the item of the field's own menu whose text ends in the shortcut.
void chooseFromMenu(QLineEdit *line, QKeySequence::StandardKey key)
{
    // A menu item's text carries its shortcut after a tab, for example "\tCtrl+C". Comparing that
    // ending finds the item whatever the language of its label.
    const QString shortcut = u'\t' + QKeySequence(key).toString(QKeySequence::NativeText);
    bool chosen = false;
    // Queued before the signal is emitted, because the menu is expected to run its own event loop
    // inside the signal's handler. The timer fires in that loop, when the menu is the active
    // popup.
    QTimer::singleShot(0, line, [&chosen, shortcut] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        const auto actions = menu->actions();
        for (QAction *action : actions) {
            if (action->text().endsWith(shortcut)) {
                chosen = true;
                action->trigger();
            }
        }
        // Triggering an action from code leaves the menu open. Closing it ends its loop and lets
        // the emit below return, also when no item matched.
        menu->close();
    });
    Q_EMIT line->customContextMenuRequested(QPoint(4, 4));
    QVERIFY(chosen);
}

// Four elements, one case each: a protected field, a plain one, a string that is no field at all,
// and a field whose "protected" is a text instead of true. PIN must stay at index 0, which
// formKeepsAndEditsFields() replaces in its expected value.
QJsonObject fieldRecord()
{
    return QJsonObject{
        {u"title"_s, u"Caja"_s},
        {u"password"_s, u"p"_s},
        {u"fields"_s,
         QJsonArray{QJsonObject{{u"name"_s, u"PIN"_s}, {u"value"_s, Secret}, {u"protected"_s, true}},
                    QJsonObject{{u"name"_s, u"Sucursal"_s}, {u"value"_s, u"Centro"_s}}, u"no es un campo"_s,
                    QJsonObject{{u"name"_s, u"Pregunta"_s}, {u"value"_s, u"Perro"_s}, {u"protected"_s, u"sí"_s}}}},
    };
}

} // namespace

class TestFields : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void importedFieldStaysHidden_data();
    void importedFieldStaysHidden();
    void formKeepsAndEditsFields();
    void lockEmptiesFieldEdits();

private:
    QString path(const QString &name) const { return scratch.filePath(name); }

    // One directory for the whole run. Both import rows write salida.kdbx; opening it with
    // WriteOnly truncates the earlier one.
    QTemporaryDir scratch;
    std::unique_ptr<VaultEditor> editor;
    // What the editor passed to its report callback since init(), oldest first, so last() is the
    // message of the latest action.
    QStringList reports;
};

// When a check here fails, Qt Test runs none of the test functions, instead of letting them fail
// one by one for lack of a directory or clipboard.
void TestFields::initTestCase()
{
    QVERIFY(scratch.isValid());
    QVERIFY(QGuiApplication::clipboard());
}

// The clipboard is emptied first so that a secret copied by an earlier test cannot pass for a new
// copy. persist answers true without writing anything, so changes count as saved.
void TestFields::init()
{
    QGuiApplication::clipboard()->clear();
    reports.clear();
    editor = std::make_unique<VaultEditor>();
    editor->persist = [](QString &) { return true; };
    editor->report = [this](const QString &text) { reports << text; };
    QVERIFY(open(*editor, QJsonArray()));
}

void TestFields::cleanup()
{
    // Destroyed before the count, or windows belonging to the editor could be taken for ones left
    // behind.
    editor.reset();
    QCOMPARE(TestSupport::visibleTopLevels(), 0);
}

void TestFields::importedFieldStaysHidden_data()
{
    QTest::addColumn<QString>("source");
    QTest::addRow("Bitwarden hidden field") << u"bitwarden"_s;
    QTest::addRow("KeePass protected string") << u"keepass"_s;
}

// Seen in daily use: a Bitwarden hidden field showed as "PIN: 1234" in the
// detail card. Imported, shown, revealed, copied and exported again.
void TestFields::importedFieldStaysHidden()
{
    QFETCH(QString, source);

    QString file;
    if (source == "bitwarden"_L1) {
        file = path(u"bitwarden.json"_s);
        // In Bitwarden's export an item of type 1 is a login, a field of type 1 is hidden and a
        // field of type 0 is plain text.
        const QJsonObject item{
            {u"type"_s, 1},
            {u"name"_s, u"Caja"_s},
            {u"notes"_s, u"nota"_s},
            {u"fields"_s,
             QJsonArray{QJsonObject{{u"name"_s, u"PIN"_s}, {u"value"_s, Secret}, {u"type"_s, 1}},
                        QJsonObject{{u"name"_s, u"Sucursal"_s}, {u"value"_s, u"Centro"_s}, {u"type"_s, 0}}}},
            {u"login"_s,
             QJsonObject{{u"username"_s, u"ana"_s},
                         {u"password"_s, u"clave-de-la-caja"_s},
                         {u"uris"_s, QJsonArray{QJsonObject{{u"uri"_s, u"https://caja.es"_s}}}}}},
        };
        // Local to this branch, so the file is flushed and closed before the import opens it by
        // name.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(QJsonObject{{u"encrypted"_s, false}, {u"items"_s, QJsonArray{item}}}).toJson());
    } else {
        file = path(u"caja.kdbx"_s);
        QByteArray output;
        QVERIFY(runTool({script(), u"make"_s, file}, (FileKey + u'\n' + Secret).toUtf8(), output));
    }

    QJsonObject reply;
    QString error;
    QVERIFY2(
        bridge(QJsonObject{{u"op"_s, u"vault_import"_s}, {u"input"_s, file}, {u"password"_s, FileKey}}, reply, error),
        qPrintable(error));
    QVERIFY2(editor->importEntries(reply.value(u"entries"_s).toArray(), error), qPrintable(error));
    QCOMPARE(editor->records().size(), 1);

    // The detail card names the field and masks its value.
    select(*editor, 0);
    const QString detail = editor->findChild<QLabel *>(u"vaultDetailInfo"_s)->text();
    QVERIFY2(detail.contains(u"PIN: "_s + Mask), qPrintable(detail));
    QVERIFY2(detail.contains(u"Sucursal: Centro"_s), qPrintable(detail));
    // Searches the whole editor and not just the card: list rows, tool tips and accessible names
    // must not carry the value either.
    QVERIFY(!showsSecret(editor.get(), Secret));

    QTimer *wipe = timer(*editor, u"vaultClipboardClear"_s);
    // The checks in the hook run only if a form opens. Without this flag the test would pass on a
    // form that never appeared.
    bool formSeen = false;
    {
        Dialogs dialogs;
        dialogs.during = [&](QWidget *modal) {
            QDialog *form = asForm(modal);
            if (!form)
                return;
            formSeen = true;
            // The menus below must not open before the form is active: its
            // activation on a busy machine would otherwise arrive meanwhile.
            QVERIFY(QTest::qWaitForWindowActive(form));
            QLineEdit *pin = fieldNamed(form, u"PIN"_s);
            QVERIFY(pin);
            QCOMPARE(pin->echoMode(), QLineEdit::Password);
            QVERIFY(!showsSecret(form, Secret));

            // The password's toggle shows it and hides it again.
            QAction *reveal = actionNamed(pin, u"vaultShowField"_s);
            QVERIFY(reveal && reveal->isCheckable());
            reveal->trigger();
            QCOMPARE(pin->displayText(), Secret);
            reveal->trigger();
            QCOMPARE(pin->echoMode(), QLineEdit::Password);
            QVERIFY(!showsSecret(form, Secret));

            // The copy is marked as a secret and wiped after 20 s.
            QAction *copy = actionNamed(pin, u"vaultCopyField"_s);
            QVERIFY(copy);
            copy->trigger();
            QVERIFY(secretOnClipboard(Secret));
            QVERIFY(wipe->isActive());
            QCOMPARE(wipe->interval(), 20000);
            QCOMPARE(reports.last(), u"Campo copiado · Se borrará del portapapeles en 20 s"_s);

            // So is a copy of the shown text by key or menu; masked, nothing is copied.
            for (const bool byMenu : {false, true}) {
                // A known text goes first: finding it unchanged after the copy shows that the
                // masked field gave nothing away. Each round reveals the field and hides it again
                // at the end, so the menu round starts masked just as the key round did.
                QGuiApplication::clipboard()->setText(u"otro"_s);
                pin->selectAll();
                if (byMenu)
                    chooseFromMenu(pin, QKeySequence::Copy);
                else
                    QTest::keySequence(pin, QKeySequence::Copy);
                QCOMPARE(QGuiApplication::clipboard()->text(), u"otro"_s);
                reveal->trigger();
                pin->selectAll();
                if (byMenu)
                    chooseFromMenu(pin, QKeySequence::Copy);
                else
                    QTest::keySequence(pin, QKeySequence::Copy);
                QVERIFY2(secretOnClipboard(Secret), byMenu ? "menu" : "keys");
                reveal->trigger();
            }

            wipe->setInterval(100); // the test need not wait 20 s
            // Relies on a copy starting the timer with the interval it already has. If copying set
            // 20 s anew, the 3 s wait below would run out.
            copy->trigger();
            QVERIFY(secretOnClipboard(Secret));
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QString(), 3000);
            // Rejected, so the export below works on the record exactly as it was imported.
            form->reject();
        };
        editor->editEntry(true);
    }
    QVERIFY(formSeen);

    // Exported to a database, it is a protected string again.
    QVERIFY2(bridge(QJsonObject{{u"op"_s, u"vault_export"_s},
                                {u"entries"_s, editor->records()},
                                {u"format"_s, u"kdbx"_s},
                                {u"password"_s, FileKey}},
                    reply, error),
             qPrintable(error));
    const QString exported = path(u"salida.kdbx"_s);
    {
        // The braces close the file, and so flush it, before the script opens it by name.
        QFile out(exported);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The database comes as Base64 text, since JSON has no way to hold raw bytes.
        out.write(QByteArray::fromBase64(reply.value(u"data"_s).toString().toLatin1()));
    }
    QByteArray output;
    QVERIFY(runTool({script(), u"read"_s, exported}, FileKey.toUtf8() + '\n', output));
    const QJsonArray entries = QJsonDocument::fromJson(output).array();
    QCOMPARE(entries.size(), 1);
    // The script maps a string's name to its value and its protected flag. The whole object is
    // compared, so a lost flag fails the test just as a wrong value does.
    QCOMPARE(entries.at(0).toObject().value(u"strings"_s).toObject(),
             (QJsonObject{{u"PIN"_s, QJsonArray{Secret, true}}}));
}

// The form shows every custom field; a changed value goes into the record
// with everything else of the field kept, an untouched form stores the
// record as it was.
void TestFields::formKeepsAndEditsFields()
{
    QVERIFY(open(*editor, {fieldRecord(), record(u"Sin campos"_s, u"ana"_s)}));
    select(*editor, 0);
    const QString detail = editor->findChild<QLabel *>(u"vaultDetailInfo"_s)->text();
    // One text across three lines fixes the order of the fields as well, and shows that the
    // array's string element adds no line between Sucursal and Pregunta.
    QVERIFY2(detail.contains(u"PIN: "_s + Mask + u"\nSucursal: Centro\nPregunta: Perro"_s), qPrintable(detail));

    // Opens the form on the selected record, lets fill work on it and accepts it. A failed check
    // inside fill leaves only fill, so the form is still accepted and editEntry() can return.
    const auto answer = [this](const std::function<void(QDialog *)> &fill) {
        Dialogs dialogs;
        dialogs.during = [&fill](QWidget *modal) {
            if (QDialog *form = asForm(modal)) {
                fill(form);
                form->accept();
            }
        };
        editor->editEntry(true);
    };
    answer([](QDialog *form) {
        QLineEdit *plain = fieldNamed(form, u"Sucursal"_s);
        QVERIFY(plain);
        QCOMPARE(plain->echoMode(), QLineEdit::Normal);
        QVERIFY(!actionNamed(plain, u"vaultShowField"_s));
        QCOMPARE(fieldNamed(form, u"Pregunta"_s)->echoMode(), QLineEdit::Normal); // only true protects
    });
    // Compares the whole array: the string element and the odd "protected" text must survive a
    // save although the form cannot edit them.
    QCOMPARE(editor->records().at(0).toObject().value(u"fields"_s), fieldRecord().value(u"fields"_s));

    answer([](QDialog *form) { fieldNamed(form, u"PIN"_s)->setText(u"nuevo-PIN"_s); });
    QJsonArray expected = fieldRecord().value(u"fields"_s).toArray();
    expected.replace(0, QJsonObject{{u"name"_s, u"PIN"_s}, {u"value"_s, u"nuevo-PIN"_s}, {u"protected"_s, true}});
    QCOMPARE(editor->records().at(0).toObject().value(u"fields"_s).toArray(), expected);

    // A record without custom fields gains none.
    select(*editor, 1);
    answer([](QDialog *form) {
        const auto edits = form->findChildren<QLineEdit *>();
        for (const QLineEdit *edit : edits)
            QVERIFY(!edit->property("customField").isValid());
    });
    // Tests for the key itself, since an empty "fields" array would already be a change to the
    // record.
    QVERIFY(!editor->records().at(1).toObject().contains(u"fields"_s));
}

// A lock empties a hidden field's edit before the form goes.
void TestFields::lockEmptiesFieldEdits()
{
    QVERIFY(open(*editor, {fieldRecord()}));
    select(*editor, 0);
    // Turns null by itself if the lock destroys the edit, so reading it afterwards cannot touch a
    // deleted object.
    QPointer<QLineEdit> pin;
    bool emptied = false;
    {
        Dialogs dialogs;
        dialogs.during = [&](QWidget *modal) {
            QDialog *form = asForm(modal);
            if (!form)
                return;
            pin = fieldNamed(form, u"PIN"_s);
            // The value has to be there before the lock; otherwise an edit that was empty from the
            // start would pass as emptied.
            QVERIFY(pin && pin->text() == Secret);
            editor->lock();
            // Read inside the hook, while editEntry() is still running. If the edit were already
            // gone this would be false, so its text must be cleared and not merely destroyed.
            emptied = pin && pin->text().isEmpty();
        };
        editor->editEntry(true);
    }
    QVERIFY(emptied);
    QVERIFY(!editor->isUnlocked());
}

QTEST_MAIN(TestFields)
#include "tst_fields.moc"
