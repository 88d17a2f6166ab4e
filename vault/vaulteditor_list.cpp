#include "vault/vaulteditor.h"

#include "app/vaultui.h"
#include "vault/vaultdocument.h"

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStringMatcher>

using namespace Qt::StringLiterals;

void VaultEditor::refresh()
{
    exportCommand->setEnabled(isUnlocked());
    credentialList->clear();
    haystacks.clear();
    hiddenRows.clear();
    if (!isUnlocked()) {
        statusLabel->setText(u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s);
        return;
    }
    statusLabel->setText(u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s);

    // The search haystacks are made here, once per rebuild: rows mirror the
    // records from now until the next change, which rebuilds the list again.
    const QJsonArray &entries = records();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const QString title = VaultDocument::text(record, "title"_L1);
        const QString username = VaultDocument::text(record, "username"_L1);
        const QString url = VaultDocument::text(record, "url"_L1);
        const QString label = VaultDocument::isPasskey(record) ? u"Clave de acceso · "_s + title : title;
        auto *item = new QListWidgetItem(label + u'\n' + username);
        item->setData(VaultUI::DetailTitleRole, label);
        item->setData(VaultUI::DetailInfoRole, username + u'\n' + url);
        credentialList->addItem(item);
        haystacks.append(title + u' ' + username + u' ' + url);
        hiddenRows.append(false);
    }
}

void VaultEditor::filter(const QString &text)
{
    if (!isUnlocked())
        return;
    // Only rows whose state changes are touched: hiding a row costs the view
    // a persistent index, and a keystroke must stay well inside one frame.
    const QStringMatcher matcher(text, Qt::CaseInsensitive);
    const qsizetype rows = qMin(haystacks.size(), qsizetype(credentialList->count()));
    for (qsizetype i = 0; i < rows; ++i) {
        const bool hide = matcher.indexIn(haystacks.at(i)) < 0;
        if (hiddenRows.at(i) != hide) {
            credentialList->setRowHidden(int(i), hide);
            hiddenRows[i] = hide;
        }
    }
}

int VaultEditor::selectedRow() const
{
    const int row = credentialList->currentRow();
    return row >= 0 && row < records().size() ? row : -1;
}

void VaultEditor::copyPassword()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    copyToClipboard(VaultDocument::text(VaultDocument::record(records(), row), "password"_L1));
}

void VaultEditor::deleteEntry()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    const QJsonValue chosen = records().at(row);
    const auto answer = QMessageBox::question(this, u"Eliminar credencial"_s, u"¿Eliminar esta credencial?"_s,
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The question ran an event loop: never delete another record than the one confirmed.
    if (!ticket.holds() || row >= records().size() || records().at(row) != chosen)
        return;

    QString error;
    const auto remove = [row](QJsonArray &entries, QString &) {
        entries.removeAt(row);
        return true;
    };
    if (!sealChange(remove, error))
        message(error);
}
