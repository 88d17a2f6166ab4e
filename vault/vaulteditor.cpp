#include "vault/vaulteditor.h"

#include "app/vaultsession.h"
#include "app/vaultui.h"
#include "storage/bridge.h"
#include "vault/vaultdocument.h"
#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "sync/vaultmobileclient.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

constexpr int IdleMs = 300000;
constexpr int ClipboardMs = 20000;
constexpr int CodeRefreshMs = 1000;

// False when the dialog was cancelled.
bool askPassword(QWidget *parent, const QString &title, const QString &label, VaultSecret::Text &typed)
{
    bool ok = false;
    typed = VaultSecret::Text(QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok));
    return ok;
}

} // namespace

VaultEditor::VaultEditor()
    : Editor(u"zafrela"_s)
    , vaultKeeper([this](const QJsonObject &request, QJsonObject &reply, QString &error) {
        return runEngine(request, reply, error);
    })
{
    vaultKeeper.persist = [this](QString &error) { return !persist || persist(error); };

    QHBoxLayout *security = tab(u"Seguridad"_s);
    tool(security, u"Crear o desbloquear"_s, [this] { promptUnlock(); });
    tool(security, u"Bloquear"_s, [this] { lock(); });
    tool(security, u"Cambiar contraseña maestra"_s, [this] { changeMasterPassword(); });

    QHBoxLayout *credentials = tab(u"Credenciales"_s);
    tool(credentials, u"Nueva credencial"_s, [this] { editEntry(false); });
    tool(credentials, u"Editar credencial"_s, [this] { editEntry(true); });
    tool(credentials, u"Eliminar credencial"_s, [this] { deleteEntry(); });
    tool(credentials, u"Copiar contraseña"_s, [this] { copyPassword(); });

    QHBoxLayout *authentication = tab(u"Autenticación"_s);
    buildHello(authentication);
    tool(credentials, u"Importar Chrome / KeePass / Bitwarden"_s, [this] { importDialog(); });
    tool(authentication, u"Copiar código TOTP"_s, [this] { copyTotp(); });

    statusLabel = new QLabel(this);
    codeLabel = new QLabel(this);
    codeLabel->setObjectName(u"vaultTotpCode"_s);
    searchField = new QLineEdit(this);
    searchField->setPlaceholderText(u"Buscar credenciales por nombre, usuario o dirección"_s);
    credentialList = new QListWidget(this);
    credentialList->setAccessibleName(u"Credenciales"_s);
    credentialList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows are laid out a batch per event-loop pass, so a large vault never stalls a frame.
    credentialList->setLayoutMode(QListView::Batched);
    credentialList->setBatchSize(200);
    mainLayout->addWidget(statusLabel);
    mainLayout->addWidget(codeLabel);
    mainLayout->addWidget(searchField);
    mainLayout->addWidget(credentialList, 1);
    connect(searchField, &QLineEdit::textChanged, this, [this](const QString &text) { filter(text); });

    clipboardTimer = new QTimer(this);
    clipboardTimer->setObjectName(u"vaultClipboardClear"_s);
    clipboardTimer->setSingleShot(true);
    clipboardTimer->setInterval(ClipboardMs);
    connect(clipboardTimer, &QTimer::timeout, this, [this] { wipeClipboard(); });

    idleTimer = new QTimer(this);
    idleTimer->setObjectName(u"vaultIdle"_s);
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(IdleMs);
    connect(idleTimer, &QTimer::timeout, this, [this] { lock(); });

    codeTimer = new QTimer(this);
    codeTimer->setInterval(CodeRefreshMs);
    connect(codeTimer, &QTimer::timeout, this, [this] { updateOtp(); });
    codeTimer->start();
    connect(credentialList, &QListWidget::currentRowChanged, this, [this] { updateOtp(); });

    buildDesktop();
    buildMobile();

    qApp->installEventFilter(this);
    VaultUI::build(this, mainLayout, statusLabel, codeLabel, searchField, credentialList);
    refresh();
}

VaultEditor::~VaultEditor()
{
    // No cycle may reach the editor while it is being taken apart.
    delete std::exchange(mobileClient, nullptr);
    lock();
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
    if (mobileClient)
        mobileClient->vaultId = vaultIdentifier();
    refresh();
    return true;
}

QString VaultEditor::statistics() const
{
    return isUnlocked() ? u"Zafrela local abierta"_s : u"Zafrela bloqueada"_s;
}

void VaultEditor::pdf(const QString &, QString &error)
{
    error = u"La zafrela no permite exportar credenciales en claro."_s;
}

void VaultEditor::promptUnlock()
{
    if (vaultKeeper.isEmpty() && chooseLocation && !chooseLocation())
        return;

    const bool creating = vaultKeeper.isEmpty();
    VaultSecret::Text password;
    if (!askPassword(this, u"Zafrela"_s,
                     creating ? u"Crea una contraseña maestra (mínimo 12 caracteres)"_s : u"Contraseña maestra"_s,
                     password))
        return;

    if (!vaultKeeper.isEmpty()) {
        QString error;
        if (!unlock(password.view(), error))
            message(error);
        return;
    }

    if (password.size() < VaultDocument::MinMasterPassword) {
        message(u"Usa al menos 12 caracteres."_s);
        return;
    }

    VaultSecret::Text repeated;
    if (!askPassword(this, u"Zafrela"_s, u"Repite la contraseña"_s, repeated) || repeated.view() != password.view())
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
    touch();
}

bool VaultEditor::unlock(const QString &password, QString &error)
{
    if (!vaultKeeper.unlock(password, error))
        return false;
    idleTimer->start();
    refresh();
    return true;
}

bool VaultEditor::seal(QString &error)
{
    return vaultKeeper.seal(error);
}

// Seals a change to the records; on failure the keeper has put the previous
// ones back.
bool VaultEditor::sealChange(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error)
{
    if (vaultKeeper.change(edit, error) != VaultKeeper::Change::Sealed)
        return false;
    refresh();
    touch();
    return true;
}

bool VaultEditor::runEngine(const QJsonObject &request, QJsonObject &reply, QString &error)
{
    const Busy busy(this);
    return bridge(request, reply, error);
}

// Each feature closes or forgets its own part, in this order. The keeper
// goes first: nothing that runs inside a later step finds the vault open.
void VaultEditor::lock()
{
    vaultKeeper.lock();
    if (vaultSession)
        vaultSession->unregisterHotKey();
    forgetSynced();
    closeDialogs();
    if (codeLabel)
        codeLabel->clear();
    wipeClipboard();
    if (idleTimer)
        idleTimer->stop();
    if (credentialList)
        refresh();
}

// Password prompts, forms and questions close as cancelled, emptied first.
void VaultEditor::closeDialogs()
{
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
        if (dialog)
            dialog->reject();
    }
}

void VaultEditor::message(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, u"Zafrela"_s, text, QMessageBox::Ok, this);
    box.exec();
}

bool VaultEditor::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::MouseButtonPress) && isUnlocked() && idleTimer)
        idleTimer->start();
    return Editor::eventFilter(watched, event);
}

void VaultEditor::copyToClipboard(const QString &text)
{
    QString previous = std::move(clipboardCopy);
    // Callers pass a temporary read from a record: sharing it leaves no
    // unwiped copy behind once the temporary is gone.
    clipboardCopy = text;
    // Clipboard managers that honour the hint keep no history of a secret.
    auto *data = new QMimeData;
    data->setText(clipboardCopy);
    data->setData(u"x-kde-passwordManagerHint"_s, QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    // Setting the new text released the clipboard's share of the old one.
    VaultSecret::wipe(previous);
    clipboardTimer->start();
}

void VaultEditor::wipeClipboard()
{
    if (clipboardTimer)
        clipboardTimer->stop();
    if (!clipboardCopy.isEmpty()) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) == clipboardCopy)
            clipboard->clear(QClipboard::Clipboard);
    }
    VaultSecret::wipe(clipboardCopy);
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

    const VaultKeeper::Ticket ticket = vaultKeeper.ticket();
    VaultSecret::Text fresh;
    if (!askPassword(this, u"Contraseña maestra"_s, u"Nueva contraseña (mínimo 12 caracteres)"_s, fresh)
        || fresh.size() < VaultDocument::MinMasterPassword)
        return;
    VaultSecret::Text repeated;
    const bool same = askPassword(this, u"Contraseña maestra"_s, u"Repite la nueva contraseña"_s, repeated)
        && repeated.view() == fresh.view();
    // A lock while the dialogs were open would leave no records to seal.
    if (!same || !ticket.holds())
        return;

    QString error;
    if (vaultKeeper.changePassword(std::move(fresh), error)) {
        // The quick-unlock record holds the old password.
        forgetHello();
        touch();
        return;
    }
    message(error);
}
