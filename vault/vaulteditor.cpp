#include "vault/vaulteditor.h"

#include "app/vaultui.h"
#include "storage/bridge.h"
#include "vault/vaultdocument.h"
#include "vault/vaultsecret.h"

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
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

constexpr int IdleMs = 300000;
constexpr int ClipboardMs = 20000;
constexpr int CodeRefreshMs = 1000;

// A copy with its own storage, so wiping it reaches the only copy.
QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

QString askPassword(QWidget *parent, const QString &title, const QString &label, bool &ok)
{
    ok = false;
    return QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok);
}

} // namespace

VaultEditor::VaultEditor()
    : Editor(u"zafrela"_s)
    , vaultId(VaultDocument::newId())
{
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

    qApp->installEventFilter(this);
    VaultUI::build(this, mainLayout, statusLabel, codeLabel, searchField, credentialList);
    refresh();
}

VaultEditor::~VaultEditor()
{
    lock();
    qApp->removeEventFilter(this);
}

QJsonObject VaultEditor::content()
{
    return QJsonObject{
        {u"model"_s, QLatin1StringView(VaultDocument::ContainerModel)},
        {u"envelope"_s, envelope},
        {u"vaultId"_s, vaultId},
    };
}

bool VaultEditor::restore(const QJsonObject &container, QString &error)
{
    if (container.value(u"model"_s) != QJsonValue(QLatin1StringView(VaultDocument::ContainerModel))) {
        error = u"Zafrela inválida."_s;
        return false;
    }
    const QJsonObject sealed = container.value(u"envelope"_s).toObject();
    if (sealed.value(u"format"_s) != QJsonValue(QLatin1StringView(VaultDocument::EnvelopeFormat))) {
        error = u"Zafrela inválida."_s;
        return false;
    }
    const QString id = container.value(u"vaultId"_s).toString();
    if (!id.isEmpty() && !VaultDocument::acceptableVaultId(id)) {
        error = u"Identificador de zafrela inválido."_s;
        return false;
    }
    lock();
    envelope = sealed;
    vaultId = id.isEmpty() ? VaultDocument::newId() : id;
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
    if (envelope.isEmpty() && chooseLocation && !chooseLocation())
        return;

    const bool creating = envelope.isEmpty();
    bool ok = false;
    QString password = askPassword(this, u"Zafrela"_s,
                                   creating ? u"Crea una contraseña maestra (mínimo 12 caracteres)"_s
                                            : u"Contraseña maestra"_s,
                                   ok);
    if (!ok) {
        VaultSecret::wipe(password);
        return;
    }

    if (!envelope.isEmpty()) {
        QString error;
        const bool opened = unlock(password, error);
        VaultSecret::wipe(password);
        if (!opened)
            message(error);
        return;
    }

    if (password.size() < VaultDocument::MinMasterPassword) {
        VaultSecret::wipe(password);
        message(u"Usa al menos 12 caracteres."_s);
        return;
    }

    QString repeated = askPassword(this, u"Zafrela"_s, u"Repite la contraseña"_s, ok);
    const bool same = ok && repeated == password;
    VaultSecret::wipe(repeated);
    if (!same) {
        VaultSecret::wipe(password);
        return;
    }

    // The dialogs ran event loops: another container may have arrived.
    if (!envelope.isEmpty() || password.size() < VaultDocument::MinMasterPassword) {
        VaultSecret::wipe(password);
        message(u"Contraseña demasiado corta o zafrela existente."_s);
        return;
    }

    masterPassword = std::move(password);
    QString error;
    if (!seal(error)) {
        VaultSecret::wipe(masterPassword);
        entries = QJsonArray();
        message(error);
        return;
    }
    idleTimer->start();
    refresh();
    touch();
}

bool VaultEditor::unlock(const QString &password, QString &error)
{
    const qint64 before = generation;
    QJsonObject reply;
    {
        const QJsonObject request{
            {u"op"_s, u"native_decrypt"_s},
            {u"password"_s, password},
            {u"envelope"_s, envelope},
        };
        const Busy busy(this);
        if (!bridge(request, reply, error))
            return false;
    }
    if (generation != before) {
        error = u"La sesión se bloqueó durante el desbloqueo."_s;
        return false;
    }
    const QJsonObject document = reply.value(u"document"_s).toObject();
    reply = QJsonObject();
    const QJsonValue records = document.value(u"entries"_s);
    if (document.value(u"model"_s) != QJsonValue(QLatin1StringView(VaultDocument::DocumentModel))
        || !records.isArray()) {
        error = u"Zafrela inválida."_s;
        return false;
    }

    QString kept = ownCopy(password); // the caller may pass masterPassword itself
    VaultSecret::wipe(masterPassword);
    masterPassword = std::move(kept);
    entries = records.toArray();
    idleTimer->start();
    refresh();
    return true;
}

bool VaultEditor::seal(QString &error)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject record = VaultDocument::record(entries, i);
        if (VaultDocument::text(record, "id"_L1).isEmpty()) {
            record.insert(u"id"_s, VaultDocument::newId());
            entries.replace(i, record);
        }
    }

    const qint64 before = generation;
    if (masterPassword.isEmpty()) {
        error = u"Zafrela bloqueada."_s;
        return false;
    }

    QJsonObject reply;
    {
        const QJsonObject request{
            {u"op"_s, u"native_encrypt"_s},
            {u"password"_s, masterPassword},
            {u"document"_s,
             QJsonObject{{u"model"_s, QLatin1StringView(VaultDocument::DocumentModel)}, {u"entries"_s, entries}}},
        };
        const Busy busy(this);
        if (!bridge(request, reply, error))
            return false;
    }
    if (generation != before || masterPassword.isEmpty()) {
        error = u"La zafrela se bloqueó durante el cifrado."_s;
        return false;
    }

    const QJsonObject sealed = reply.value(u"envelope"_s).toObject();
    // An envelope that could never be opened again must not replace a good one.
    if (sealed.value(u"format"_s) != QJsonValue(QLatin1StringView(VaultDocument::EnvelopeFormat))) {
        error = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;
        return false;
    }

    const QJsonObject previous = envelope;
    envelope = sealed;
    if (persist && !persist(error)) {
        envelope = previous;
        return false;
    }
    return true;
}

// Seals a change already made to the records. On failure the previous
// records come back, unless a lock (perhaps followed by a new unlock)
// during the seal made them no longer this change's to restore.
bool VaultEditor::sealChange(const QJsonArray &previous, QString &error)
{
    const qint64 before = generation;
    if (seal(error)) {
        refresh();
        touch();
        return true;
    }
    if (!isUnlocked())
        entries = QJsonArray();
    else if (generation == before)
        entries = previous;
    return false;
}

void VaultEditor::lock()
{
    ++generation;

    // Password prompts, forms and questions close as cancelled, emptied first.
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

    if (codeLabel)
        codeLabel->clear();
    wipeClipboard();
    VaultSecret::wipe(masterPassword);
    entries = QJsonArray();
    if (idleTimer)
        idleTimer->stop();
    if (credentialList)
        refresh();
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
    const QSettings settings(u"Brandolix"_s, u"Zafrela"_s);
    if (settings.value(u"ZafrelaSync/vaultId"_s).toString() == vaultId) {
        message(u"La renovación de la contraseña maestra de una zafrela vinculada requiere actualizar ambos "
                u"dispositivos. Esta primera versión mantiene la actual para conservar el acceso."_s);
        return;
    }

    const qint64 before = generation;
    bool ok = false;
    QString fresh = askPassword(this, u"Contraseña maestra"_s, u"Nueva contraseña (mínimo 12 caracteres)"_s, ok);
    if (!ok || fresh.size() < VaultDocument::MinMasterPassword) {
        VaultSecret::wipe(fresh);
        return;
    }
    QString repeated = askPassword(this, u"Contraseña maestra"_s, u"Repite la nueva contraseña"_s, ok);
    const bool same = ok && repeated == fresh;
    VaultSecret::wipe(repeated);
    // A lock while the dialogs were open would leave no records to seal.
    if (!same || generation != before || !isUnlocked()) {
        VaultSecret::wipe(fresh);
        return;
    }

    QString previous = std::move(masterPassword);
    masterPassword = std::move(fresh);
    QString error;
    if (seal(error)) {
        VaultSecret::wipe(previous);
        touch();
        return;
    }
    if (generation == before) {
        VaultSecret::wipe(masterPassword);
        masterPassword = std::move(previous);
    }
    VaultSecret::wipe(previous);
    message(error);
}
