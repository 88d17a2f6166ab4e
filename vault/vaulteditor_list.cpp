#include "vault/vaulteditor.h"

#include "vault/vaultdocument.h"

#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

void VaultEditor::refresh()
{
    rebuild(-1);
}

void VaultEditor::dropPreparedRows()
{
    preparedRows = VaultRows::Prepared();
}

void VaultEditor::rebuild(qsizetype current)
{
    exportCommand->setEnabled(isUnlocked());
    VaultRows::Prepared rows = std::exchange(preparedRows, VaultRows::Prepared());
    // The detail card and the code follow: nothing is current until the
    // rows are back.
    credentialList->selectionModel()->clear();
    for (const auto &piece : pieces.all)
        piece->recordsChanged();
    if (!isUnlocked()) {
        credentialRows->clear();
        statusLabel->setText(u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s);
        showFilterResult();
        return;
    }
    statusLabel->setText(u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s);

    // Rows mirror the records from now until the next change, which
    // rebuilds the list.
    if (rows.size() != records().size() || rows.from != records())
        rows = VaultRows::prepare(records());
    rows.from = QJsonArray();
    // The search field's text still stands: the new rows obey it too.
    credentialRows->show(std::move(rows), searchField->text());
    if (current >= 0 && current < records().size())
        selectRecord(int(current));
    showFilterResult();
}

void VaultEditor::filter(const QString &text)
{
    if (!isUnlocked()) {
        showFilterResult();
        return;
    }
    QList<int> shown = credentialRows->matching(text);
    // Commands act on the current row: it is never one the search hides.
    // Cleared first, so that the detail card follows.
    const int kept = selectedRow();
    const bool hidden = kept >= 0 && !std::binary_search(shown.cbegin(), shown.cend(), kept);
    if (hidden)
        credentialList->selectionModel()->clearCurrentIndex();
    credentialRows->setShown(std::move(shown));
    if (hidden && credentialRows->rowCount() > 0)
        credentialList->setCurrentIndex(credentialRows->index(0));
    showFilterResult();
}

void VaultEditor::showFilterResult()
{
    if (!noResults)
        return;
    const bool empty = isUnlocked() && !searchField->text().isEmpty() && credentialRows->rowCount() == 0;
    noResults->setVisible(empty);
}

int VaultEditor::selectedRow() const
{
    const int record = credentialRows->record(credentialList->currentIndex().row());
    return record < records().size() ? record : -1;
}

// Nothing becomes current when the search hides the record.
void VaultEditor::selectRecord(int record)
{
    const int row = credentialRows->row(record);
    if (row >= 0)
        credentialList->setCurrentIndex(credentialRows->index(row));
}

void VaultEditor::copyPassword()
{
    copyMember("password"_L1, u"Contraseña copiada"_s);
}

void VaultEditor::copyUsername()
{
    copyMember("username"_L1, u"Usuario copiado"_s);
}

void VaultEditor::copyMember(QLatin1StringView key, const QString &done)
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    copyToClipboard(VaultDocument::text(VaultDocument::record(records(), row), key));
    reportCopy(done);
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
    // No is the default: an Enter pressed once too often deletes nothing.
    const auto answer = QMessageBox::question(this, u"Eliminar credencial"_s, u"¿Eliminar esta credencial?"_s,
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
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
