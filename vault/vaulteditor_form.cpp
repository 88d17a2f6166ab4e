#include "vault/vaulteditor.h"

#include "vault/vaultdocument.h"
#include "vault/vaultpasswords.h"
#include "storage/vaultsecret.h"
#include "vault/vaulttotp.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

struct Field
{
    QLatin1StringView key;
    const char16_t *label;
    QLineEdit::EchoMode echo;
};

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
    if (row < entries.size() && entries.at(row).toObject() == original)
        return row;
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

    auto *dialog = new QDialog(this);
    dialog->setWindowTitle(edit ? u"Editar credencial"_s : u"Nueva credencial"_s);
    dialog->setMinimumWidth(540);
    auto *form = new QFormLayout(dialog);
    form->setContentsMargins(28, 24, 28, 24);
    form->setVerticalSpacing(14);

    auto *heading = new QLabel(edit ? u"Los detalles de tu cuenta"_s : u"Una nueva cuenta, protegida"_s, dialog);
    heading->setObjectName(u"vaultDetailTitle"_s);
    form->addRow(heading);

    QList<QLineEdit *> edits;
    QLineEdit *passwordEdit = nullptr;
    for (const Field &field : Fields) {
        const QString label = QString::fromUtf16(field.label);
        auto *line = new QLineEdit(VaultDocument::text(original, field.key), dialog);
        line->setProperty("credentialField", QString(field.key));
        line->setAccessibleName(label);
        line->setEchoMode(field.echo);
        form->addRow(label, line);
        edits.append(line);
        if (field.key == "password"_L1)
            passwordEdit = line;
    }

    auto *length = new QSpinBox(dialog);
    length->setObjectName(u"vaultPasswordLength"_s);
    length->setRange(VaultDocument::MinGeneratedPassword, VaultDocument::MaxGeneratedPassword);
    length->setValue(24);
    form->addRow(u"Longitud"_s, length);
    auto *numbers = new QCheckBox(u"Incluir números"_s, dialog);
    numbers->setObjectName(u"vaultPasswordNumbers"_s);
    numbers->setChecked(true);
    form->addRow(numbers);
    auto *symbols = new QCheckBox(u"Incluir símbolos"_s, dialog);
    symbols->setObjectName(u"vaultPasswordSymbols"_s);
    symbols->setChecked(true);
    form->addRow(symbols);
    auto *generate = new QPushButton(u"Generar contraseña"_s, dialog);
    generate->setObjectName(u"vaultGeneratePassword"_s);
    generate->setAutoDefault(false); // Enter in a field saves the form, it does not generate
    form->addRow(generate);
    connect(generate, &QPushButton::clicked, dialog, [passwordEdit, length, numbers, symbols] {
        passwordEdit->setText(
            VaultPasswords::generate(length->value(), numbers->isChecked(), symbols->isChecked()));
    });

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    form->addRow(buttons);

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    const QPointer<VaultEditor> self(this);
    const QPointer<QDialog> guard(dialog);
    idleTimer->stop();
    const int result = dialog->exec();
    if (!self)
        return;
    idleTimer->start();
    if (!guard)
        return;

    // A cancelled form leaves no copy of what was typed behind.
    const bool accepted = result == QDialog::Accepted;
    QJsonObject typed;
    for (QLineEdit *line : std::as_const(edits)) {
        if (accepted)
            typed.insert(line->property("credentialField").toString(), line->text());
        line->setText(QString()); // also drops the undo history
    }
    delete dialog;

    if (!accepted || !ticket.holds())
        return;
    if (VaultDocument::text(typed, "title"_L1).trimmed().isEmpty())
        return;
    const QString secret = VaultDocument::text(typed, "totp"_L1);
    if (!secret.isEmpty()) {
        VaultTotp::Config config;
        QString error;
        const bool valid = VaultTotp::parse(secret, config, error);
        VaultSecret::wipe(config.key);
        if (!valid) {
            message(error);
            return;
        }
    }

    qsizetype index = -1;
    if (edit) {
        index = locate(records(), row, original);
        if (index < 0) {
            message(u"La credencial cambió mientras la editabas; vuelve a abrirla."_s);
            return;
        }
    }
    // The form's members go onto the record as it is now; every other member stays.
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
    if (!sealChange(store, error))
        message(error);
}
