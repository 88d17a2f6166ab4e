#include "vault/vaulteditor.h"

#include "app/vaultui.h"
#include "vault/vaultdocument.h"

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>

using namespace Qt::StringLiterals;

void VaultEditor::refresh()
{
    credentialList->clear();
    if (!isUnlocked()) {
        statusLabel->setText(u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s);
        return;
    }
    statusLabel->setText(u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s);

    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        QString label = VaultDocument::text(record, "title"_L1);
        if (VaultDocument::isPasskey(record))
            label.prepend(u"Clave de acceso · "_s);
        const QString username = VaultDocument::text(record, "username"_L1);
        auto *item = new QListWidgetItem(label + u'\n' + username);
        item->setData(VaultUI::DetailTitleRole, label);
        item->setData(VaultUI::DetailInfoRole, username + u'\n' + VaultDocument::text(record, "url"_L1));
        credentialList->addItem(item);
    }
}

void VaultEditor::filter(const QString &text)
{
    if (!isUnlocked())
        return;
    const qsizetype rows = qMin(entries.size(), qsizetype(credentialList->count()));
    for (qsizetype i = 0; i < rows; ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const QString haystack = VaultDocument::text(record, "title"_L1) + u' '
                                 + VaultDocument::text(record, "username"_L1) + u' '
                                 + VaultDocument::text(record, "url"_L1);
        credentialList->item(int(i))->setHidden(!haystack.contains(text, Qt::CaseInsensitive));
    }
}

int VaultEditor::selectedRow() const
{
    const int row = credentialList->currentRow();
    return row >= 0 && row < entries.size() ? row : -1;
}

void VaultEditor::copyPassword()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    copyToClipboard(VaultDocument::text(VaultDocument::record(entries, row), "password"_L1));
}

void VaultEditor::deleteEntry()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;

    const qint64 before = generation;
    const QJsonValue chosen = entries.at(row);
    const auto answer = QMessageBox::question(this, u"Eliminar credencial"_s, u"¿Eliminar esta credencial?"_s,
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The question ran an event loop: never delete another record than the one confirmed.
    if (generation != before || !isUnlocked() || row >= entries.size() || entries.at(row) != chosen)
        return;

    const QJsonArray previous = entries;
    entries.removeAt(row);
    QString error;
    if (seal(error)) {
        refresh();
        touch();
        return;
    }
    if (!isUnlocked())
        entries = QJsonArray();
    else if (generation == before)
        entries = previous;
    message(error);
}
