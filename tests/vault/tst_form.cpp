/*
 * Tests the credential form from its layout to the stored record and sealed envelope, and then the
 * one-time code shown and copied for a record. editEntry() blocks while the form is open, so a
 * test first arranges what happens inside, with TestSupport::onNextModal() or answerForms(), and
 * then opens it; what was seen comes back in local variables or a FormAnswer. Where nothing may be
 * stored, records and envelope are compared with copies taken before. init() makes a new editor
 * for each test, which the test fills itself, and cleanup() expects no visible window to remain.
 */
#include "support/editorfixture.h"

#include "vault/vaulttotp.h"
#include "vault/vaultui.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTest>

using namespace Qt::StringLiterals;
using EditorFixture::Dialogs;

namespace {

// Base32 for the 20 ASCII bytes "12345678901234567890", the SHA-1 key of RFC 6238's examples: 32
// characters of 5 bits make 160 bits. codeLabel() uses the same key in its decoded form.
const QString RfcKey = u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s;
const QString PasskeyMessage = u"Las claves de acceso se crean desde el sitio web con la extensión Zafrela."_s;
// The order is that of the form's rows: formLayout() expects FormKeys[i] in row i + 1, for example
// "password" at index 2 in row 3. lockClosesForm() counts on there being six.
const QStringList FormKeys{u"title"_s, u"username"_s, u"password"_s, u"url"_s, u"notes"_s, u"totp"_s};

// The credential form is the one modal QDialog that is neither an input
// dialog nor a message box.
QDialog *asForm(QWidget *modal)
{
    if (qobject_cast<QInputDialog *>(modal) || qobject_cast<QMessageBox *>(modal))
        return nullptr;
    return qobject_cast<QDialog *>(modal);
}

// Sees line edits only, so it returns null for "notes", which is a text box, and for "folder",
// which is a combo box. anyField() finds those.
QLineEdit *field(QWidget *form, const QString &key)
{
    const auto edits = form->findChildren<QLineEdit *>();
    for (QLineEdit *edit : edits)
        if (edit->property("credentialField").toString() == key)
            return edit;
    return nullptr;
}

// Any field of the form by its key: a line edit, or the notes' text box.
QWidget *anyField(QWidget *form, const QString &key)
{
    const auto widgets = form->findChildren<QWidget *>();
    for (QWidget *widget : widgets)
        if (widget->property("credentialField").toString() == key)
            return widget;
    return nullptr;
}

// For the two kinds of widget that FormKeys leads to, a text box or a line edit. The folder's
// combo box is neither and must not be passed here.
QString fieldText(QWidget *widget)
{
    if (auto *notes = qobject_cast<QPlainTextEdit *>(widget))
        return notes->toPlainText();
    return qobject_cast<QLineEdit *>(widget)->text();
}

void setFieldText(QWidget *widget, const QString &text)
{
    if (auto *notes = qobject_cast<QPlainTextEdit *>(widget)) {
        // With everything selected the insertion replaces the old text. setPlainText() would
        // replace it too, but would reset the document's modified flag.
        notes->selectAll();
        notes->insertPlainText(text); // as typing does: the document counts as modified
    } else {
        qobject_cast<QLineEdit *>(widget)->setText(text);
    }
}

// Asks the button box for its standard button, which does not depend on the language of the label.
// The form must have a button box.
QPushButton *okButton(QWidget *form)
{
    return form->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
}

// A row past the end gives an empty object, so comparing its members fails the test and does not
// crash it.
QJsonObject recordAt(VaultEditor &editor, int row)
{
    return editor.records().at(row).toObject();
}

// Answers the form with these field texts (keys not given stay as shown).
struct FormAnswer
{
    // Looked up for the keys in FormKeys only; a "folder" entered here would have no effect.
    QHash<QString, QString> values;
    bool accept = true;
    QStringList titles; // window titles of the forms seen
    QList<QJsonObject> shown; // field texts as the form showed them
    // Starts as true, so a form that never opened cannot pass for one during which the timer was
    // stopped.
    bool idleWasActive = true; // the idle timer while the form was open
};

// Sets the hook that fills in and closes the form. It keeps references to editor and answer, so
// both must live until editEntry() has returned. Other modals are not touched here. A second form
// would add a second title, which is how tests notice one too many.
void answerForms(Dialogs &dialogs, VaultEditor &editor, FormAnswer &answer)
{
    dialogs.during = [&editor, &answer](QWidget *modal) {
        QDialog *form = asForm(modal);
        if (!form)
            return;
        answer.titles << form->windowTitle();
        answer.idleWasActive = EditorFixture::timer(editor, u"vaultIdle"_s)->isActive();
        QJsonObject seen;
        for (const QString &key : FormKeys) {
            QWidget *edit = anyField(form, key);
            // Read before the new text is set, so `shown` holds what the form offered on opening.
            // A field that is absent gives "<missing>", which an empty field cannot be confused
            // with.
            seen.insert(key, edit ? fieldText(edit) : u"<missing>"_s);
            if (edit && answer.values.contains(key))
                setFieldText(edit, answer.values.value(key));
        }
        answer.shown << seen;
        if (answer.accept)
            form->accept();
        else
            form->reject();
    };
}

} // namespace

class FormTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void formLayout_data();
    void formLayout();
    void newCredential();
    void generatorFillsPassword();
    void badSecretRefused_data();
    void badSecretRefused();
    void nothingStored_data();
    void nothingStored();
    void editKeepsOtherMembers();
    void folderField_data();
    void folderField();
    void notesKeptExactly_data();
    void notesKeptExactly();
    void recordsChangedWhileOpen_data();
    void recordsChangedWhileOpen();
    void passkeyNotOpened();
    void lockedVaultUnlocksFirst();
    void lockClosesForm();
    void sealFailureRestores();
    void codeLabel();
    void copyCode();
    void codeAtAFixedTime();

private:
    // Starts without a document: a test calls EditorFixture::open() or restore() before it uses
    // the editor.
    std::unique_ptr<VaultEditor> editor;
};

void FormTest::init()
{
    editor = std::make_unique<VaultEditor>();
}

void FormTest::cleanup()
{
    // Goes first, since windows the editor still owned would otherwise be counted as left over.
    editor.reset();
    QCOMPARE(TestSupport::visibleTopLevels(), 0);
}

void FormTest::formLayout_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addRow("new") << false;
    QTest::addRow("edit") << true;
}

// Walks the form by its layout rows: 0 the heading, 1 to 6 the members in FormKeys, 7 the folder,
// 8 to 11 the password generator, 12 the buttons. That makes the 13 rows counted below; a row
// added in between shifts the indexes after it.
void FormTest::formLayout()
{
    QFETCH(bool, edit);
    QVERIFY(EditorFixture::open(*editor, {EditorFixture::record(u"Correo"_s, u"ana"_s)}));
    EditorFixture::select(*editor, 0);

    // Set by the last statement of the handler, so it stays false if no form opened or a check
    // ended the handler early.
    bool checked = false;
    TestSupport::onNextModal([&](QWidget *modal) {
        auto *form = asForm(modal);
        QVERIFY(form);
        // A failed check returns from this handler at once. The guard closes the form even then;
        // without it editEntry() would keep waiting for an answer.
        const auto finish = qScopeGuard([form] { form->reject(); });
        QCOMPARE(form->windowTitle(), edit ? u"Editar credencial"_s : u"Nueva credencial"_s);
        QCOMPARE(form->minimumWidth(), 540);
        auto *layout = qobject_cast<QFormLayout *>(form->layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(28, 24, 28, 24));
        QCOMPARE(layout->verticalSpacing(), 14);
        QCOMPARE(layout->rowCount(), 13);

        auto *heading = qobject_cast<QLabel *>(layout->itemAt(0, QFormLayout::SpanningRole)->widget());
        QVERIFY(heading);
        QCOMPARE(heading->objectName(), u"vaultDetailTitle"_s);
        QCOMPARE(heading->text(), edit ? u"Los detalles de tu cuenta"_s : u"Una nueva cuenta, protegida"_s);

        // Runs parallel to FormKeys: labels[i] belongs to FormKeys[i]. Screen readers must be told
        // the same name as the one on screen.
        const QStringList labels{u"Nombre"_s,    u"Usuario"_s, u"Contraseña"_s,
                                 u"Dirección"_s, u"Notas"_s,   u"Clave TOTP o dirección otpauth://"_s};
        for (int i = 0; i < 6; ++i) {
            auto *label = qobject_cast<QLabel *>(layout->itemAt(i + 1, QFormLayout::LabelRole)->widget());
            QWidget *widget = layout->itemAt(i + 1, QFormLayout::FieldRole)->widget();
            QVERIFY(label && widget);
            QCOMPARE(label->text(), labels[i]);
            QCOMPARE(widget->property("credentialField").toString(), FormKeys[i]);
            QCOMPARE(widget->accessibleName(), labels[i]);
            // Notes take several lines; every other member one.
            if (FormKeys[i] == u"notes"_s) {
                QVERIFY(qobject_cast<QPlainTextEdit *>(widget));
                continue;
            }
            auto *line = qobject_cast<QLineEdit *>(widget);
            QVERIFY(line);
            // Two members are secrets and start hidden: the password and the TOTP key.
            const bool hidden = FormKeys[i] == u"password"_s || FormKeys[i] == u"totp"_s;
            QCOMPARE(line->echoMode(), hidden ? QLineEdit::Password : QLineEdit::Normal);
        }
        // The password field's eye shows and hides it again.
        QLineEdit *password = field(form, u"password"_s);
        auto *reveal = password->findChild<QAction *>(u"vaultShowPassword"_s);
        QVERIFY(reveal && password->actions().contains(reveal));
        reveal->trigger();
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        reveal->trigger();
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QCOMPARE(field(form, u"title"_s)->text(), edit ? u"Correo"_s : QString());
        QCOMPARE(field(form, u"username"_s)->text(), edit ? u"ana"_s : QString());

        // The folder after the record's own members.
        auto *folderLabel = qobject_cast<QLabel *>(layout->itemAt(7, QFormLayout::LabelRole)->widget());
        QVERIFY(folderLabel);
        QCOMPARE(folderLabel->text(), u"Carpeta"_s);
        QVERIFY(qobject_cast<QComboBox *>(layout->itemAt(7, QFormLayout::FieldRole)->widget()));

        auto *lengthLabel = qobject_cast<QLabel *>(layout->itemAt(8, QFormLayout::LabelRole)->widget());
        auto *length = qobject_cast<QSpinBox *>(layout->itemAt(8, QFormLayout::FieldRole)->widget());
        QVERIFY(lengthLabel && length);
        QCOMPARE(lengthLabel->text(), u"Longitud"_s);
        QCOMPARE(length->objectName(), u"vaultPasswordLength"_s);
        QCOMPARE(length->minimum(), 12);
        QCOMPARE(length->maximum(), 128);
        QCOMPARE(length->value(), 24);
        auto *numbers = qobject_cast<QCheckBox *>(layout->itemAt(9, QFormLayout::SpanningRole)->widget());
        auto *symbols = qobject_cast<QCheckBox *>(layout->itemAt(10, QFormLayout::SpanningRole)->widget());
        auto *generate = qobject_cast<QPushButton *>(layout->itemAt(11, QFormLayout::SpanningRole)->widget());
        QVERIFY(numbers && symbols && generate);
        QCOMPARE(numbers->objectName(), u"vaultPasswordNumbers"_s);
        QCOMPARE(numbers->text(), u"Incluir números"_s);
        QVERIFY(numbers->isChecked());
        QCOMPARE(symbols->objectName(), u"vaultPasswordSymbols"_s);
        QCOMPARE(symbols->text(), u"Incluir símbolos"_s);
        QVERIFY(symbols->isChecked());
        QCOMPARE(generate->objectName(), u"vaultGeneratePassword"_s);
        QCOMPARE(generate->text(), u"Generar contraseña"_s);
        auto *buttons = qobject_cast<QDialogButtonBox *>(layout->itemAt(12, QFormLayout::SpanningRole)->widget());
        QVERIFY(buttons);
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        checked = true;
    });
    editor->editEntry(edit);
    QVERIFY(checked);
    // The form was rejected, so the count stays at one in the "new" case as well: opening the form
    // must not add a record by itself.
    QCOMPARE(editor->records().size(), 1);
}

void FormTest::newCredential()
{
    QVERIFY(EditorFixture::open(*editor, {EditorFixture::record(u"Primera"_s)}));
    Dialogs dialogs;
    FormAnswer answer;
    // "totp" is left out on purpose, to see below what an untouched field is stored as.
    answer.values = {{u"title"_s, u"Banco"_s},
                     {u"username"_s, u"ana@example.com"_s},
                     {u"password"_s, u"s3creto!"_s},
                     {u"url"_s, u"https://banco.example"_s},
                     {u"notes"_s, u"cuenta nómina"_s}};
    answerForms(dialogs, *editor, answer);
    EditorFixture::command(*editor, u"Nueva credencial"_s)->click();

    QCOMPARE(answer.titles, QStringList{u"Nueva credencial"_s});
    // The idle timer stands still while the form is open and must be running again once it has
    // closed.
    QVERIFY(!answer.idleWasActive);
    QVERIFY(EditorFixture::timer(*editor, u"vaultIdle"_s)->isActive());
    QCOMPARE(dialogs.messages, QStringList());
    QCOMPARE(editor->records().size(), 2);
    const QJsonObject stored = recordAt(*editor, 1);
    QCOMPARE(stored.value(u"title"_s), u"Banco"_s);
    QCOMPARE(stored.value(u"username"_s), u"ana@example.com"_s);
    QCOMPARE(stored.value(u"password"_s), u"s3creto!"_s);
    QCOMPARE(stored.value(u"url"_s), u"https://banco.example"_s);
    QCOMPARE(stored.value(u"notes"_s), u"cuenta nómina"_s);
    // An empty secret field is stored as an empty string, not left out.
    QCOMPARE(stored.value(u"totp"_s), QJsonValue(u""_s));
    // A UUID written without braces: 32 hexadecimal digits and 4 hyphens.
    QCOMPARE(stored.value(u"id"_s).toString().size(), 36);
    // The six members of FormKeys and the id. No folder was chosen, so no "folder" member may
    // appear.
    QCOMPARE(stored.size(), 7);
    QCOMPARE(EditorFixture::rowCount(*editor), 2);

    // The sealed envelope holds the new record.
    const QJsonObject envelope = editor->content().value(u"envelope"_s).toObject();
    // A second editor shares no state with the first, so equal records can only have come out of
    // the envelope.
    VaultEditor reopened;
    QString error;
    QVERIFY(reopened.restore(EditorFixture::container(envelope, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s), error));
    QVERIFY2(reopened.unlock(EditorFixture::Password, error), qPrintable(error));
    QCOMPARE(reopened.records(), editor->records());
}

// Generates twice in one form: the first password must replace the one typed by hand, the second
// must replace the first, and the last one is what gets stored.
void FormTest::generatorFillsPassword()
{
    QVERIFY(EditorFixture::open(*editor, {}));
    QStringList generated;
    bool shown = false;
    TestSupport::onNextModal([&](QWidget *modal) {
        auto *form = asForm(modal);
        QVERIFY(form);
        field(form, u"title"_s)->setText(u"Tienda"_s);
        field(form, u"password"_s)->setText(u"antigua"_s);
        // Length and symbols differ from the form's defaults of 24 and checked, so a generator
        // that ignored its controls would not match the pattern below. Numbers stay at their
        // default, checked.
        form->findChild<QSpinBox *>(u"vaultPasswordLength"_s)->setValue(40);
        form->findChild<QCheckBox *>(u"vaultPasswordSymbols"_s)->setChecked(false);
        auto *generate = form->findChild<QPushButton *>(u"vaultGeneratePassword"_s);
        for (int i = 0; i < 2; ++i) {
            generate->click();
            generated << field(form, u"password"_s)->text();
        }
        shown = field(form, u"password"_s)->echoMode() == QLineEdit::Normal;
        form->accept();
    });
    editor->editEntry(false);

    QCOMPARE(generated.size(), 2);
    // A generated password is shown, so that it can be read and kept.
    QVERIFY(shown);
    static const QRegularExpression noSymbols(u"^[A-HJ-NP-Za-km-z2-9]{40}$"_s);
    for (const QString &password : std::as_const(generated))
        QVERIFY2(noSymbols.match(password).hasMatch(), qPrintable(password));
    // With 57 choices for each of 40 characters, two equal passwords by chance are out of the
    // question; equality would mean that the second click did nothing.
    QVERIFY(generated[0] != generated[1]);
    QCOMPARE(editor->records().size(), 1);
    QCOMPARE(recordAt(*editor, 0).value(u"password"_s).toString(), generated[1]);
}

void FormTest::badSecretRefused_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("expected");
    // Correct Base32, but 8 characters carry just 40 bits, 5 bytes, which is refused as too short
    // for a key.
    QTest::addRow("too short") << u"ABCDEFGH"_s << u"Clave o parámetros TOTP inválidos."_s;
    // 16 characters give 80 bits, exactly 10 bytes. The 17th adds 5 bits that fill no byte, and
    // '7' has the value 31, so all of them are set. The message therefore speaks of the Base32 and
    // not of the length.
    QTest::addRow("bits left over") << RfcKey.left(16) + u'7' << u"Clave Base32 inválida."_s;
    QTest::addRow("HOTP address") << u"otpauth://hotp/x?secret="_s + RfcKey << u"Solo se admite TOTP."_s;
    QTest::addRow("MD5") << u"otpauth://totp/x?algorithm=MD5&secret="_s + RfcKey << u"Algoritmo TOTP no admitido."_s;
    // Blanks are not the same as an empty field: newCredential() shows that an empty one is
    // accepted and stored.
    QTest::addRow("blank only") << u"   "_s << u"Clave o parámetros TOTP inválidos."_s;
}

// Presses the real OK button instead of calling accept(), then looks at the form after the message
// has been dismissed. Records and envelope must be as before the form opened.
void FormTest::badSecretRefused()
{
    QFETCH(QString, secret);
    QFETCH(QString, expected);
    QVERIFY(EditorFixture::open(*editor, {EditorFixture::record(u"Correo"_s)}));
    const QJsonArray before = editor->records();
    const QJsonObject sealed = editor->content().value(u"envelope"_s).toObject();
    EditorFixture::select(*editor, 0);

    // OK on a bad secret: the message comes over the form, which stays open
    // with everything typed; only Cancel then closes it.
    Dialogs dialogs;
    QStringList afterMessage, messages;
    bool stillOpen = false;
    dialogs.during = [&](QWidget *modal) {
        QDialog *form = asForm(modal);
        if (!form)
            return;
        // A second field is changed along with the secret, to show that the refusal neither loses
        // what was typed nor stores half of it.
        field(form, u"username"_s)->setText(u"cambiado"_s);
        field(form, u"totp"_s)->setText(secret);
        // Must be set before OK is clicked: the message box runs inside click(), which does not
        // return until the box has been answered.
        TestSupport::onNextModal([&](QWidget *box) {
            messages << TestSupport::messageText(box);
            TestSupport::pressButton(box, QMessageBox::Ok);
        });
        okButton(form)->click();
        // Read after click() has returned, when the message is gone, so it tells whether the form
        // itself survived the refusal.
        stillOpen = form->isVisible();
        afterMessage << field(form, u"username"_s)->text() << field(form, u"totp"_s)->text();
        form->reject();
    };
    editor->editEntry(true);

    QCOMPARE(messages, QStringList{expected});
    // The inner handler has dealt with the one expected message, so none may have reached the
    // general one.
    QCOMPARE(dialogs.messages, QStringList());
    QVERIFY(stillOpen);
    QCOMPARE(afterMessage, (QStringList{u"cambiado"_s, secret}));
    QCOMPARE(editor->records(), before);
    QCOMPARE(editor->content().value(u"envelope"_s).toObject(), sealed);
}

void FormTest::nothingStored_data()
{
    QTest::addColumn<QJsonArray>("records");
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("title"); // null: leave the field as shown
    QTest::addColumn<bool>("accept");

    const QJsonArray one{EditorFixture::record(u"Correo"_s, u"ana"_s)};
    QTest::addRow("new form cancelled") << one << false << u"Nuevo"_s << false;
    QTest::addRow("edit cancelled") << one << true << u"Otro nombre"_s << false;
    // The form is accepted, but a title made of blanks counts as no title. The entry is dropped
    // without a message, as nothingStored() checks.
    QTest::addRow("new title of spaces") << one << false << u"   \t "_s << true;
    QTest::addRow("edit to an empty title") << one << true << QString(u""_s) << true;
    // A title stored as a number reads as empty: accepting untouched stores nothing.
    QTest::addRow("numeric title left untouched")
        << QJsonArray{QJsonObject{{u"title"_s, 42}, {u"username"_s, u"ana"_s}}} << true << QString() << true;
}

void FormTest::nothingStored()
{
    QFETCH(QJsonArray, records);
    QFETCH(bool, edit);
    QFETCH(QString, title);
    QFETCH(bool, accept);
    QVERIFY(EditorFixture::open(*editor, records));
    const QJsonArray before = editor->records();
    const QJsonObject sealed = editor->content().value(u"envelope"_s).toObject();
    EditorFixture::select(*editor, 0);

    Dialogs dialogs;
    FormAnswer answer;
    answer.accept = accept;
    // Tests for null and not for empty, because an empty title is a case of its own that has to be
    // typed into the field.
    if (!title.isNull())
        answer.values.insert(u"title"_s, title);
    // The user name changes in every row, including the one that leaves the title alone. Unchanged
    // records can then not be explained by a form in which nothing was edited.
    answer.values.insert(u"username"_s, u"cambiado"_s);
    answerForms(dialogs, *editor, answer);
    editor->editEntry(edit);

    QCOMPARE(answer.titles.size(), 1);
    QCOMPARE(dialogs.messages, QStringList());
    QCOMPARE(editor->records(), before);
    QCOMPARE(editor->content().value(u"envelope"_s).toObject(), sealed);
    // Whether the form was cancelled or its entry dropped, the idle timer has to run again, or the
    // vault would no longer lock by itself.
    QVERIFY(EditorFixture::timer(*editor, u"vaultIdle"_s)->isActive());
}

void FormTest::folderField_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addRow("kept") << 0 << u"Trabajo"_s << u"Trabajo"_s << QJsonValue(u"Trabajo"_s);
    QTest::addRow("moved") << 0 << u"Trabajo"_s << u"Casa"_s << QJsonValue(u"Casa"_s);
    QTest::addRow("new folder") << 1 << QString() << u"Viajes"_s << QJsonValue(u"Viajes"_s);
    // value() returns Undefined for a key that is absent. This row therefore demands that no
    // "folder" member is written, not even an empty one.
    QTest::addRow("still none") << 1 << QString() << QString() << QJsonValue(QJsonValue::Undefined);
}

// The form shows the record's folder, offers the existing ones and takes a new one.
void FormTest::folderField()
{
    QFETCH(int, row);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QJsonValue, stored);
    QJsonObject work = EditorFixture::record(u"Banco"_s, u"ana"_s);
    work.insert(u"folder"_s, u"Trabajo"_s);
    QJsonObject home = EditorFixture::record(u"Luz"_s, u"ana"_s);
    home.insert(u"folder"_s, u"Casa"_s);
    // Row 0 is in Trabajo, row 1 in no folder and row 2 in Casa. The data rows refer to the first
    // two; the third is there to offer a second folder.
    QVERIFY(EditorFixture::open(*editor, {work, EditorFixture::record(u"Suelta"_s), home}));
    EditorFixture::select(*editor, row);
    QStringList offered;
    QString seen;
    TestSupport::onNextModal([&](QWidget *modal) {
        auto *form = asForm(modal);
        QVERIFY(form);
        auto *folder = qobject_cast<QComboBox *>(anyField(form, u"folder"_s));
        QVERIFY(folder);
        // Needed for new folders: on a combo box that is not editable, setCurrentText() has no
        // effect for "Viajes", which is not among the items.
        QVERIFY(folder->isEditable());
        QCOMPARE(folder->accessibleName(), u"Carpeta"_s);
        for (int i = 0; i < folder->count(); ++i)
            offered << folder->itemText(i);
        seen = folder->currentText();
        folder->setCurrentText(typed);
        form->accept();
    });
    EditorFixture::command(*editor, u"Editar credencial"_s)->click();
    // An empty entry for no folder comes first, then the folders in alphabetical order: Casa
    // precedes Trabajo although its record comes later.
    QCOMPARE(offered, (QStringList{QString(), u"Casa"_s, u"Trabajo"_s}));
    QCOMPARE(seen, shown);
    QCOMPARE(recordAt(*editor, row).value(u"folder"_s), stored);
}

void FormTest::editKeepsOtherMembers()
{
    // Holds members the form has no field for ("id", "urls", "appPath", "extra"), lacks two that
    // it does have ("url", "notes"), and stores a number where the form expects text.
    const QJsonObject original{
        {u"id"_s, u"mi-propio-id"_s},
        {u"title"_s, u"Correo"_s},
        {u"username"_s, u"ana"_s},
        {u"password"_s, u"vieja"_s},
        {u"urls"_s, QJsonArray{u"https://a.example"_s, u"https://b.example"_s}},
        {u"appPath"_s, u"/usr/bin/cliente"_s},
        {u"totp"_s, 12345},
        {u"extra"_s, QJsonObject{{u"anidado"_s, true}}},
    };
    const QJsonObject other = EditorFixture::record(u"Otra"_s);
    QVERIFY(EditorFixture::open(*editor, {other, original}));
    // The second row is edited, so a change that landed on the first record would be noticed.
    EditorFixture::select(*editor, 1);

    Dialogs dialogs;
    FormAnswer answer;
    // Lower case and spaces are allowed in a key: without the spaces these are 16 Base32
    // characters, 10 bytes.
    answer.values = {{u"username"_s, u"ana.nueva"_s}, {u"totp"_s, u"gezd gnbv gy3t qojq"_s}};
    answerForms(dialogs, *editor, answer);
    EditorFixture::command(*editor, u"Editar credencial"_s)->click();

    QCOMPARE(dialogs.messages, QStringList());
    QCOMPARE(answer.titles, QStringList{u"Editar credencial"_s});
    QCOMPARE(answer.shown.value(0).value(u"title"_s), u"Correo"_s);
    QCOMPARE(answer.shown.value(0).value(u"password"_s), u"vieja"_s);
    QCOMPARE(answer.shown.value(0).value(u"totp"_s), u""_s); // a number reads as empty

    QCOMPARE(editor->records().size(), 2);
    QCOMPARE(recordAt(*editor, 0).value(u"title"_s), u"Otra"_s);
    const QJsonObject stored = recordAt(*editor, 1);
    // Built from the original, so a member lost or altered by the edit shows up without being
    // named here.
    QJsonObject expected = original;
    expected.insert(u"username"_s, u"ana.nueva"_s);
    expected.insert(u"totp"_s, u"gezd gnbv gy3t qojq"_s); // stored as typed
    // The form writes its own members even when they are empty, so the two that were absent now
    // appear as empty strings.
    expected.insert(u"url"_s, u""_s);
    expected.insert(u"notes"_s, u""_s);
    QCOMPARE(stored, expected);
}

void FormTest::notesKeptExactly_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed"); // null: the notes are left alone
    QTest::addColumn<QString>("expected");

    // Line ends of "\r\n" and no-break spaces do not survive a QPlainTextEdit, whose toPlainText()
    // returns "\n" and plain spaces. Notes that were not touched must therefore be kept from the
    // record and not read back from the widget.
    QString long10k;
    while (long10k.size() < 10000)
        long10k += u"línea\tcon tabulador\r\n  sangría\u00a0fija\n\n"_s;
    // The piece has 37 characters, so 271 copies make 10,027 before the cut. The text then ends 10
    // characters into the last copy, on a space, which trimming would lose.
    long10k.truncate(10000);
    QTest::addRow("title edited, 10,000 characters of notes untouched") << long10k << QString() << long10k;
    // Typed text, on the other hand, does come from the widget: tabs, the empty line, the
    // indentation and the final line break must all arrive.
    QTest::addRow("notes typed with line breaks and tabs")
        << u"antes"_s << u"uno\n\tdos\n\n  tres\n"_s << u"uno\n\tdos\n\n  tres\n"_s;
}

void FormTest::notesKeptExactly()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QJsonObject original = EditorFixture::record(u"Correo"_s, u"ana"_s);
    original.insert(u"notes"_s, stored);
    QVERIFY(EditorFixture::open(*editor, {original}));
    EditorFixture::select(*editor, 0);

    Dialogs dialogs;
    FormAnswer answer;
    // The title changes in both rows, so there is something to save even when the notes are left
    // alone.
    answer.values = {{u"title"_s, u"Correo personal"_s}};
    if (!typed.isNull())
        answer.values.insert(u"notes"_s, typed);
    answerForms(dialogs, *editor, answer);
    editor->editEntry(true);

    QCOMPARE(dialogs.messages, QStringList());
    const QJsonObject saved = recordAt(*editor, 0);
    QCOMPARE(saved.value(u"title"_s), u"Correo personal"_s);
    QCOMPARE(saved.value(u"notes"_s).toString().toUtf8(), expected.toUtf8());
    // The detail card shows the notes under the user name and address.
    const QString info = EditorFixture::rowData(*editor, 0, VaultUI::DetailInfoRole).toString();
    // The record has no address, so the user name is followed by an empty line in its place and a
    // blank one before the notes. Only the first line of the notes is compared.
    QVERIFY2(info.startsWith(u"ana\n\n\n"_s + expected.section(u'\n', 0, 0)), qPrintable(info.left(80)));
}

void FormTest::recordsChangedWhileOpen_data()
{
    // Row deleted while the form is open on row 1, record B.
    QTest::addColumn<int>("deleted");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("messages");
    QTest::addRow("the record before it") << 0 << QStringList{u"B"_s} << QStringList();
    QTest::addRow("the record itself") << 1 << QStringList{u"A"_s}
                                       << QStringList{
                                              u"La credencial cambió mientras la editabas; vuelve a abrirla."_s};
}

// The form's modal loop lets other commands change the records; the edit
// must land on the record that was opened, never on its old index.
void FormTest::recordsChangedWhileOpen()
{
    QFETCH(int, deleted);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, messages);
    // Known ids let the checks below tell the surviving record by more than its title.
    QJsonObject a = EditorFixture::record(u"A"_s, u"ana"_s);
    a.insert(u"id"_s, u"id-a"_s);
    QJsonObject b = EditorFixture::record(u"B"_s, u"beto"_s);
    b.insert(u"id"_s, u"id-b"_s);
    QVERIFY(EditorFixture::open(*editor, {a, b}));
    EditorFixture::select(*editor, 1);

    Dialogs dialogs;
    dialogs.during = [&](QWidget *modal) {
        QDialog *form = asForm(modal);
        if (!form)
            return;
        // Set before the delete command is clicked, which does not return until its question has
        // been answered.
        TestSupport::onNextModal([](QWidget *question) { TestSupport::pressButton(question, QMessageBox::Yes); });
        // Selecting another row also moves the list's current row away from the record being
        // edited, so neither the selection nor the old index can be relied on when the form is
        // accepted.
        EditorFixture::select(*editor, deleted);
        EditorFixture::command(*editor, u"Eliminar credencial"_s)->click();
        field(form, u"username"_s)->setText(u"beto.nuevo"_s);
        form->accept();
    };
    editor->editEntry(true);

    QCOMPARE(dialogs.messages, messages);
    QStringList stored;
    for (const QJsonValue &record : editor->records())
        stored << record.toObject().value(u"title"_s).toString();
    QCOMPARE(stored, titles);
    // With A gone, B has moved from row 1 to row 0 and the edit has to follow it there. With B
    // gone, the edit has no record to land on, and A must be left exactly as it was.
    if (deleted == 0) {
        QCOMPARE(recordAt(*editor, 0).value(u"id"_s), u"id-b"_s);
        QCOMPARE(recordAt(*editor, 0).value(u"username"_s), u"beto.nuevo"_s);
    } else {
        QCOMPARE(recordAt(*editor, 0), a);
    }
}

// A record whose credentialType is "passkey" gets a message in place of the form. The empty list
// of titles shows that no form opened, not even for a moment.
void FormTest::passkeyNotOpened()
{
    const QJsonObject passkey{{u"title"_s, u"Sitio"_s},
                              {u"credentialType"_s, u"passkey"_s},
                              {u"passkey"_s, QJsonObject{{u"rpId"_s, u"sitio.example"_s}}}};
    QVERIFY(EditorFixture::open(*editor, {passkey}));
    EditorFixture::select(*editor, 0);

    Dialogs dialogs;
    FormAnswer answer;
    answerForms(dialogs, *editor, answer);
    editor->editEntry(true);

    QCOMPARE(dialogs.messages, QStringList{PasskeyMessage});
    QCOMPARE(answer.titles, QStringList());
    QCOMPARE(editor->records().size(), 1);
    QCOMPARE(recordAt(*editor, 0).value(u"credentialType"_s), u"passkey"_s);
}

void FormTest::lockedVaultUnlocksFirst()
{
    QString error;
    const QJsonObject sealed = EditorFixture::seal({EditorFixture::record(u"Correo"_s)});
    // restore() takes in the sealed envelope without a password, so the editor holds a document
    // but stays locked.
    QVERIFY(editor->restore(EditorFixture::container(sealed, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s), error));
    QVERIFY(!editor->isUnlocked());

    {
        // The prompt cancelled: no form.
        Dialogs dialogs{QStringList{QString()}};
        FormAnswer answer;
        answerForms(dialogs, *editor, answer);
        EditorFixture::command(*editor, u"Nueva credencial"_s)->click();
        QCOMPARE(dialogs.labels, QStringList{u"Contraseña maestra"_s});
        QCOMPARE(answer.titles, QStringList());
        QVERIFY(!editor->isUnlocked());
    }

    // This time the prompt gets the right password, and the same click must carry on to the form
    // without the command being given again.
    Dialogs dialogs{QStringList{EditorFixture::Password}};
    FormAnswer answer;
    answer.values = {{u"title"_s, u"Nueva"_s}};
    answerForms(dialogs, *editor, answer);
    EditorFixture::command(*editor, u"Nueva credencial"_s)->click();

    QCOMPARE(dialogs.labels, QStringList{u"Contraseña maestra"_s});
    QCOMPARE(answer.titles, QStringList{u"Nueva credencial"_s});
    // The fields have to be present as well as empty, since a missing one would have been recorded
    // as "<missing>".
    for (const QString &key : FormKeys)
        QCOMPARE(answer.shown.value(0).value(key), u""_s);
    QVERIFY(editor->isUnlocked());
    QCOMPARE(editor->records().size(), 2);
    QCOMPARE(recordAt(*editor, 1).value(u"title"_s), u"Nueva"_s);
}

void FormTest::lockClosesForm()
{
    QVERIFY(EditorFixture::open(*editor, {EditorFixture::record(u"Correo"_s, u"ana"_s, {}, u"clave"_s)}));
    const QJsonObject sealed = editor->content().value(u"envelope"_s).toObject();
    EditorFixture::select(*editor, 0);

    QStringList leftInFields;
    bool closed = false;
    TestSupport::onNextModal([&](QWidget *modal) {
        auto *form = asForm(modal);
        QVERIFY(form);
        // Changed before the lock, so what has to vanish is newly typed text as well as values
        // from the record.
        field(form, u"password"_s)->setText(u"nueva-clave"_s);
        field(form, u"title"_s)->setText(u"Cambiado"_s);
        editor->lock(); // as the idle timer or the session watcher would
        // The fields can still be read at this point: the handler runs inside the form's modal
        // loop, and editEntry() has not returned yet.
        for (const QString &key : FormKeys)
            leftInFields << fieldText(anyField(form, key));
        // A rejected result matters as much as the closing: an accepted form would go on to store
        // what was typed, in a vault that is now locked.
        closed = !form->isVisible() && form->result() == QDialog::Rejected;
    });
    editor->editEntry(true);

    QVERIFY(closed);
    // One empty string for each of the six keys in FormKeys.
    QCOMPARE(leftInFields, QStringList(6, QString()));
    QVERIFY(!editor->isUnlocked());
    QCOMPARE(editor->records(), QJsonArray());
    QCOMPARE(editor->content().value(u"envelope"_s).toObject(), sealed);
    QString error;
    // Unlocking again brings back the records from the envelope, which shows that the typed values
    // never reached it.
    QVERIFY(editor->unlock(EditorFixture::Password, error));
    QCOMPARE(recordAt(*editor, 0).value(u"password"_s), u"clave"_s);
    QCOMPARE(recordAt(*editor, 0).value(u"title"_s), u"Correo"_s);
}

// Saving fails after the form was accepted. The new record must then be gone from memory too, or
// the editor would show a credential that exists nowhere else.
void FormTest::sealFailureRestores()
{
    QVERIFY(EditorFixture::open(*editor, {EditorFixture::record(u"Correo"_s)}));
    const QJsonArray before = editor->records();
    const QJsonObject sealed = editor->content().value(u"envelope"_s).toObject();
    editor->persist = [](QString &error) {
        error = u"No se pudo guardar la zafrela."_s;
        return false;
    };
    int touched = 0;
    // Counts change notices. A change that was taken back must not be announced.
    editor->changed = [&touched] { ++touched; };

    Dialogs dialogs;
    FormAnswer answer;
    answer.values = {{u"title"_s, u"Nueva"_s}};
    answerForms(dialogs, *editor, answer);
    editor->editEntry(false);

    QCOMPARE(dialogs.messages, QStringList{u"No se pudo guardar la zafrela."_s});
    QCOMPARE(editor->records(), before);
    QCOMPARE(editor->content().value(u"envelope"_s).toObject(), sealed);
    QCOMPARE(touched, 0);
}

void FormTest::codeLabel()
{
    // One row for each state of the label: a code with the default 6 digits and 30 s, no secret, a
    // secret that is refused, and an address with its own digits and period.
    const QJsonArray records{
        QJsonObject{{u"title"_s, u"Con código"_s}, {u"totp"_s, RfcKey}},
        QJsonObject{{u"title"_s, u"Sin código"_s}},
        QJsonObject{{u"title"_s, u"Código roto"_s}, {u"totp"_s, u"otpauth://hotp/x?secret="_s + RfcKey}},
        QJsonObject{{u"title"_s, u"Periodo 60"_s},
                    {u"totp"_s, u"otpauth://totp/x?period=60&digits=8&secret="_s + RfcKey}},
    };
    QVERIFY(EditorFixture::open(*editor, records));
    auto *label = editor->findChild<QLabel *>(u"vaultTotpCode"_s);
    QVERIFY(label);
    QCOMPARE(label->text(), QString());
    const auto select = [&](int record) { EditorFixture::select(*editor, record); };

    // Captures the code and the seconds it is still valid.
    static const QRegularExpression form(u"^Código de doble autenticación: (\\d+) · (\\d+) s$"_s);
    const auto check = [&](int digits, int period) {
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QRegularExpressionMatch match = form.match(label->text());
        QVERIFY2(match.hasMatch(), qPrintable(label->text()));
        QCOMPARE(match.captured(1).size(), digits);
        // The countdown runs from the full period down to 1 and never shows 0: with a period of
        // 30, second 59 leaves 30 - 59 % 30 = 1, and second 60 leaves 30.
        const int remaining = match.captured(2).toInt();
        QVERIFY(remaining >= 1 && remaining <= period);
        // The label was written at most a second or two ago: one of those times gives its text.
        VaultTotp::Config config{QByteArray("12345678901234567890"), QCryptographicHash::Sha1, digits, period};
        bool found = false;
        // Code and countdown have to fit the same second, so an old code beside a fresh countdown
        // is not accepted.
        for (qint64 t = after - 2; t <= after; ++t)
            found = found || (VaultTotp::code(config, t) == match.captured(1) && period - t % period == remaining);
        QVERIFY2(found, qPrintable(label->text()));
    };

    // Row changes rewrite the label at once.
    select(0);
    check(6, 30);
    select(1);
    QCOMPARE(label->text(), QString());
    select(2);
    // A secret that cannot be used shows the reason in the place of the code.
    QCOMPARE(label->text(), u"Solo se admite TOTP."_s);
    select(3);
    check(8, 60);

    // The one-second timer keeps it current: a stale text is replaced.
    label->setText(u"viejo"_s);
    QTRY_VERIFY_WITH_TIMEOUT(label->text() != u"viejo"_s, 3000);
    check(8, 60);

    editor->lock();
    QCOMPARE(label->text(), QString());
    // Longer than one tick of the timer, which would by now have written a code again if it still
    // did so after a lock.
    QTest::qWait(1200);
    QCOMPARE(label->text(), QString());
}

void FormTest::copyCode()
{
    const QJsonArray records{QJsonObject{{u"title"_s, u"Con código"_s}, {u"totp"_s, RfcKey}},
                             QJsonObject{{u"title"_s, u"Sin código"_s}}};
    QVERIFY(EditorFixture::open(*editor, records));
    QClipboard *clipboard = QGuiApplication::clipboard();
    // A known text, so that a click that should do nothing can be told from one that cleared or
    // replaced the clipboard.
    clipboard->setText(u"anterior"_s);
    QTimer *wipe = EditorFixture::timer(*editor, u"vaultClipboardClear"_s);
    QPushButton *copy = EditorFixture::command(*editor, u"Copiar código TOTP"_s);
    QVERIFY(copy);

    // No row selected: nothing happens.
    copy->click();
    QCOMPARE(clipboard->text(), u"anterior"_s);
    QVERIFY(!wipe->isActive());

    {
        Dialogs dialogs;
        EditorFixture::select(*editor, 1);
        // The button cannot act on a record without a secret; the shortcut still tells why.
        QVERIFY(!copy->isEnabled());
        // The key goes to the list, which has the selection, and reaches the command although its
        // button is disabled.
        QTest::keyClick(EditorFixture::list(*editor), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(dialogs.messages, QStringList{u"Clave o parámetros TOTP inválidos."_s});
        QCOMPARE(clipboard->text(), u"anterior"_s);
    }

    EditorFixture::select(*editor, 0);
    VaultTotp::Config config;
    QString error;
    QVERIFY(VaultTotp::parse(RfcKey, config, error));
    // The code may change between the click and the check, so the second before and the second
    // after are both noted and either one's code is accepted.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    copy->click();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const QString copied = clipboard->text();
    QVERIFY(copied == VaultTotp::code(config, before) || copied == VaultTotp::code(config, after));
    // Clipboard managers that honour the hint keep no history of it.
    QCOMPARE(clipboard->mimeData()->data(u"x-kde-passwordManagerHint"_s), QByteArrayLiteral("secret"));
    QVERIFY(wipe->isActive());
    QCOMPARE(wipe->interval(), 20000);

    // The wipe clears the code (shortened here so the test need not wait 20 s).
    wipe->setInterval(100);
    copy->click();
    // Checked before the wait, because a clipboard that was empty from the start would satisfy the
    // next line at once.
    QVERIFY(!clipboard->text().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QString(), 3000);
}

// RFC 6238's first SHA-1 vector (59 s: 94287082), through the editor's clock.
void FormTest::codeAtAFixedTime()
{
    QVERIFY(EditorFixture::open(*editor, {QJsonObject{{u"title"_s, u"Con código"_s}, {u"totp"_s, RfcKey}}}));
    // Replaced before the row is selected, as selecting writes the label immediately and would use
    // the real time.
    editor->clock = [] { return qint64(59); };
    EditorFixture::select(*editor, 0);
    // Six digits are the default, so the code is the end of the vector's eight: 94287082 gives
    // 287082. Second 59 is the 29th of its 30 s period, counted from 0, which leaves 1 s.
    QCOMPARE(editor->findChild<QLabel *>(u"vaultTotpCode"_s)->text(), u"Código de doble autenticación: 287082 · 1 s"_s);
    EditorFixture::command(*editor, u"Copiar código TOTP"_s)->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), u"287082"_s);
}

QTEST_MAIN(FormTest)
#include "tst_form.moc"
