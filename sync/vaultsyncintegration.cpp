/*
 * Connects the editor to the relay client and gives the user the commands to configure, link,
 * pair, synchronise and unlink a vault. The constructor fills in the client's callbacks, through
 * which a cycle reads the vault's container and password from the keeper and hands back a new
 * container by way of acceptContainer. Settings live in VaultSettings::Store: configureSync writes
 * server, code and authority and drops the link, and linkVault then stores the vault's id and
 * starts a cycle. Plaintext copies of the pairing code are kept short-lived and wiped.
 */
#include "sync/vaultsyncintegration.h"

#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "sync/vaultmobile.h"
#include "sync/vaultmobileclient.h"
#include "sync/vaultmobiletls.h"
#include "sync/vaultpairingqr.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

// acceptContainer compares the keeper's error with this text as a whole, so the wording must match
// on both sides or the status line stays silent.
const QString UnlockToValidate = u"Desbloquea para validar los cambios del móvil"_s;
const QString SettingsTitle = u"Sincronización cifrada del móvil"_s;
constexpr int QrScale = 6;

// What the settings dialog shows of the relay's authority.
QString describeAuthority(const QString &pem)
{
    // Shows the digest beside each name, since a name alone does not tell two certificates apart.
    const QList<QSslCertificate> certificates = VaultMobile::authorityCertificates(pem);
    if (certificates.isEmpty())
        return u"Ninguna: se confía en las autoridades del sistema."_s;
    QStringList lines;
    for (const QSslCertificate &certificate : certificates) {
        const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
        lines << u"«%1»\nSHA-256 %2"_s.arg(names.isEmpty() ? certificate.subjectDisplayName() : names.first(),
                                           VaultMobile::fingerprint(certificate));
    }
    lines << u"Solo se confía en ella para este servidor."_s;
    return lines.join(u'\n');
}

// The stored pairing code is present; the plaintext copy is wiped.
bool hasCode()
{
    QString code = VaultMobile::token();
    const bool present = !code.isEmpty();
    VaultSecret::wipe(code);
    return present;
}

} // namespace

// The client with its callbacks.
VaultSyncIntegration::VaultSyncIntegration(VaultHost &host)
    : VaultSyncPort(host)
{
    // The callbacks below hold this reference, so the host's keeper must outlive the client.
    VaultKeeper &keeper = host.keeper();
    mobileClient = new VaultMobile::Client(host.dialogParent(), keeper.vaultIdentifier(), QJsonObject());
    mobileClient->currentContainer = [&keeper] { return keeper.content(); };
    mobileClient->masterPassword = [&keeper] { return keeper.passwordCopy(); };
    mobileClient->acceptContainer
        = [this](const QJsonObject &container, QString &error) { return acceptContainer(container, error); };
    syncLine = new QLabel(host.dialogParent());
    syncLine->setObjectName(u"vaultSyncStatus"_s);
    syncLine->setWordWrap(true);
    syncLine->hide();
    mobileClient->reportStatus = [this](const QString &text) { showSyncStatus(text); };
    // Of several conflict copies only the first is shown; first() needs a list that is not empty.
    mobileClient->conflictsSaved = [this](const QStringList &ids) { this->host.showRecord(ids.first()); };
    mobileClient->dialogOpen = [] { return QApplication::activeModalWidget() != nullptr; };
    mobileClient->knownEntries = [&keeper](const QJsonObject &envelope, QJsonArray &entries) {
        // The whole envelope is compared, so the records are offered only for the very container
        // the keeper holds, not for a newer or older one of the same vault.
        if (!keeper.isUnlocked() || keeper.isChanging() || envelope != keeper.sealedEnvelope())
            return false;
        entries = keeper.records();
        return true;
    };
}

void VaultSyncIntegration::addCommands()
{
    QHBoxLayout *mobile = host.tab(u"Móvil y Cloudflare"_s);
    host.tool(mobile, u"Configurar sincronización"_s, [this] { configureSync(); });
    host.tool(mobile, u"Vincular esta zafrela"_s, [this] { linkVault(); });
    host.tool(mobile, u"Copiar código móvil"_s, [this] { copyMobileCode(); });
    host.tool(mobile, u"Sincronizar ahora"_s, [this] { mobileClient->sync(); });
    host.tool(mobile, u"Desvincular"_s, [this] { unlinkVault(); });
}

// No cycle may reach the editor while it is being taken apart.
VaultSyncIntegration::~VaultSyncIntegration()
{
    // The member is null before the client's destructor starts, so a callback that arrives during
    // it finds no client; acceptContainer tests for this.
    delete std::exchange(mobileClient, nullptr);
}

void VaultSyncIntegration::adopted()
{
    // The client was built with the identifier of that moment, which would be out of date once
    // another vault is adopted.
    mobileClient->vaultId = host.keeper().vaultIdentifier();
}

void VaultSyncIntegration::locking()
{
    mobileClient->forget();
}

bool VaultSyncIntegration::acceptContainer(const QJsonObject &container, QString &error)
{
    // Kept to tell afterwards whether accept really replaced the envelope. If it is unchanged, the
    // view is not refreshed and the host not touched.
    const QJsonObject held = host.keeper().sealedEnvelope();
    const auto known = [this](const QJsonObject &envelope, const QString &password, QJsonArray &entries) {
        return mobileClient && mobileClient->known(envelope, password, entries);
    };
    if (!host.keeper().accept(container, error, known)) {
        // Only the request to unlock is put in the status line here; every failure goes back to
        // the client through `error`.
        if (error == UnlockToValidate)
            showSyncStatus(error);
        return false;
    }
    if (host.keeper().sealedEnvelope() != held) {
        host.refresh();
        host.touch();
    }
    return true;
}

QWidget *VaultSyncIntegration::statusLine() const
{
    return syncLine;
}

void VaultSyncIntegration::showSyncStatus(const QString &text)
{
    syncLine->setText(text);
    syncLine->setVisible(!text.isEmpty());
}

// The stored code is not filled in, so it has to be typed again for any change, even one of the
// authority alone. Nothing is written until the dialog is accepted, the input is valid and the
// code could be protected.
void VaultSyncIntegration::configureSync()
{
    VaultSettings::Store store;
    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(SettingsTitle);
    auto *form = new QFormLayout(&dialog);
    auto *server = new QLineEdit(store.value(VaultSettings::SyncServer).toString(), &dialog);
    server->setObjectName(u"vaultSyncServer"_s);
    auto *codeField = new QLineEdit(&dialog);
    codeField->setObjectName(u"vaultSyncCode"_s);
    codeField->setEchoMode(QLineEdit::Password);

    // A working copy that the two buttons change; cancelling the dialog leaves the stored
    // authority as it was.
    QString authority = store.value(VaultSettings::SyncAuthority).toString();
    auto *authorityText = new QLabel(describeAuthority(authority), &dialog);
    authorityText->setObjectName(u"vaultSyncAuthority"_s);
    authorityText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *choose = new QPushButton(u"Elegir certificado…"_s, &dialog);
    choose->setObjectName(u"vaultSyncChooseAuthority"_s);
    auto *drop = new QPushButton(u"Quitar"_s, &dialog);
    drop->setObjectName(u"vaultSyncDropAuthority"_s);
    drop->setEnabled(!authority.isEmpty());
    auto *authorityRow = new QVBoxLayout;
    auto *authorityButtons = new QHBoxLayout;
    authorityButtons->addWidget(choose);
    authorityButtons->addWidget(drop);
    authorityButtons->addStretch();
    authorityRow->addWidget(authorityText);
    authorityRow->addLayout(authorityButtons);
    // Captures the locals by reference, which holds because the buttons can only call it while the
    // dialog runs inside this function.
    const auto showAuthority = [&] {
        authorityText->setText(describeAuthority(authority));
        drop->setEnabled(!authority.isEmpty());
    };
    QObject::connect(choose, &QPushButton::clicked, &dialog, [&] {
        const QString path = QFileDialog::getOpenFileName(
            &dialog, u"Certificado de la autoridad del servidor"_s, VaultSettings::startFolder(),
            u"Certificados PEM (*.pem *.crt *.cer);;Todos los archivos (*)"_s);
        if (path.isEmpty())
            return;
        QString pem, error;
        // A refused file leaves the authority chosen before in place.
        if (!VaultMobile::readAuthority(path, pem, error)) {
            host.message(error);
            return;
        }
        authority = pem;
        showAuthority();
    });
    QObject::connect(drop, &QPushButton::clicked, &dialog, [&] {
        authority.clear();
        showAuthority();
    });

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(u"Servidor HTTPS"_s, server);
    form->addRow(u"Código de vinculación"_s, codeField);
    form->addRow(u"Autoridad del servidor (opcional)"_s, authorityRow);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The field lets go of the code first, so the copy below is its only holder.
    QString typed = codeField->text();
    codeField->setText(QString());
    if (!accepted) {
        VaultSecret::wipe(typed);
        return;
    }

    QString address;
    QString code = typed.trimmed();
    // `address` receives the server in the form that is stored and checked below. Trimming may
    // have made a second buffer with the code, so both strings are wiped on failure.
    if (!VaultMobile::validServer(server->text(), &address) || !VaultMobile::validCode(code)) {
        VaultSecret::wipe(code);
        VaultSecret::wipe(typed);
        host.message(u"Indica un servidor HTTPS y un código de 43 caracteres."_s);
        return;
    }
    // Done before the first write: if protection is refused, the former server, code and link
    // remain intact.
    QByteArray protectedCode = VaultMobile::protect(code);
    VaultSecret::wipe(typed);
    if (protectedCode.isEmpty()) {
        VaultSecret::wipe(code);
        host.message(VaultMobile::protectionRefused());
        return;
    }
    // A new server or code unlinks: the next link starts without a base.
    store.setValue(VaultSettings::SyncServer, address);
    store.setValue(VaultSettings::SyncToken, protectedCode);
    // Having no authority is stored as a missing key, not as an empty value.
    if (authority.isEmpty())
        store.remove(VaultSettings::SyncAuthority);
    else
        store.setValue(VaultSettings::SyncAuthority, authority);
    store.remove(VaultSettings::SyncVaultId);
    store.sync();
    // Needs the plaintext code, hence the wipe only afterwards. The settings are already saved, so
    // a failed check does not undo them.
    checkConnection(address, code, authority);
    VaultSecret::wipe(code);
}

// Says at once whether the saved relay answers, in the sync line and a box.
void VaultSyncIntegration::checkConnection(const QString &address, const QString &code, const QString &authority)
{
    // Held until the function returns, and so also while the message box is open.
    const Editor::Busy busy = host.busy();
    // The check runs an event loop in which the window may be destroyed. The guarded pointer is
    // then null, and the function leaves without touching the status line or opening a box.
    QPointer<QWidget> parent(host.dialogParent());
    showSyncStatus(u"Comprobando la conexión con el servidor…"_s);
    QString result;
    // The keys are the ones relayRequest reads, and the time limit is the one the client uses for
    // its transfers.
    const bool ok = VaultMobile::checkConnection({{"server"_L1, address}, {"token"_L1, code}, {"ca"_L1, authority}},
                                                 result, mobileClient->limits.transferTimeoutMs);
    if (!parent)
        return;
    showSyncStatus(result);
    QMessageBox box(ok ? QMessageBox::Information : QMessageBox::Warning, SettingsTitle,
                    ok ? result : u"Configuración guardada. "_s + result, QMessageBox::Ok, parent);
    box.exec();
}

void VaultSyncIntegration::linkVault()
{
    if (!host.keeper().isUnlocked()) {
        // The prompt may be cancelled and its outcome is not returned here, so the state is asked
        // again.
        host.promptUnlock();
        if (!host.keeper().isUnlocked())
            return;
    }
    QString error;
    // A failed seal ends the command before the user is asked and before any link is stored.
    if (!host.keeper().seal(error)) {
        host.message(error);
        return;
    }
    if (!hasCode()) {
        host.message(u"Configura primero el servidor y el código de vinculación."_s);
        return;
    }
    QMessageBox question(QMessageBox::Question, u"Vincular móvil"_s,
                         u"¿Sincronizar esta zafrela cifrada con tus dispositivos vinculados? Conserva una copia de "
                         u"seguridad de tu archivo .kovault."_s,
                         QMessageBox::Yes | QMessageBox::No, host.dialogParent());
    if (question.exec() != QMessageBox::Yes)
        return;
    const QString id = host.keeper().vaultIdentifier();
    {
        // The scope writes the id out and closes the store before the cycle below starts.
        VaultSettings::Store store;
        store.setValue(VaultSettings::SyncVaultId, id);
        store.sync();
    }
    host.touch();
    mobileClient->vaultId = id;
    mobileClient->sync();
}

void VaultSyncIntegration::copyMobileCode()
{
    if (!host.requireUnlocked())
        return;
    QString code = VaultMobile::token();
    if (code.isEmpty()) {
        host.message(u"No hay código de vinculación configurado."_s);
        return;
    }
    // The relay serves the phone app at its root; the code rides in the
    // fragment, which the browser never sends.
    QString address;
    // Without a valid server there is no link and no drawing; the box then explains only how to
    // paste the code.
    const bool served
        = VaultMobile::validServer(VaultSettings::Store().value(VaultSettings::SyncServer).toString(), &address);
    QString linkText = served ? address + u"/#emparejar="_s + code : QString();
    QByteArray link = linkText.toUtf8();
    // The text form is wiped at once because `link` now carries the code, and that copy is wiped
    // as soon as it is drawn.
    VaultSecret::wipe(linkText);
    host.copyToClipboard(code);
    VaultSecret::wipe(code); // the clipboard copy is now the only holder, wiped with it
    QMessageBox box(QMessageBox::Information, u"Vincular Android"_s,
                    u"En Zafrela Android pulsa Vincular con el ordenador, indica el servidor y pega el código. Usa "
                    u"la misma contraseña maestra. El código se retirará del portapapeles en %1 segundos."_s.arg(
                        VaultSettings::clipboardWipeSeconds()),
                    QMessageBox::Ok, host.dialogParent());
    QImage qr;
    if (served) {
        qr = VaultPairingQr::draw(link, QrScale);
        VaultSecret::wipe(link);
        box.setInformativeText(
            u"En cualquier otro móvil, abre %1/ en el navegador y pega el código, o escanea este código QR, que "
            u"abre la app ya vinculada. Usa la misma contraseña maestra."_s.arg(address));
        // draw gives a null image when it cannot encode the link; the box then keeps its usual
        // icon, and the code can still be pasted.
        if (!qr.isNull())
            box.setIconPixmap(QPixmap::fromImage(qr));
    }
    box.exec();
    // The drawing holds the code as well.
    if (!qr.isNull())
        qr.fill(0);
    // The box holds a pixmap of its own, which clearing `qr` does not reach.
    box.setIconPixmap(QPixmap());
}

void VaultSyncIntegration::unlinkVault()
{
    VaultSettings::Store store;
    // Only this vault's own link is removed: if the store names another vault, that link stays.
    // Server, code and authority are kept, so linking again needs no new configuration.
    if (store.value(VaultSettings::SyncVaultId).toString() == host.keeper().vaultIdentifier())
        store.remove(VaultSettings::SyncVaultId);
}
