/*
 * Connects the vault editor to phone sync: the tab's tools manage the pairing, and a
 * VaultMobile::Client runs the cycles, reaching the editor through callbacks. Server, protected
 * code and linked vault id are kept in VaultSettings::Store, which the client reads again for each
 * cycle. A cycle starts only while the stored id equals the client's own, so linking writes that
 * id, and unlinking or a new configuration removes it. Containers the client obtains enter the
 * editor through acceptContainer().
 */
#include "vault/vaulteditor.h"

#include "storage/vaultsecret.h"
#include "storage/vaultsettings.h"
#include "sync/vaultmobile.h"
#include "sync/vaultmobileclient.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

using namespace Qt::StringLiterals;

namespace {

// Serves as a signal as well as a message: acceptContainer() compares the keeper's error with it,
// so both texts must match exactly.
const QString UnlockToValidate = u"Desbloquea para validar los cambios del móvil"_s;

// The stored pairing code is present; the plaintext copy is wiped.
bool hasCode()
{
    QString code = VaultMobile::token();
    const bool present = !code.isEmpty();
    VaultSecret::wipe(code);
    return present;
}

} // namespace

// Construction steps 7 and 8: the tab, then the client with its callbacks.
void VaultEditor::buildMobile()
{
    QHBoxLayout *mobile = tab(u"Móvil y Cloudflare"_s);
    tool(mobile, u"Configurar sincronización"_s, [this] { configureSync(); });
    tool(mobile, u"Vincular esta zafrela"_s, [this] { linkVault(); });
    tool(mobile, u"Copiar código móvil"_s, [this] { copyMobileCode(); });
    tool(mobile, u"Sincronizar ahora"_s, [this] { mobileClient->sync(); });
    tool(mobile, u"Desvincular"_s, [this] { unlinkVault(); });

    // The empty override makes configuration() read the settings, so a new server or code applies
    // without a new client. The constructor already starts the timer, but sync() returns until the
    // container and password callbacks are set.
    mobileClient = new VaultMobile::Client(this, vaultIdentifier(), QJsonObject());
    mobileClient->currentContainer = [this] { return content(); };
    // An empty password sends the cycle down fetchedLocked(), which passes whole containers on and
    // cannot merge entries.
    mobileClient->masterPassword = [this] { return vaultKeeper.passwordCopy(); };
    mobileClient->acceptContainer
        = [this](const QJsonObject &container, QString &error) { return acceptContainer(container, error); };
    mobileClient->reportStatus = [this](const QString &text) { statusLabel->setText(text); };
    mobileClient->dialogOpen = [] { return QApplication::activeModalWidget() != nullptr; };
    mobileClient->knownEntries = [this](const QJsonObject &envelope, QJsonArray &entries) {
        // The client remembers these entries under the given envelope, so they may be offered only
        // for the envelope they belong to. On false, decrypt() opens the envelope itself.
        if (!isUnlocked() || vaultKeeper.isChanging() || envelope != vaultKeeper.sealedEnvelope())
            return false;
        entries = records();
        return true;
    };
}

// Clears the decrypted lists the client remembers. It also raises the client's generation, so a
// decryption or sealing still under way does not store its entries afterwards.
void VaultEditor::forgetSynced()
{
    if (mobileClient)
        mobileClient->forget();
}

bool VaultEditor::acceptContainer(const QJsonObject &container, QString &error)
{
    const QJsonObject held = vaultKeeper.sealedEnvelope();
    // Offers the keeper entries the client has already opened or sealed under this same envelope
    // and password.
    const auto known = [this](const QJsonObject &envelope, const QString &password, QJsonArray &entries) {
        return mobileClient && mobileClient->known(envelope, password, entries);
    };
    if (!vaultKeeper.accept(container, error, known)) {
        // After a download the client drops the error text, so this status line is the only notice
        // that unlocking is needed.
        if (error == UnlockToValidate)
            statusLabel->setText(error);
        return false;
    }
    // A container with the envelope already held is accepted without redrawing the editor.
    if (vaultKeeper.sealedEnvelope() != held) {
        refresh();
        touch();
    }
    return true;
}

void VaultEditor::configureSync()
{
    VaultSettings::Store store;
    QDialog dialog(this);
    dialog.setWindowTitle(u"Sincronización cifrada del móvil"_s);
    auto *form = new QFormLayout(&dialog);
    auto *server = new QLineEdit(store.value(VaultSettings::SyncServer).toString(), &dialog);
    server->setObjectName(u"vaultSyncServer"_s);
    auto *codeField = new QLineEdit(&dialog);
    codeField->setObjectName(u"vaultSyncCode"_s);
    codeField->setEchoMode(QLineEdit::Password);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(u"Servidor HTTPS"_s, server);
    form->addRow(u"Código de vinculación"_s, codeField);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The field lets go of the code first, so the copy below is its only holder.
    QString typed = codeField->text();
    codeField->setText(QString());
    if (!accepted) {
        VaultSecret::wipe(typed);
        return;
    }

    QString address;
    // Trimming may create a second buffer, so each path below wipes both strings.
    QString code = typed.trimmed();
    if (!VaultMobile::validServer(server->text(), &address) || !VaultMobile::validCode(code)) {
        VaultSecret::wipe(code);
        VaultSecret::wipe(typed);
        message(u"Indica un servidor HTTPS y un código de 43 caracteres."_s);
        return;
    }
    QByteArray protectedCode = VaultMobile::protect(code);
    VaultSecret::wipe(code);
    VaultSecret::wipe(typed);
    // Returns before the first write, so a failed protection leaves the earlier pairing intact.
    if (protectedCode.isEmpty()) {
        message(VaultMobile::protectionRefused());
        return;
    }
    // A new server or code unlinks: the next link starts without a base.
    store.setValue(VaultSettings::SyncServer, address);
    // The client names its base file after a hash of server and code, so a different pair does not
    // pick up the old base.
    store.setValue(VaultSettings::SyncToken, protectedCode);
    store.remove(VaultSettings::SyncVaultId);
    store.sync();
}

void VaultEditor::linkVault()
{
    if (!isUnlocked()) {
        promptUnlock();
        if (!isUnlocked())
            return;
    }
    QString error;
    if (!seal(error)) {
        message(error);
        return;
    }
    // Also false when a stored code cannot be unprotected; the user is then sent to configure it
    // again.
    if (!hasCode()) {
        message(u"Configura primero el servidor y el código de vinculación."_s);
        return;
    }
    QMessageBox question(QMessageBox::Question, u"Vincular móvil"_s,
                         u"¿Sincronizar esta zafrela cifrada con tus dispositivos vinculados? Conserva una copia de "
                         u"seguridad de tu archivo .kovault."_s,
                         QMessageBox::Yes | QMessageBox::No, this);
    if (question.exec() != QMessageBox::Yes)
        return;
    const QString id = vaultIdentifier();
    {
        // The id has to be stored before sync() below, which returns at once if the stored id
        // differs from the client's.
        VaultSettings::Store store;
        store.setValue(VaultSettings::SyncVaultId, id);
        store.sync();
    }
    touch();
    // The client received its id when the tab was built; the vault's current one replaces it here,
    // as it is compared with the stored id and names the base file.
    mobileClient->vaultId = id;
    // Saves waiting for the 20-second timer; does nothing if a cycle is already running.
    mobileClient->sync();
}

void VaultEditor::copyMobileCode()
{
    // The code comes from the settings and could be read while locked, so this check is what
    // prevents copying it then.
    if (!isUnlocked()) {
        message(u"Desbloquea primero la zafrela."_s);
        return;
    }
    QString code = VaultMobile::token();
    if (code.isEmpty()) {
        message(u"No hay código de vinculación configurado."_s);
        return;
    }
    copyToClipboard(code);
    code = QString(); // the clipboard copy is now the only holder, wiped with it
    QMessageBox box(QMessageBox::Information, u"Vincular Android"_s,
                    u"En Zafrela Android pulsa Vincular con el ordenador, indica el servidor y pega el código. Usa "
                    u"la misma contraseña maestra. El código se retirará del portapapeles en %1 segundos."_s.arg(
                        VaultSettings::clipboardWipeSeconds()),
                    QMessageBox::Ok, this);
    box.exec();
}

void VaultEditor::unlinkVault()
{
    VaultSettings::Store store;
    // Only one vault id is stored. If vault A is linked and B is open, A's link stays. Server and
    // code remain, so linking again needs no new configuration.
    if (store.value(VaultSettings::SyncVaultId).toString() == vaultIdentifier())
        store.remove(VaultSettings::SyncVaultId);
}
