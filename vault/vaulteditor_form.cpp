#include "vault/vaulteditor.h"

#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"
#include "vault/vaultpasswords.h"
#include "vault/vaulttotp.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

constexpr const char *SecretProperty = VaultEditor::SecretField;

void markSecret(QLineEdit *line, const QString &copied)
{
    line->setProperty(SecretProperty, copied);
    line->setContextMenuPolicy(Qt::CustomContextMenu);
}

// Ties a record member to its widget. The key is also stored on the widget as the
// "credentialField" property, which is how the typed text finds its way back to the right member.
struct Field
{
    QLatin1StringView key;
    const char16_t *label;
    QLineEdit::EchoMode echo;
};

// The order here is the order in the form. The "password", "notes" and "totp" entries must stay,
// because editEntry uses the widgets they create without a null check. The echo mode of "notes"
// has no effect, as that field is not a QLineEdit.
constexpr Field Fields[] = {
    {"title"_L1, u"Nombre", QLineEdit::Normal},
    {"username"_L1, u"Usuario", QLineEdit::Normal},
    {"password"_L1, u"Contraseña", QLineEdit::Password},
    {"url"_L1, u"Dirección", QLineEdit::Normal},
    {"notes"_L1, u"Notas", QLineEdit::Normal},
    {"totp"_L1, u"Clave TOTP o dirección otpauth://", QLineEdit::Password},
};

// Where the record opened in the form is now: the modal loop may have let a
// sync or a browser capture reorder or change the records meanwhile.
qsizetype locate(const QJsonArray &entries, qsizetype row, const QJsonObject &original)
{
    // The usual case: same place, same content. If a record was inserted before row 3 meanwhile,
    // entry 3 no longer equals the original and the search by id below finds it at 4.
    if (row < entries.size() && entries.at(row).toObject() == original)
        return row;
    // Without an id a moved or changed record cannot be told from another, so the edit is given
    // up.
    const QString id = VaultDocument::text(original, "id"_L1);
    if (id.isEmpty())
        return -1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        if (VaultDocument::text(record, "id"_L1) == id && !VaultDocument::isPasskey(record))
            return i;
    }
    return -1;
}

// An eye for the show/hide action, drawn in the field's text colour; crossed
// out while the password shows.
QIcon eyeIcon(const QColor &colour, bool crossed)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.5));
    // Two mirrored curves between the corners at x 3 and 29. A curve reaches only halfway to its
    // control point, so the lid peaks at y 9 (halfway from 16 to 2) and the lower edge at 23,
    // which leaves room for the pupil from 11.5 to 20.5.
    QPainterPath outline;
    outline.moveTo(3, 16);
    outline.quadTo(16, 2, 29, 16);
    outline.quadTo(16, 30, 3, 16);
    painter.drawPath(outline);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
    if (crossed)
        painter.drawLine(6, 27, 26, 5);
    return QIcon(pixmap);
}

// Two overlapping sheets for the copy action, in the field's text colour.
QIcon copyIcon(const QColor &colour)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.5));
    painter.drawRoundedRect(QRectF(5, 9, 15, 18), 2.5, 2.5);
    painter.drawRoundedRect(QRectF(12, 4, 15, 18), 2.5, 2.5);
    return QIcon(pixmap);
}

struct RevealTexts
{
    QString name, show, hide;
};
const RevealTexts PasswordReveal{u"vaultShowPassword"_s, u"Mostrar contraseña"_s, u"Ocultar contraseña"_s};
const RevealTexts FieldReveal{u"vaultShowField"_s, u"Mostrar campo"_s, u"Ocultar campo"_s};

// The show/hide toggle inside a hidden field.
void addRevealAction(QLineEdit *line, const RevealTexts &texts)
{
    auto *reveal = line->addAction(QIcon(), QLineEdit::TrailingPosition);
    reveal->setObjectName(texts.name);
    reveal->setCheckable(true);
    const auto update = [line, reveal, texts](bool shown) {
        line->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        const QColor colour = line->palette().color(QPalette::Text);
        reveal->setIcon(eyeIcon(colour, shown));
        reveal->setText(shown ? texts.hide : texts.show);
        reveal->setToolTip(reveal->text());
    };
    QObject::connect(reveal, &QAction::toggled, line, update);
    update(false);
}

// An empty secret means no codes; any other must parse.
bool validSecret(const QString &secret, QString &error)
{
    if (secret.isEmpty())
        return true;
    VaultTotp::Config config;
    const bool valid = VaultTotp::parse(secret, config, error);
    // Only the verdict is wanted here, so the key is wiped whether or not parsing succeeded.
    VaultSecret::wipe(config.key);
    return valid;
}

// The form's widgets, kept to read back what was typed; the shown values
// are kept to tell what nobody changed.
struct EntryForm
{
    QDialog *dialog = nullptr;
    QFormLayout *layout = nullptr;
    QList<QLineEdit *> edits;
    QLineEdit *password = nullptr;
    QLineEdit *secret = nullptr;
    QPlainTextEdit *notes = nullptr;
    QComboBox *folder = nullptr;
    QList<QLineEdit *> fieldEdits;
    QString shownNotes;
    QList<VaultDocument::Field> shownFields;
};

void addHeading(EntryForm &form, bool edit)
{
    form.dialog->setWindowTitle(edit ? u"Editar credencial"_s : u"Nueva credencial"_s);
    form.dialog->setMinimumWidth(540);
    form.layout = new QFormLayout(form.dialog);
    form.layout->setContentsMargins(28, 24, 28, 24);
    form.layout->setVerticalSpacing(14);
    auto *heading = new QLabel(edit ? u"Los detalles de tu cuenta"_s : u"Una nueva cuenta, protegida"_s, form.dialog);
    heading->setObjectName(u"vaultDetailTitle"_s);
    form.layout->addRow(heading);
}

void addRecordFields(EntryForm &form, const QJsonObject &original)
{
    form.shownNotes = VaultDocument::text(original, "notes"_L1);
    for (const Field &field : Fields) {
        const QString label = QString::fromUtf16(field.label);
        if (field.key == "notes"_L1) {
            // Several lines; Tab still moves on to the next field.
            form.notes = new QPlainTextEdit(form.dialog);
            form.notes->setPlainText(form.shownNotes);
            form.notes->setProperty("credentialField", QString(field.key));
            form.notes->setAccessibleName(label);
            form.notes->setTabChangesFocus(true);
            form.notes->setFixedHeight(form.notes->fontMetrics().lineSpacing() * 4 + 24);
            form.layout->addRow(label, form.notes);
            continue;
        }
        auto *line = new QLineEdit(VaultDocument::text(original, field.key), form.dialog);
        line->setProperty("credentialField", QString(field.key));
        line->setAccessibleName(label);
        line->setEchoMode(field.echo);
        form.layout->addRow(label, line);
        form.edits.append(line);
        if (field.key == "password"_L1)
            form.password = line;
        if (field.key == "totp"_L1)
            form.secret = line;
    }
    addRevealAction(form.password, PasswordReveal);
    markSecret(form.password, u"Contraseña copiada"_s);
    markSecret(form.secret, u"Clave TOTP copiada"_s);
}

// The folder: any name, the ones in use offered.
void addFolderField(EntryForm &form, QStringList folders, const QJsonObject &original)
{
    form.folder = new QComboBox(form.dialog);
    form.folder->setEditable(true);
    form.folder->setInsertPolicy(QComboBox::NoInsert);
    form.folder->setProperty("credentialField", u"folder"_s);
    form.folder->setAccessibleName(u"Carpeta"_s);
    folders.sort(Qt::CaseInsensitive);
    form.folder->addItem(QString());
    form.folder->addItems(folders);
    form.folder->setCurrentText(VaultDocument::text(original, "folder"_L1));
    form.layout->addRow(u"Carpeta"_s, form.folder);
}

// Custom fields after the record's own: a protected one masked, with the
// password's toggle and a copy (`copyField`) that is wiped like the
// password's.
void addCustomFields(EntryForm &form, const QJsonObject &original, QObject *context,
                     const std::function<void(const QString &)> &copyField)
{
    form.shownFields = VaultDocument::fields(original);
    for (const VaultDocument::Field &custom : std::as_const(form.shownFields)) {
        const QString label = custom.name.isEmpty() ? u"Campo"_s : custom.name;
        // The name comes from elsewhere: plain text, never markup or a mnemonic.
        auto *name = new QLabel(label, form.dialog);
        name->setTextFormat(Qt::PlainText);
        auto *line = new QLineEdit(custom.value, form.dialog);
        line->setProperty("customField", custom.index);
        line->setAccessibleName(label);
        if (custom.hidden) {
            line->setEchoMode(QLineEdit::Password);
            markSecret(line, u"Campo copiado"_s);
            addRevealAction(line, FieldReveal);
            auto *copy = line->addAction(copyIcon(line->palette().color(QPalette::Text)), QLineEdit::TrailingPosition);
            copy->setObjectName(u"vaultCopyField"_s);
            copy->setText(u"Copiar campo"_s);
            copy->setToolTip(copy->text());
            QObject::connect(copy, &QAction::triggered, context, [line, copyField] { copyField(line->text()); });
        }
        form.layout->addRow(name, line);
        form.fieldEdits.append(line);
    }
}

// The secret fields' own context menu, whose copy is wiped like the
// password's.
void connectSecretMenus(EntryForm &form, QObject *context, const std::function<void(QLineEdit *, const QPoint &)> &menu)
{
    const auto lines = form.dialog->findChildren<QLineEdit *>();
    for (QLineEdit *line : lines) {
        if (line->property(SecretProperty).isValid())
            QObject::connect(line, &QLineEdit::customContextMenuRequested, context,
                             [line, menu](const QPoint &position) { menu(line, position); });
    }
}

void addGenerator(EntryForm &form)
{
    auto *length = new QSpinBox(form.dialog);
    length->setObjectName(u"vaultPasswordLength"_s);
    length->setRange(VaultDocument::MinGeneratedPassword, VaultDocument::MaxGeneratedPassword);
    length->setValue(24);
    form.layout->addRow(u"Longitud"_s, length);
    auto *numbers = new QCheckBox(u"Incluir números"_s, form.dialog);
    numbers->setObjectName(u"vaultPasswordNumbers"_s);
    numbers->setChecked(true);
    form.layout->addRow(numbers);
    auto *symbols = new QCheckBox(u"Incluir símbolos"_s, form.dialog);
    symbols->setObjectName(u"vaultPasswordSymbols"_s);
    symbols->setChecked(true);
    form.layout->addRow(symbols);
    auto *generate = new QPushButton(u"Generar contraseña"_s, form.dialog);
    generate->setObjectName(u"vaultGeneratePassword"_s);
    generate->setAutoDefault(false); // Enter in a field saves the form, it does not generate
    form.layout->addRow(generate);
    QLineEdit *password = form.password;
    QObject::connect(generate, &QPushButton::clicked, form.dialog, [password, length, numbers, symbols] {
        password->setText(VaultPasswords::generate(length->value(), numbers->isChecked(), symbols->isChecked()));
        // A password nobody has seen is one nobody can type elsewhere.
        if (auto *reveal = password->findChild<QAction *>(u"vaultShowPassword"_s))
            reveal->setChecked(true);
    });
}

void addButtons(EntryForm &form)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, form.dialog);
    // A bad secret is reported over the open form, which keeps what was typed.
    QDialog *dialog = form.dialog;
    QLineEdit *secret = form.secret;
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, secret] {
        QString error;
        if (!validSecret(secret->text(), error)) {
            QMessageBox box(QMessageBox::Warning, u"Zafrela"_s, error, QMessageBox::Ok, dialog);
            box.exec();
            secret->setFocus(Qt::OtherFocusReason);
            return;
        }
        dialog->accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    form.layout->addRow(buttons);
}

// What the form holds, as record members; every field is emptied on the
// way, so a cancelled form leaves no copy of what was typed behind.
QJsonObject takeTyped(EntryForm &form, bool accepted, const QJsonObject &original)
{
    QJsonObject typed;
    for (QLineEdit *line : std::as_const(form.edits)) {
        QString text = line->text();
        line->setText(QString()); // also drops the undo history
        if (accepted)
            typed.insert(line->property("credentialField").toString(), text);
        VaultSecret::wipe(text); // the record holds a copy of its own
    }
    // No folder typed for a record that had none adds no member.
    if (accepted) {
        const QString chosenFolder = form.folder->currentText().trimmed();
        if (!chosenFolder.isEmpty() || original.contains("folder"_L1))
            typed.insert("folder"_L1, chosenFolder);
    }
    // Fields nobody changed go back exactly as stored.
    QList<VaultDocument::Field> typedFields = form.shownFields;
    bool fieldsChanged = false;
    for (qsizetype i = 0; i < form.fieldEdits.size(); ++i) {
        typedFields[i].value = form.fieldEdits.at(i)->text();
        form.fieldEdits.at(i)->setText(QString());
        fieldsChanged |= typedFields.at(i).value != form.shownFields.at(i).value;
    }
    if (accepted && fieldsChanged)
        typed.insert(VaultDocument::FieldsKey,
                     VaultDocument::withValues(original.value(VaultDocument::FieldsKey).toArray(), typedFields));
    for (VaultDocument::Field &custom : typedFields)
        VaultSecret::wipe(custom.value);
    // Notes nobody touched go back exactly as stored: the text widget would
    // turn some characters (no-break spaces, carriage returns) into others.
    if (accepted)
        typed.insert("notes"_L1, form.notes->document()->isModified() ? form.notes->toPlainText() : form.shownNotes);
    form.notes->setPlainText(QString());
    return typed;
}

} // namespace

void VaultEditor::editEntry(bool edit)
{
    if (!isUnlocked()) {
        promptUnlock();
        if (!isUnlocked())
            return;
    }

    qsizetype row = -1;
    QJsonObject original;
    if (edit) {
        row = selectedRow();
        if (row < 0)
            return;
        original = VaultDocument::record(records(), row);
    }
    if (VaultDocument::isPasskey(original)) {
        message(u"Las claves de acceso se crean desde el sitio web con la extensión Zafrela."_s);
        return;
    }

    EntryForm form;
    // On every way out, once the form's edits have let go of them.
    const auto wipeShown = qScopeGuard([&form] {
        for (VaultDocument::Field &custom : form.shownFields)
            VaultSecret::wipe(custom.value);
    });
    form.dialog = new QDialog(this);
    addHeading(form, edit);
    addRecordFields(form, original);
    addFolderField(form, folderNames(), original);
    addCustomFields(form, original, this, [this](const QString &value) {
        copyToClipboard(value);
        reportCopy(u"Campo copiado"_s);
    });
    connectSecretMenus(form, this, [this](QLineEdit *line, const QPoint &position) { secretMenu(line, position); });
    addGenerator(form);
    addButtons(form);

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    const QPointer<VaultEditor> self(this);
    const QPointer<QDialog> guard(form.dialog);
    idleTimer->stop();
    const int result = form.dialog->exec();
    if (!self)
        return;
    idleTimer->start();
    if (!guard)
        return;

    const bool accepted = result == QDialog::Accepted;
    const QJsonObject typed = takeTyped(form, accepted, original);
    delete form.dialog;

    if (accepted && ticket.holds())
        storeEntry(edit, row, original, typed);
}

// The form's members go onto the record as it is now; every other member
// stays.
void VaultEditor::storeEntry(bool edit, qsizetype row, const QJsonObject &original, const QJsonObject &typed)
{
    if (VaultDocument::text(typed, "title"_L1).trimmed().isEmpty())
        return;
    if (QString error; !validSecret(VaultDocument::text(typed, "totp"_L1), error)) {
        message(error);
        return;
    }

    qsizetype index = -1;
    if (edit) {
        index = locate(records(), row, original);
        if (index < 0) {
            message(u"La credencial cambió mientras la editabas; vuelve a abrirla."_s);
            return;
        }
    }
    QJsonObject record = edit ? VaultDocument::record(records(), index) : QJsonObject();
    for (auto it = typed.constBegin(); it != typed.constEnd(); ++it)
        record.insert(it.key(), it.value());

    QString error;
    const auto store = [edit, index, &record](QJsonArray &entries, QString &) {
        if (edit)
            entries.replace(index, record);
        else
            entries.append(record);
        return true;
    };
    if (!sealChange(store, error, edit ? index : records().size()))
        message(error);
}

void VaultEditor::copySelection(QLineEdit *line, bool cut)
{
    if (line->echoMode() != QLineEdit::Normal || !line->hasSelectedText())
        return;
    copyToClipboard(line->selectedText());
    reportCopy(line->property(SecretProperty).toString());
    if (cut && !line->isReadOnly())
        line->del();
}

// The toolkit's own menu, its copy and cut taken over: told apart by the
// shortcut the toolkit writes after their texts.
void VaultEditor::secretMenu(QLineEdit *line, const QPoint &position)
{
    QMenu *menu = line->createStandardContextMenu();
    const QString copyKey = u'\t' + QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText);
    const QString cutKey = u'\t' + QKeySequence(QKeySequence::Cut).toString(QKeySequence::NativeText);
    const auto actions = menu->actions();
    for (QAction *action : actions) {
        const bool cut = action->text().endsWith(cutKey);
        if (!cut && !action->text().endsWith(copyKey))
            continue;
        disconnect(action, &QAction::triggered, line, nullptr);
        connect(action, &QAction::triggered, this, [this, line, cut] { copySelection(line, cut); });
    }
    // A lock during the menu's loop may take the form, and the menu, away.
    const QPointer<QMenu> guard(menu);
    menu->exec(line->mapToGlobal(position));
    delete guard;
}
