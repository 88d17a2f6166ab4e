#include "vault/vaulteditor.h"

#include "storage/bridge.h"
#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "vault/vaultdocument.h"
#include "vault/vaultui.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

using namespace Qt::StringLiterals;

namespace {

constexpr int CodeRefreshMs = 1000;
constexpr int CountdownMs = 1000;
constexpr int UndoMs = 30000;
constexpr int NoticeMs = 4000;
const QString WipedText = u"Portapapeles borrado"_s;

const QString LockedText = u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s;

} // namespace

VaultEditor::VaultEditor()
    : Editor(u"zafrela"_s)
    , vaultKeeper([this](const QJsonObject &request, QJsonObject &reply, QString &error) {
        return runEngine(request, reply, error);
    })
{
    vaultKeeper.persist = [this](QString &error) { return !persist || persist(error); };

    QHBoxLayout *security = tab(u"Seguridad"_s);
    tool(security, VaultUI::Command::Unlock.toString(), [this] { promptUnlock(); });
    tool(security, VaultUI::Command::Lock.toString(), [this] { lock(); });
    tool(security, u"Cambiar contraseña maestra"_s, [this] { changeMasterPassword(); });

    QHBoxLayout *credentials = tab(u"Credenciales"_s);
    tool(credentials, VaultUI::Command::NewEntry.toString(), [this] { editEntry(false); });
    tool(credentials, VaultUI::Command::EditEntry.toString(), [this] { editEntry(true); });
    tool(credentials, u"Eliminar credencial"_s, [this] { deleteEntry(); });
    tool(credentials, VaultUI::Command::CopyPassword.toString(), [this] { copyPassword(); });

    // The integrations' tabs and commands, each at its place in the ribbon;
    // the quick-unlock commands go first into "Autenticación".
    pieces = VaultIntegrations::make(*this);
    if (pieces.browser)
        pieces.browser->addCommands();
    QHBoxLayout *authentication = tab(u"Autenticación"_s);
    if (pieces.desktop)
        pieces.desktop->addCommands();
    if (pieces.sync)
        pieces.sync->addCommands();
    tool(credentials, u"Importar Chrome / KeePass / Bitwarden"_s, [this] { importDialog(); });
    exportCommand = tool(credentials, u"Exportar…"_s, [this] { exportDialog(); });
    tool(authentication, VaultUI::Command::CopyCode.toString(), [this] { copyTotp(); });
    tool(credentials, VaultUI::Command::CopyUsername.toString(), [this] { copyUsername(); });

    statusLabel = new QLabel(this);
    codeLabel = new QLabel(this);
    codeLabel->setObjectName(u"vaultTotpCode"_s);
    searchField = new QLineEdit(this);
    searchField->setPlaceholderText(u"Buscar credenciales por nombre, usuario o dirección"_s);
    credentialRows = new VaultRows(this);
    credentialList = new QListView(this);
    credentialList->setModel(credentialRows);
    credentialList->setAccessibleName(u"Credenciales"_s);
    credentialList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row is two lines in the same frame: the view measures one, and
    // lays out even a large vault in one cheap pass (batches would repaint
    // the list once per batch after every key press).
    credentialList->setUniformItemSizes(true);
    mainLayout->addWidget(statusLabel);
    for (const auto &piece : pieces.all)
        if (QWidget *line = piece->statusLine())
            mainLayout->addWidget(line);
    mainLayout->addWidget(codeLabel);
    mainLayout->addWidget(searchField);
    mainLayout->addWidget(credentialList, 1);
    connect(searchField, &QLineEdit::textChanged, this, [this](const QString &text) { filter(text); });
    connect(credentialList, &QListView::doubleClicked, this, [this] { editEntry(true); });
    auto *find = new QAction(this);
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QAction::triggered, this, [this] {
        searchField->setFocus(Qt::ShortcutFocusReason);
        searchField->selectAll();
    });
    addAction(find);

    clipboardTimer = new QTimer(this);
    clipboardTimer->setObjectName(u"vaultClipboardClear"_s);
    clipboardTimer->setSingleShot(true);
    connect(clipboardTimer, &QTimer::timeout, this, [this] {
        const bool shown = lastTold.startsWith(copyDone) && !copyDone.isEmpty();
        if (wipeClipboard() && shown) {
            tell(WipedText);
            noticeTimer->start();
        }
    });
    countdownTimer = new QTimer(this);
    countdownTimer->setObjectName(u"vaultClipboardCountdown"_s);
    countdownTimer->setInterval(CountdownMs);
    connect(countdownTimer, &QTimer::timeout, this, [this] { countDown(); });
    noticeTimer = new QTimer(this);
    noticeTimer->setObjectName(u"vaultClipboardNotice"_s);
    noticeTimer->setSingleShot(true);
    noticeTimer->setInterval(NoticeMs);
    connect(noticeTimer, &QTimer::timeout, this, [this] {
        if (lastTold == WipedText)
            tell(QString());
    });

    idleTimer = new QTimer(this);
    idleTimer->setObjectName(u"vaultIdle"_s);
    idleTimer->setSingleShot(true);
    connect(idleTimer, &QTimer::timeout, this, [this] { lock(); });

    // Fires inside the seal's wait for the engine (sealChange starts it).
    rowsTimer = new QTimer(this);
    rowsTimer->setSingleShot(true);
    rowsTimer->setInterval(0);
    connect(rowsTimer, &QTimer::timeout, this, [this] {
        if (isUnlocked()) {
            dropPreparedRows();
            preparedRows = credentialRows->prepareChange(records());
        }
    });

    codeTimer = new QTimer(this);
    codeTimer->setInterval(CodeRefreshMs);
    connect(codeTimer, &QTimer::timeout, this, [this] { updateOtp(); });
    codeTimer->start();
    connect(credentialList->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
        updateOtp();
        updateCommands();
        showFolder();
    });

    undoTimer = new QTimer(this);
    undoTimer->setObjectName(u"vaultUndo"_s);
    undoTimer->setSingleShot(true);
    undoTimer->setInterval(UndoMs);
    connect(undoTimer, &QTimer::timeout, this, [this] { forgetDeleted(); });
    undoButton = new QPushButton(u"Deshacer"_s, this);
    undoButton->setObjectName(u"vaultUndoDelete"_s);
    undoButton->setToolTip(
        u"Deshacer la eliminación (%1)"_s.arg(QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText)));
    // The status bar's own line: a taller button would take its height from
    // the list, even while hidden.
    undoButton->setStyleSheet(u"QPushButton {padding:0 10px;}"_s);
    undoButton->hide();
    connect(undoButton, &QPushButton::clicked, this, [this] {
        const Busy busy(this);
        undoDelete();
    });
    buildRowActions();

    qApp->installEventFilter(this);
    VaultUI::build(this, mainLayout, statusLabel, codeLabel, searchField, credentialList);
    const auto labels = findChildren<QLabel *>();
    for (QLabel *label : labels)
        if (label->objectName() == "vaultWipeNotice"_L1)
            wipeNotice = label;
    applyPreferences();
    folderLabel = findChild<QLabel *>(u"vaultDetailFolder"_s);
    folderFilter = new QComboBox(this);
    folderFilter->setObjectName(u"vaultFolderFilter"_s);
    folderFilter->setAccessibleName(u"Carpeta"_s);
    connect(folderFilter, &QComboBox::currentIndexChanged, this, [this] { filter(searchField->text()); });
    // Beside the search field, so that the list loses no height to it.
    if (auto *card = qobject_cast<QBoxLayout *>(credentialList->parentWidget()->layout())) {
        const int at = card->indexOf(searchField);
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        card->removeWidget(searchField);
        row->addWidget(searchField, 1);
        row->addWidget(folderFilter);
        card->insertLayout(at, row);
    }
    noResults = new QLabel(u"Sin resultados"_s, this);
    noResults->setObjectName(u"vaultNoResults"_s);
    noResults->setAlignment(Qt::AlignCenter);
    noResults->hide();
    if (auto *card = qobject_cast<QBoxLayout *>(credentialList->parentWidget()->layout()))
        card->insertWidget(card->indexOf(credentialList) + 1, noResults);
    refresh();
    // Enter on a locked vault opens the prompt.
    const auto buttons = findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->property("primary").toBool())
            unlockButton = button;
    }
    if (unlockButton)
        unlockButton->setFocus(Qt::OtherFocusReason);
}

VaultEditor::~VaultEditor()
{
    report = nullptr; // the window may be going as well
    delete undoButton; // in the window's status bar by now
    // No cycle may reach the editor while it is being taken apart: the pieces
    // go first, the last made first, each closing what it holds.
    pieces.browser = nullptr;
    pieces.desktop = nullptr;
    pieces.sync = nullptr;
    while (!pieces.all.empty())
        pieces.all.pop_back();
    lock();
    dropPreparedRows();
    qApp->removeEventFilter(this);
}

QJsonObject VaultEditor::content()
{
    return vaultKeeper.content();
}

bool VaultEditor::restore(const QJsonObject &container, QString &error)
{
    if (!VaultKeeper::acceptable(container, error))
        return false;
    lock();
    vaultKeeper.adopt(container);
    for (const auto &piece : pieces.all)
        piece->adopted();
    refresh();
    return true;
}

QString VaultEditor::statistics() const
{
    return isUnlocked() ? u"Zafrela local abierta"_s : u"Zafrela bloqueada"_s;
}

void VaultEditor::pdf(const QString &, QString &error)
{
    // The error is the only result: no document is produced, whether the vault is open or locked.
    error = u"La zafrela no permite exportar credenciales en claro."_s;
}

void VaultEditor::promptUnlock()
{
    if (vaultKeeper.isEmpty() && chooseLocation && !chooseLocation())
        return;

    const bool creating = vaultKeeper.isEmpty();
    VaultSecret::Text password;
    if (!askPassword(u"Zafrela"_s,
                     creating ? u"Crea una contraseña maestra (mínimo 12 caracteres)"_s : u"Contraseña maestra"_s,
                     password))
        return;

    if (!vaultKeeper.isEmpty()) {
        QString error;
        if (!unlock(password.view(), error))
            message(error);
        return;
    }

    if (!confirmNewPassword(u"Zafrela"_s, u"Repite la contraseña"_s, password, [] { return true; }))
        return;

    // The dialogs ran event loops: another container may have arrived.
    if (!vaultKeeper.isEmpty() || password.size() < VaultDocument::MinMasterPassword) {
        message(u"Contraseña demasiado corta o zafrela existente."_s);
        return;
    }

    QString error;
    if (!vaultKeeper.create(std::move(password), error)) {
        message(error);
        return;
    }
    idleTimer->start();
    refresh();
    tell(openText());
    searchField->setFocus(Qt::OtherFocusReason);
    resumeIntegration();
    touch();
}

bool VaultEditor::unlock(const QString &password, QString &error)
{
    // The rows are made as the records are read, on the same threads.
    VaultRows::Incoming rows;
    const VaultKeeper::Opening opening{[&rows](int parts) { rows.begin(parts); },
                                       [&rows](int part, const QJsonArray &records) { rows.add(part, records); }};
    if (!vaultKeeper.unlock(password, error, opening))
        return false;
    dropPreparedRows();
    preparedRows = rows.take(records());
    idleTimer->start();
    refresh();
    tell(openText());
    searchField->setFocus(Qt::OtherFocusReason);
    resumeIntegration();
    return true;
}

bool VaultEditor::seal(QString &error)
{
    return vaultKeeper.seal(error);
}

// Seals a change to the records; on failure the keeper has put the previous
// ones back.
bool VaultEditor::sealChange(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error,
                             qsizetype current)
{
    // Started before the change so that the zero timer is already queued when the keeper begins to
    // wait. The list rows are then prepared while the engine works.
    rowsTimer->start();
    const VaultKeeper::Change result = vaultKeeper.change(edit, error);
    // If the change ended without waiting, the timer is still pending and would prepare rows for a
    // change already dealt with.
    rowsTimer->stop();
    if (result != VaultKeeper::Change::Sealed) {
        // Rows prepared during the wait may show an edit that has since been taken back.
        dropPreparedRows();
        return false;
    }
    rebuild(current);
    touch();
    return true;
}

bool VaultEditor::runEngine(const QJsonObject &request, QJsonObject &reply, QString &error)
{
    // Lives until the return, so it covers the whole engine call and ends on success and failure
    // alike.
    const Busy busy(this);
    return bridge(request, reply, error);
}

// Each feature closes or forgets its own part, in this order. The keeper
// goes first: nothing that runs inside a later step finds the vault open.
// The pieces follow, the last made first: the hot key, the browser
// channel, then what sync remembered.
void VaultEditor::lock()
{
    const bool wasUnlocked = isUnlocked();
    vaultKeeper.lock();
    for (auto piece = pieces.all.size(); piece-- > 0;)
        pieces.all[piece]->locking();
    closeDialogs();
    forgetDeleted();
    if (codeLabel)
        codeLabel->clear();
    wipeClipboard();
    if (idleTimer)
        idleTimer->stop();
    // The locked screen keeps nothing of what was looked for; setText, unlike
    // clear(), also drops the undo history.
    if (searchField)
        searchField->setText(QString());
    if (credentialList)
        refresh();
    if (wasUnlocked) {
        tell(LockedText);
        if (unlockButton)
            unlockButton->setFocus(Qt::OtherFocusReason);
    }
}

QString VaultEditor::openText()
{
    const int minutes = VaultSettings::idleLockMinutes();
    // The usual wording for the usual time.
    const QString after = minutes == VaultSettings::DefaultIdleLockMinutes
        ? u"cinco minutos"_s
        : VaultDocument::counted(minutes, u"minuto"_s, u"minutos"_s);
    return u"Zafrela abierta · Bloqueo tras %1 sin actividad"_s.arg(after);
}

void VaultEditor::applyPreferences()
{
    const bool idle = idleTimer->isActive();
    idleTimer->setInterval(VaultSettings::idleLockMinutes() * 60000);
    if (idle)
        idleTimer->start();
    // A pending wipe starts over with the new time (setInterval restarts it).
    const int seconds = VaultSettings::clipboardWipeSeconds();
    clipboardTimer->setInterval(seconds * 1000);
    if (wipeNotice)
        wipeNotice->setText(
            u"La contraseña permanece oculta.\nEl portapapeles se limpia tras %1 segundos."_s.arg(seconds));
    if (isUnlocked() && statusLabel)
        statusLabel->setText(openText());
}

void VaultEditor::tell(const QString &text)
{
    lastTold = text;
    if (report)
        report(text);
}

// Password prompts, forms and questions close as cancelled, emptied first.
void VaultEditor::closeDialogs()
{
    // Guarded pointers, because closing one dialog can delete another that is still in the list; a
    // plain pointer would then dangle.
    QList<QPointer<QDialog>> dialogs;
    const auto found = findChildren<QDialog *>();
    for (QDialog *dialog : found)
        dialogs.append(dialog);
    for (const QPointer<QDialog> &dialog : std::as_const(dialogs)) {
        if (!dialog)
            continue;
        const auto edits = dialog->findChildren<QLineEdit *>();
        for (QLineEdit *edit : edits) {
            QString typed = edit->text();
            edit->setText(QString()); // unlike clear(), this also drops the undo history
            VaultSecret::wipe(typed); // the edit let go: this is now its text's only holder
        }
        const auto notes = dialog->findChildren<QPlainTextEdit *>();
        for (QPlainTextEdit *edit : notes) {
            // toPlainText() builds a new string from the document, so this copy is wiped on its
            // own. Setting the empty text also resets the undo history.
            QString typed = edit->toPlainText();
            edit->setPlainText(QString());
            VaultSecret::wipe(typed);
        }
        // Tested again, since emptying the fields sends change signals whose handlers may have
        // closed and deleted the dialog. reject() makes a waiting prompt return as cancelled.
        if (dialog)
            dialog->reject();
    }
}

void VaultEditor::message(const QString &text)
{
    // A child of the editor, so closeDialogs() finds it and a lock ends its exec(). That call runs
    // an event loop, and callers must expect the vault's state to have changed when it returns.
    QMessageBox box(QMessageBox::Warning, u"Zafrela"_s, text, QMessageBox::Ok, this);
    box.exec();
}

bool VaultEditor::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::MouseButtonPress) && isUnlocked() && idleTimer)
        idleTimer->start();
    if (type == QEvent::KeyPress && handleKey(watched, static_cast<QKeyEvent *>(event)))
        return true;
    if (type == QEvent::ContextMenu && credentialList && watched == credentialList->viewport()) {
        const auto *menu = static_cast<QContextMenuEvent *>(event);
        // A click picks its row first; the keyboard's menu key acts on the current one.
        if (menu->reason() == QContextMenuEvent::Mouse) {
            const QModelIndex index = credentialList->indexAt(menu->pos());
            if (!index.isValid())
                return true;
            credentialList->setCurrentIndex(index);
        }
        rowMenu(menu->globalPos());
        return true;
    }
    // Our dialogs block only this window: an application-wide block would
    // also keep the tray icon's menu, and with it "Bloquear", out of reach.
    if (type == QEvent::Show && watched->isWidgetType()) {
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (dialog && dialog->windowModality() == Qt::ApplicationModal && ownsDialog(dialog)) {
            dialog->setWindowModality(Qt::WindowModal);
            // The native window exists by now and keeps what it was given.
            if (QWindow *native = dialog->windowHandle())
                native->setModality(Qt::WindowModal);
        }
    }
    // Shown locked (at start, or back from the tray): Enter opens the prompt.
    if (type == QEvent::Show && watched == this && !isUnlocked() && unlockButton)
        unlockButton->setFocus(Qt::OtherFocusReason);
    return Editor::eventFilter(watched, event);
}

// A dialog opened over the editor (a window of its own, so isAncestorOf()
// does not see it).
bool VaultEditor::ownsDialog(const QWidget *dialog) const
{
    // Starts at the dialog's parent and goes up through windows, so a question opened over a form
    // of the editor is found too. A dialog without a parent is not the editor's.
    for (const QWidget *parent = dialog->parentWidget(); parent; parent = parent->parentWidget()) {
        if (parent == this)
            return true;
    }
    return false;
}

// The list's and the search field's keys; true when the key was used.
bool VaultEditor::handleKey(QObject *watched, QKeyEvent *event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (auto *line = qobject_cast<QLineEdit *>(watched); line && line->property(SecretField).isValid()) {
        const bool cut = event->matches(QKeySequence::Cut);
        if (!cut && !event->matches(QKeySequence::Copy))
            return false;
        copySelection(line, cut);
        return true;
    }
    if (watched == searchField) {
        if (key == Qt::Key_Escape && modifiers == Qt::NoModifier && !searchField->text().isEmpty()) {
            searchField->clear();
            return true;
        }
        if (key == Qt::Key_Down && modifiers == Qt::NoModifier && isUnlocked()) {
            credentialList->setFocus(Qt::TabFocusReason);
            if (selectedRow() < 0 && credentialRows->rowCount() > 0)
                credentialList->setCurrentIndex(credentialRows->index(0));
            return true;
        }
        return false;
    }
    if (watched != credentialList)
        return false;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        if (selectedRow() >= 0)
            editEntry(true);
        return true;
    }
    if (key == Qt::Key_Delete && modifiers == Qt::NoModifier) {
        deleteEntry();
        return true;
    }
    if (event->matches(QKeySequence::Copy)) {
        copyPassword();
        return true;
    }
    if (event->matches(QKeySequence::Undo)) {
        undoDelete();
        return true;
    }
    if (modifiers == Qt::ControlModifier && key == Qt::Key_B) {
        copyUsername();
        return true;
    }
    if (modifiers == Qt::ControlModifier && key == Qt::Key_T) {
        copyTotp();
        return true;
    }
    if (modifiers == Qt::ControlModifier && key == Qt::Key_U) {
        copyAddress();
        return true;
    }
    if (modifiers == Qt::ControlModifier && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        openAddress();
        return true;
    }
    return false;
}

void VaultEditor::copyToClipboard(const QString &text)
{
    // The old text is kept aside until the clipboard has been given the new data. Wiping it
    // earlier would not reach a buffer the clipboard still shares.
    QString previous = std::move(clipboardCopy);
    // Callers pass a temporary read from a record: sharing it leaves no
    // unwiped copy behind once the temporary is gone.
    clipboardCopy = text;
    // Clipboard managers that honour the hint keep no history of a secret.
    auto *data = new QMimeData;
    data->setText(clipboardCopy);
    data->setData(u"x-kde-passwordManagerHint"_s, QByteArrayLiteral("secret"));
    // The clipboard takes ownership of the data object, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    // Setting the new text released the clipboard's share of the old one.
    VaultSecret::wipe(previous);
    // Restarts a running countdown, so the newest copy gets its full time.
    clipboardTimer->start();
}

namespace {

QString pendingText(const QString &done, int ms)
{
    return done + u" · Se borrará del portapapeles en %1 s"_s.arg((ms + 999) / 1000);
}

} // namespace

void VaultEditor::reportCopy(const QString &done)
{
    copyDone = done;
    if (noticeTimer)
        noticeTimer->stop();
    tell(pendingText(done, clipboardTimer->interval()));
    countdownTimer->start();
}

// Once a second while our copy waits for its wipe; another program's copy
// ends the countdown without a word more.
void VaultEditor::countDown()
{
    const int remaining = clipboardTimer->remainingTime();
    if (!clipboardTimer->isActive() || remaining <= 0)
        return;
    const bool shown = !copyDone.isEmpty() && lastTold.startsWith(copyDone);
    if (QGuiApplication::clipboard()->text(QClipboard::Clipboard) != clipboardCopy) {
        wipeClipboard();
        if (shown)
            tell(QString());
        return;
    }
    if (shown)
        tell(pendingText(copyDone, remaining));
}

bool VaultEditor::wipeClipboard()
{
    if (clipboardTimer)
        clipboardTimer->stop();
    if (countdownTimer)
        countdownTimer->stop();
    bool wiped = false;
    if (!clipboardCopy.isEmpty()) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) == clipboardCopy) {
            clipboard->clear(QClipboard::Clipboard);
            wiped = true;
        }
    }
    VaultSecret::wipe(clipboardCopy);
    return wiped;
}

void VaultEditor::changeMasterPassword()
{
    if (!isUnlocked())
        return;
    if (VaultSettings::Store().value(VaultSettings::SyncVaultId).toString() == vaultIdentifier()) {
        message(u"La renovación de la contraseña maestra de una zafrela vinculada requiere actualizar ambos "
                u"dispositivos. Esta primera versión mantiene la actual para conservar el acceso."_s);
        return;
    }

    // A lock while the dialogs are open would leave no records to seal.
    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    VaultSecret::Text fresh;
    if (!askNewPassword(u"Contraseña maestra"_s, u"Nueva contraseña (mínimo 12 caracteres)"_s,
                        u"Repite la nueva contraseña"_s, fresh, [&ticket] { return ticket.holds(); }))
        return;

    QString error;
    if (vaultKeeper.changePassword(std::move(fresh), error)) {
        // The quick-unlock record holds the old password.
        forgetHello();
        touch();
        QMessageBox done(QMessageBox::Information, u"Zafrela"_s, u"Contraseña maestra cambiada."_s, QMessageBox::Ok,
                         this);
        done.exec();
        return;
    }
    message(error);
}

bool VaultEditor::requireUnlocked()
{
    if (isUnlocked())
        return true;
    message(u"Desbloquea primero la zafrela."_s);
    return false;
}

bool VaultEditor::isManaged() const
{
    return property("managedVault").toBool();
}

QString VaultEditor::statusText() const
{
    return statusLabel->text();
}

void VaultEditor::setStatusText(const QString &text)
{
    statusLabel->setText(text);
}

void VaultEditor::pauseIdle()
{
    idleTimer->stop();
}

void VaultEditor::resumeIdle()
{
    if (isUnlocked())
        idleTimer->start();
}

// A later piece adds its commands to a tab an earlier one made.
QHBoxLayout *VaultEditor::tab(const QString &title)
{
    for (int i = 0; i < ribbon->count(); ++i) {
        if (ribbon->tabText(i) != title)
            continue;
        if (auto *scroll = qobject_cast<QScrollArea *>(ribbon->widget(i)); scroll && scroll->widget())
            return qobject_cast<QHBoxLayout *>(scroll->widget()->layout());
    }
    return Editor::tab(title);
}

// The entry points of the pieces; a build without one answers in its place.
namespace {

const QString NoBrowser = u"Esta compilación de Zafrela no incluye el canal del navegador."_s;
const QString NoDesktop = u"Esta compilación de Zafrela no incluye el desbloqueo rápido."_s;
const QString NoSync = u"Esta compilación de Zafrela no incluye la sincronización del móvil."_s;

QJsonObject missing(const QString &error)
{
    return QJsonObject{{u"ok"_s, false}, {u"error"_s, error}};
}

} // namespace

void VaultEditor::resumeIntegration()
{
    for (const auto &piece : pieces.all)
        piece->unlocked();
}

QJsonObject VaultEditor::browserInteraction(const QJsonObject &request)
{
    return pieces.browser ? pieces.browser->interaction(request) : missing(NoBrowser);
}

QJsonObject VaultEditor::browserFill(const QString &origin, const QString &requestId)
{
    return pieces.browser ? pieces.browser->fill(origin, requestId) : missing(NoBrowser);
}

QJsonObject VaultEditor::browserSave(const QJsonObject &request)
{
    return pieces.browser ? pieces.browser->save(request) : missing(NoBrowser);
}

QJsonObject VaultEditor::browserPasskey(const QJsonObject &request)
{
    return pieces.browser ? pieces.browser->passkey(request) : missing(NoBrowser);
}

bool VaultEditor::enableHello(QString &error)
{
    if (pieces.desktop)
        return pieces.desktop->enableHello(error);
    error = NoDesktop;
    return false;
}

bool VaultEditor::unlockHello(QString &error)
{
    if (pieces.desktop)
        return pieces.desktop->unlockHello(error);
    error = NoDesktop;
    return false;
}

void VaultEditor::forgetHello()
{
    if (pieces.desktop)
        pieces.desktop->forgetHello();
}

void VaultEditor::applicationFill()
{
    if (pieces.desktop)
        pieces.desktop->applicationFill();
}

bool VaultEditor::acceptContainer(const QJsonObject &container, QString &error)
{
    if (pieces.sync)
        return pieces.sync->acceptContainer(container, error);
    error = NoSync;
    return false;
}

bool VaultEditor::askPassword(const QString &title, const QString &label, VaultSecret::Text &typed)
{
    bool ok = false;
    typed = VaultSecret::Text(QInputDialog::getText(this, title, label, QLineEdit::Password, QString(), &ok));
    return ok;
}

bool VaultEditor::confirmNewPassword(const QString &title, const QString &repeatLabel,
                                     const VaultSecret::Text &password, const std::function<bool()> &stillValid)
{
    if (!stillValid())
        return false;
    if (password.size() < VaultDocument::MinMasterPassword) {
        message(u"Usa al menos 12 caracteres."_s);
        return false;
    }
    VaultSecret::Text repeated;
    if (!askPassword(title, repeatLabel, repeated) || !stillValid())
        return false;
    if (repeated.view() != password.view()) {
        message(u"Las contraseñas no coinciden."_s);
        return false;
    }
    return true;
}

bool VaultEditor::askNewPassword(const QString &title, const QString &label, const QString &repeatLabel,
                                 VaultSecret::Text &password, const std::function<bool()> &stillValid)
{
    return askPassword(title, label, password) && confirmNewPassword(title, repeatLabel, password, stillValid);
}
