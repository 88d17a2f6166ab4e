#include "sync/vaultsyncintegration.h"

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

// The client with its callbacks.
VaultSyncIntegration::VaultSyncIntegration(VaultHost &host)
    : VaultSyncPort(host)
{
    VaultKeeper &keeper = host.keeper();
    mobileClient = new VaultMobile::Client(host.dialogParent(), keeper.vaultIdentifier(), QJsonObject());
    mobileClient->currentContainer = [&keeper] { return keeper.content(); };
    mobileClient->masterPassword = [&keeper] { return keeper.passwordCopy(); };
    mobileClient->acceptContainer
        = [this](const QJsonObject &container, QString &error) { return acceptContainer(container, error); };
    mobileClient->reportStatus = [this](const QString &text) { this->host.setStatusText(text); };
    mobileClient->dialogOpen = [] { return QApplication::activeModalWidget() != nullptr; };
    mobileClient->knownEntries = [&keeper](const QJsonObject &envelope, QJsonArray &entries) {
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
    delete std::exchange(mobileClient, nullptr);
}

void VaultSyncIntegration::adopted()
{
    mobileClient->vaultId = host.keeper().vaultIdentifier();
}

void VaultSyncIntegration::locking()
{
    mobileClient->forget();
}

bool VaultSyncIntegration::acceptContainer(const QJsonObject &container, QString &error)
{
    const QJsonObject held = host.keeper().sealedEnvelope();
    const auto known = [this](const QJsonObject &envelope, const QString &password, QJsonArray &entries) {
        return mobileClient && mobileClient->known(envelope, password, entries);
    };
    if (!host.keeper().accept(container, error, known)) {
        if (error == UnlockToValidate)
            host.setStatusText(error);
        return false;
    }
    if (host.keeper().sealedEnvelope() != held) {
        host.refresh();
        host.touch();
    }
    return true;
}

void VaultSyncIntegration::configureSync()
{
    VaultSettings::Store store;
    QDialog dialog(host.dialogParent());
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
    if (!VaultMobile::validServer(server->text(), &address) || !VaultMobile::validCode(code)) {
        VaultSecret::wipe(code);
        VaultSecret::wipe(typed);
        host.message(u"Indica un servidor HTTPS y un código de 43 caracteres."_s);
        return;
    }
    QByteArray protectedCode = VaultMobile::protect(code);
    VaultSecret::wipe(code);
    VaultSecret::wipe(typed);
    if (protectedCode.isEmpty()) {
        host.message(VaultMobile::protectionRefused());
        return;
    }
    // A new server or code unlinks: the next link starts without a base.
    store.setValue(VaultSettings::SyncServer, address);
    store.setValue(VaultSettings::SyncToken, protectedCode);
    store.remove(VaultSettings::SyncVaultId);
    store.sync();
}

void VaultSyncIntegration::linkVault()
{
    if (!host.keeper().isUnlocked()) {
        host.promptUnlock();
        if (!host.keeper().isUnlocked())
            return;
    }
    QString error;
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
    host.copyToClipboard(code);
    code = QString(); // the clipboard copy is now the only holder, wiped with it
    QMessageBox box(QMessageBox::Information, u"Vincular Android"_s,
                    u"En Zafrela Android pulsa Vincular con el ordenador, indica el servidor y pega el código. Usa "
                    u"la misma contraseña maestra. El código se retirará del portapapeles en %1 segundos."_s.arg(
                        VaultSettings::clipboardWipeSeconds()),
                    QMessageBox::Ok, host.dialogParent());
    box.exec();
}

void VaultSyncIntegration::unlinkVault()
{
    VaultSettings::Store store;
    if (store.value(VaultSettings::SyncVaultId).toString() == host.keeper().vaultIdentifier())
        store.remove(VaultSettings::SyncVaultId);
}
