/*
 * Keeps the visible credential list, its folder filter and the command states in step with the
 * vault's records. A change ends in rebuild(), which clears the selection, refills the rows,
 * reapplies search and folder, then restores a record and updates the commands. Two numberings
 * meet here: record indices count through records(), view rows through what the filters leave, and
 * credentialRows translates between them. Commands start from selectedRow(), which gives a record
 * index, and do nothing while the vault is locked. Deletion and its undo go through sealChange()
 * and share one remembered record.
 */
#include "vault/vaulteditor.h"

#include "vault/vaultdocument.h"
#include "vault/vaultui.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QHash>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

void VaultEditor::refresh()
{
    // -1 is no valid record index, so nothing is selected afterwards.
    rebuild(-1);
}

void VaultEditor::setCompact(bool on)
{
    // Read as a record index before the rows change layout, so the same record can be selected
    // again afterwards.
    const int kept = selectedRow();
    credentialRows->setCompact(on);
    VaultUI::setCompact(this, on);
    if (kept >= 0)
        selectRecord(kept);
}

void VaultEditor::dropPreparedRows()
{
    // With the prepared rows emptied, the next rebuild() finds that they do not match a vault
    // holding records and prepares new ones.
    preparedRows = VaultRows::Prepared();
}

// Here current is a record index, not a view row. The order matters: selection is cleared first,
// rows are filled before the folders are read from them, and the command states come last because
// they depend on the selected record.
void VaultEditor::rebuild(qsizetype current)
{
    exportCommand->setEnabled(isUnlocked());
    // Locked, nothing may be typed here: a master password would stand in clear.
    searchField->setEnabled(isUnlocked());
    // Taken out of the member, so prepared rows serve one rebuild at most. On a locked vault they
    // are dropped when this method returns.
    VaultRows::Prepared rows = std::exchange(preparedRows, VaultRows::Prepared());
    // The detail card and the code follow: nothing is current until the
    // rows are back.
    credentialList->selectionModel()->clear();
    // Runs before the lock test, so the pieces hear of a lock as well as of changed records, in
    // both cases with nothing selected.
    for (const auto &piece : pieces.all)
        piece->recordsChanged();
    if (!isUnlocked()) {
        credentialRows->clear();
        fillFolders();
        statusLabel->setText(u"Zafrela bloqueada · Crea o desbloquea con tu contraseña maestra"_s);
        showFilterResult();
        updateCommands();
        return;
    }
    statusLabel->setText(openText());

    // Rows mirror the records from now until the next change, which
    // rebuilds the list.
    if (rows.size() != records().size() || rows.from != records())
        rows = credentialRows->prepareChange(records());
    // The search field's text and the folder still stand: the new rows obey them too.
    credentialRows->show(std::move(rows), searchField->text());
    // Comes after show(), because folderNames() can read the folders from the rows once they match
    // the records. It may also fall back to the first choice when the chosen folder is gone, so
    // the folder test below must follow it.
    fillFolders();
    // show() was given only the search text. Index 0 stands for all folders, so the second
    // narrowing is needed just for a higher index.
    if (folderFilter && folderFilter->currentIndex() > 0)
        credentialRows->setShown(visibleFor(searchField->text()));
    // An index past the end selects nothing: with 3 records left, a current of 3 is ignored.
    if (current >= 0 && current < records().size())
        selectRecord(int(current));
    showFilterResult();
    updateCommands();
}

namespace {

// Only web addresses open in the browser; one without a scheme is taken as https.
QUrl webAddress(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QUrl url(trimmed, QUrl::StrictMode);
    if (url.scheme().isEmpty())
        url = QUrl(u"https://"_s + trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "https"_L1 && scheme != "http"_L1) || url.host().isEmpty())
        return {};
    return url;
}

QString shortcutText(const QKeySequence &keys)
{
    return keys.toString(QKeySequence::NativeText);
}

} // namespace

// Fills rowActions, which the context menu and updateCommands() share. Call it once, since a
// second call would append the same actions again, and after the buttons exist, since their
// tooltips are set here.
void VaultEditor::buildRowActions()
{
    namespace Command = VaultUI::Command;
    // The text is the label shown, while command is the name that updateCommands() looks up; the
    // two may differ. An entry with empty text is a separator and has no run function.
    struct Entry
    {
        QString text, command;
        QKeySequence keys;
        std::function<void()> run;
    };
    const QList<Entry> entries{
        {Command::CopyPassword.toString(), Command::CopyPassword.toString(), QKeySequence(QKeySequence::Copy),
         [this] { copyPassword(); }},
        {Command::CopyUsername.toString(), Command::CopyUsername.toString(), QKeySequence(Qt::CTRL | Qt::Key_B),
         [this] { copyUsername(); }},
        {u"Copiar código"_s, Command::CopyCode.toString(), QKeySequence(Qt::CTRL | Qt::Key_T), [this] { copyTotp(); }},
        {u"Copiar dirección"_s, u"Copiar dirección"_s, QKeySequence(Qt::CTRL | Qt::Key_U), [this] { copyAddress(); }},
        {QString(), QString(), {}, {}},
        {u"Abrir en el navegador"_s, u"Abrir en el navegador"_s, QKeySequence(Qt::CTRL | Qt::Key_Return),
         [this] { openAddress(); }},
        {QString(), QString(), {}, {}},
        {Command::EditEntry.toString(), Command::EditEntry.toString(), QKeySequence(Qt::Key_Return),
         [this] { editEntry(true); }},
        {u"Eliminar credencial"_s, u"Eliminar credencial"_s, QKeySequence(QKeySequence::Delete),
         [this] { deleteEntry(); }},
    };
    for (const Entry &entry : entries) {
        auto *action = new QAction(entry.text, this);
        // Separators leave the loop before connect(), because calling their empty run would throw.
        // Without a rowCommand, updateCommands() passes over them.
        if (entry.text.isEmpty()) {
            action->setSeparator(true);
            rowActions << action;
            continue;
        }
        action->setProperty("rowCommand", entry.command);
        // The keys themselves are the list's (handleKey): shown here, never
        // taken from a line edit elsewhere in the window.
        action->setShortcut(entry.keys);
        action->setShortcutContext(Qt::WidgetShortcut);
        action->setShortcutVisibleInContextMenu(true);
        // The function is copied into the lambda because entries ends with this method. Busy lasts
        // for the whole command, including a question it opens.
        connect(action, &QAction::triggered, this, [this, run = entry.run] {
            const Busy busy(this);
            run();
        });
        rowActions << action;
    }
    // The ribbon's copy commands name their keys.
    const auto buttons = findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        const QString name = button->property("commandName").toString();
        if (!name.startsWith("Copiar"_L1))
            continue;
        // Matching uses the command name rather than the label, since a button's commandName need
        // not equal the menu text.
        for (const Entry &entry : entries)
            if (entry.command == name)
                button->setToolTip(u"%1 (%2)"_s.arg(name, shortcutText(entry.keys)));
    }
}

void VaultEditor::rowMenu(const QPoint &global)
{
    if (!isUnlocked() || selectedRow() < 0)
        return;
    auto *menu = new QMenu(this);
    // popup() returns at once, so the menu must outlive this method and delete itself on closing.
    // The actions belong to the editor and survive it for the next menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(u"vaultRowMenu"_s);
    menu->addActions(rowActions);
    menu->popup(global);
}

void VaultEditor::copyAddress()
{
    copyMember("url"_L1, u"Dirección copiada"_s);
}

void VaultEditor::openAddress()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    const QUrl url = webAddress(VaultDocument::text(VaultDocument::record(records(), row), "url"_L1));
    // An address that webAddress() refuses is ignored without a message; the command is disabled
    // for such a record anyway.
    if (url.isEmpty())
        return;
    if (!QDesktopServices::openUrl(url))
        message(u"No se pudo abrir la dirección en el navegador."_s);
}

// One table of names drives both buttons and menu actions, so a command has the same state in both
// places. Call it after any change of lock, selection or records.
void VaultEditor::updateCommands()
{
    const bool open = isUnlocked();
    const int row = open ? selectedRow() : -1;
    const QJsonObject chosen = row >= 0 ? VaultDocument::record(records(), row) : QJsonObject();
    const bool code = row >= 0 && !VaultDocument::text(chosen, "totp"_L1).isEmpty();
    const bool address = row >= 0 && !VaultDocument::text(chosen, "url"_L1).isEmpty();
    const bool web = row >= 0 && !webAddress(VaultDocument::text(chosen, "url"_L1)).isEmpty();
    const QHash<QString, bool> states{
        {u"Crear o desbloquear"_s, !open},       {u"Bloquear"_s, open},
        {u"Cambiar contraseña maestra"_s, open}, {u"Editar credencial"_s, row >= 0},
        {u"Eliminar credencial"_s, row >= 0},    {u"Copiar contraseña"_s, row >= 0},
        {u"Copiar código TOTP"_s, code},         {u"Exportar…"_s, open},
        {u"Copiar usuario"_s, row >= 0},         {u"Copiar dirección"_s, address},
        {u"Abrir en el navegador"_s, web},
    };
    const auto buttons = findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        QVariant name = button->property("commandName");
        if (!name.isValid())
            name = button->property("panelCommand");
        // A button whose name is not in the table keeps its state. The actions below use value()
        // instead, so an unknown rowCommand would be disabled.
        const auto state = states.constFind(name.toString());
        if (state != states.cend())
            button->setEnabled(*state);
        // The card offers the code only for a record that has a secret.
        if (button->property("panelCommand").toString() == u"Copiar código TOTP"_s)
            button->setVisible(code);
    }
    for (QAction *action : std::as_const(rowActions)) {
        const QString name = action->property("rowCommand").toString();
        if (name.isEmpty())
            continue;
        action->setEnabled(states.value(name));
        // With no record selected the action stays visible but disabled; it is hidden only for a
        // selected record without a secret.
        if (name == u"Copiar código TOTP"_s)
            action->setVisible(code || row < 0);
    }
}

void VaultEditor::filter(const QString &text)
{
    if (!isUnlocked()) {
        showFilterResult();
        return;
    }
    QList<int> shown = visibleFor(text);
    // Commands act on the current row: it is never one the search hides.
    // Cleared first, so that the detail card follows.
    const int kept = selectedRow();
    // Binary search needs shown in ascending record order, so matching() must deliver it that way.
    const bool hidden = kept >= 0 && !std::binary_search(shown.cbegin(), shown.cend(), kept);
    if (hidden)
        credentialList->selectionModel()->clearCurrentIndex();
    credentialRows->setShown(std::move(shown));
    // The first remaining row takes over only when the selected one was hidden. If nothing was
    // selected before, nothing is now.
    if (hidden && credentialRows->rowCount() > 0)
        credentialList->setCurrentIndex(credentialRows->index(0));
    showFilterResult();
    updateCommands();
}

QList<int> VaultEditor::visibleFor(const QString &text) const
{
    QList<int> shown = credentialRows->matching(text);
    if (!folderFilter || folderFilter->currentIndex() <= 0)
        return shown;
    const QString chosen = folderFilter->currentText();
    // The list holds record indices, not view rows. removeIf() keeps their order, on which the
    // binary search in filter() depends.
    shown.removeIf([this, &chosen](int record) { return credentialRows->folder(record) != chosen; });
    return shown;
}

// "Todas las carpetas" first, then every folder in use; the choice stays
// while its folder does.
void VaultEditor::fillFolders()
{
    if (!folderFilter)
        return;
    QStringList names = folderNames();
    names.sort(Qt::CaseInsensitive);
    // Must be read before clear() empties the box. The first item is not a folder, so it counts as
    // no choice.
    const QString chosen = folderFilter->currentIndex() > 0 ? folderFilter->currentText() : QString();
    // Clearing and refilling would otherwise signal index changes that look like a choice by the
    // user.
    const QSignalBlocker quiet(folderFilter);
    folderFilter->clear();
    folderFilter->addItem(u"Todas las carpetas"_s);
    folderFilter->addItems(names);
    // Folder positions shift by one because of the first item: for A and B with B chosen, 1 + 1
    // gives 2. A vanished folder gives -1 + 1, so 0; no choice gives -2, which max() lifts to 0.
    folderFilter->setCurrentIndex(std::max(0, int(names.indexOf(chosen)) + (chosen.isEmpty() ? -1 : 1)));
    folderFilter->setEnabled(isUnlocked());
}

QStringList VaultEditor::folderNames() const
{
    // The rows hold each record's folder while they show these records.
    if (credentialRows->shows(records()))
        return credentialRows->folders();
    QStringList names;
    for (const auto &record : records())
        if (const QString name = VaultDocument::text(record.toObject(), "folder"_L1); !name.isEmpty())
            names.append(name);
    // The comparison is case-sensitive, so "Work" and "work" remain two folders.
    names.removeDuplicates();
    return names;
}

void VaultEditor::showFolder()
{
    if (!folderLabel)
        return;
    const int row = isUnlocked() ? selectedRow() : -1;
    const QString folder = row >= 0 ? credentialRows->folder(row).toString() : QString();
    folderLabel->setText(folder.isEmpty() ? QString() : u"Carpeta: "_s + folder);
    folderLabel->setVisible(!folder.isEmpty());
}

void VaultEditor::showFilterResult()
{
    if (!noResults)
        return;
    // The notice needs search text: a list left empty by the folder choice alone does not show it.
    const bool empty = isUnlocked() && !searchField->text().isEmpty() && credentialRows->rowCount() == 0;
    noResults->setVisible(empty);
}

int VaultEditor::selectedRow() const
{
    // Returns a record index despite the name. The rows may still describe an older, longer set of
    // records, so an index beyond the present end becomes -1.
    const int record = credentialRows->record(credentialList->currentIndex().row());
    return record < records().size() ? record : -1;
}

void VaultEditor::showRecord(const QString &id)
{
    if (!isUnlocked())
        return;
    const QJsonArray &all = records();
    const auto found = std::find_if(all.begin(), all.end(), [&id](const QJsonValue &record) {
        return record.toObject().value("id"_L1).toString() == id;
    });
    if (found == all.end())
        return;
    const int record = int(found - all.begin());
    if (credentialRows->row(record) < 0) {
        // QSignalBlocker accepts a null pointer, so it can stand before the test of folderFilter.
        // With both signals held back, the list is filtered once, by the explicit call below,
        // after both filters are reset.
        const QSignalBlocker quietFolders(folderFilter);
        const QSignalBlocker quietSearch(searchField);
        if (folderFilter)
            folderFilter->setCurrentIndex(0);
        searchField->clear();
        filter(QString());
    }
    selectRecord(record);
    credentialList->scrollTo(credentialList->currentIndex());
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

// Shared by password, username and address. The value is read from the records at the moment of
// copying, not from what the detail card shows.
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

    // Ticket and record copy are both taken before the question opens, so they can be compared
    // with the state after it closes.
    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    const QJsonValue chosen = records().at(row);
    // No is the default: an Enter pressed once too often deletes nothing.
    QMessageBox question(QMessageBox::Question, u"Eliminar credencial"_s, u"¿Eliminar esta credencial?"_s,
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    question.setInformativeText(VaultDocument::text(chosen.toObject(), "title"_L1));
    question.setTextFormat(Qt::PlainText);
    if (question.exec() != QMessageBox::Yes)
        return;
    // The question ran an event loop: never delete another record than the one confirmed.
    if (!ticket.holds() || row >= records().size() || records().at(row) != chosen)
        return;

    QString error;
    const auto remove = [row](QJsonArray &entries, QString &) {
        entries.removeAt(row);
        return true;
    };
    if (!sealChange(remove, error)) {
        message(error);
        return;
    }
    // Remembered only after the deletion was sealed. A later deletion replaces this record, so
    // undo reaches back one step, and start() gives the new one the full time.
    deletedRecord = chosen.toObject();
    deletedIndex = row;
    undoTimer->start();
    undoButton->show();
    tell(u"Credencial eliminada"_s);
}

QPushButton *VaultEditor::undoCommand() const
{
    return undoButton;
}

void VaultEditor::undoDelete()
{
    if (!isUnlocked() || deletedRecord.isEmpty())
        return;
    const QJsonObject restored = std::exchange(deletedRecord, QJsonObject());
    // Read before forgetDeleted() resets it to -1. If the list has shrunk meanwhile, the record
    // goes to the end: index 5 with 3 records becomes 3. The chance to undo is spent from here on,
    // even if sealing fails.
    const qsizetype index = std::min(deletedIndex, records().size());
    forgetDeleted();
    // A record of that id that came back by other means is not doubled.
    const QString id = VaultDocument::text(restored, "id"_L1);
    // A record without an id cannot be compared and is restored without this check.
    for (const auto &record : records())
        if (!id.isEmpty() && VaultDocument::text(record.toObject(), "id"_L1) == id)
            return;
    QString error;
    const auto insert = [&restored, index](QJsonArray &entries, QString &) {
        entries.insert(std::min(index, entries.size()), restored);
        return true;
    };
    if (!sealChange(insert, error, index)) {
        message(error);
        return;
    }
    tell(u"Credencial restaurada"_s);
}

// A lock, the time running out or the undo itself end the chance.
void VaultEditor::forgetDeleted()
{
    // The empty record is what makes undoDelete() do nothing. The null tests below allow a call
    // while the timer or button does not exist.
    deletedRecord = QJsonObject();
    deletedIndex = -1;
    if (undoTimer)
        undoTimer->stop();
    if (undoButton)
        undoButton->hide();
}
