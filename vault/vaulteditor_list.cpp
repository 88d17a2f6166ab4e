#include "vault/vaulteditor.h"

#include "app/vaultui.h"
#include "vault/vaultdocument.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStringMatcher>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The notes the detail card shows: a few lines, so a long note never
// stretches the window.
constexpr int NotesPreviewLines = 8;
constexpr int NotesPreviewChars = 400;

QString notesPreview(const QString &notes)
{
    QString shown = notes.section(u'\n', 0, NotesPreviewLines - 1).left(NotesPreviewChars);
    if (shown.size() < notes.size())
        shown += u'…';
    return shown;
}

} // namespace

QString VaultEditor::fold(const QString &text)
{
    // Most haystacks are plain ASCII: lower case is all their folding, and
    // a refresh folds every record.
    QString lowered(text.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(lowered.data());
    bool ascii = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        *out++ = u >= u'A' && u <= u'Z' ? char16_t(u + 0x20) : u;
    }
    if (ascii)
        return lowered;
    // Accents come apart from their letters and go; case folds after that.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            folded.append(c);
    }
    return folded.toCaseFolded();
}

void VaultEditor::refresh()
{
    rebuild(-1);
}

VaultEditor::Rows VaultEditor::makeRows(const QJsonArray &entries)
{
    Rows rows;
    rows.from = entries;
    rows.items.reserve(entries.size());
    rows.haystacks.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const QString title = VaultDocument::text(record, "title"_L1);
        const QString username = VaultDocument::text(record, "username"_L1);
        const QString url = VaultDocument::text(record, "url"_L1);
        const QString notes = VaultDocument::text(record, "notes"_L1);
        const QString label = VaultDocument::isPasskey(record) ? u"Clave de acceso · "_s + title : title;
        auto *item = new QListWidgetItem(label + u'\n' + username);
        item->setData(VaultUI::DetailTitleRole, label);
        QString info = username + u'\n' + url;
        if (!notes.isEmpty())
            info += u"\n\n"_s + notesPreview(notes);
        item->setData(VaultUI::DetailInfoRole, info);
        rows.items.append(item);
        // Folded once per rebuild, not per keystroke.
        rows.haystacks.append(fold(title + u' ' + username + u' ' + url));
    }
    return rows;
}

void VaultEditor::dropPreparedRows()
{
    qDeleteAll(preparedRows.items);
    preparedRows = Rows();
}

void VaultEditor::rebuild(qsizetype current)
{
    exportCommand->setEnabled(isUnlocked());
    Rows rows = std::exchange(preparedRows, Rows());
    credentialList->clear();
    haystacks.clear();
    hiddenRows.clear();
    forgetOrigins();
    if (!isUnlocked()) {
        qDeleteAll(rows.items);
        statusLabel->setText(u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s);
        showFilterResult();
        return;
    }
    statusLabel->setText(u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s);

    // Rows mirror the records from now until the next change, which
    // rebuilds the list.
    if (rows.items.size() != records().size() || rows.from != records()) {
        qDeleteAll(rows.items);
        rows = makeRows(records());
    }
    for (QListWidgetItem *item : std::as_const(rows.items))
        credentialList->addItem(item);
    haystacks = std::move(rows.haystacks);
    hiddenRows = QList<bool>(haystacks.size(), false);
    // The search field's text still stands: the new rows obey it too.
    filter(searchField->text());
    if (current >= 0 && current < credentialList->count() && !hiddenRows.at(current))
        credentialList->setCurrentRow(int(current));
}

void VaultEditor::filter(const QString &text)
{
    if (!isUnlocked()) {
        showFilterResult();
        return;
    }
    // Only rows whose state changes are touched: hiding a row costs the view
    // a persistent index, and a keystroke must stay well inside one frame.
    const QStringMatcher matcher(fold(text), Qt::CaseSensitive);
    const qsizetype rows = qMin(haystacks.size(), qsizetype(credentialList->count()));
    for (qsizetype i = 0; i < rows; ++i) {
        const bool hide = matcher.indexIn(haystacks.at(i)) < 0;
        if (hiddenRows.at(i) != hide) {
            credentialList->setRowHidden(int(i), hide);
            hiddenRows[i] = hide;
        }
    }
    // Commands act on the current row: it is never one the search hides.
    const int current = credentialList->currentRow();
    if (current >= 0 && current < hiddenRows.size() && hiddenRows.at(current))
        credentialList->setCurrentRow(firstVisibleRow());
    showFilterResult();
}

int VaultEditor::firstVisibleRow() const
{
    for (qsizetype i = 0; i < hiddenRows.size(); ++i) {
        if (!hiddenRows.at(i))
            return int(i);
    }
    return -1;
}

void VaultEditor::showFilterResult()
{
    if (!noResults)
        return;
    const bool empty = isUnlocked() && !searchField->text().isEmpty() && firstVisibleRow() < 0;
    noResults->setVisible(empty);
}

int VaultEditor::selectedRow() const
{
    const int row = credentialList->currentRow();
    if (row < 0 || row >= records().size() || row >= hiddenRows.size() || hiddenRows.at(row))
        return -1;
    return row;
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
