#pragma once

#include "vault/vaulthost.h"
#include "vault/vaultintegration.h"

#include <QJsonObject>
#include <QString>

class QLabel;

// Phone sync's side of the editor: the "Móvil y Cloudflare" tab, the sync
// client with its callbacks, and taking over the containers it brings.
class VaultSyncIntegration : public VaultSyncPort
{
public:
    explicit VaultSyncIntegration(VaultHost &host);
    ~VaultSyncIntegration() override;

    void addCommands() override;

    // The client follows the vault id of a container taken over.
    void adopted() override;
    // Nothing the client remembered of the records outlives the lock.
    void locking() override;

    bool acceptContainer(const QJsonObject &container, QString &error) override;
    VaultMobile::Client *client() const override { return mobileClient; }
    QWidget *statusLine() const override;

private:
    void configureSync();
    void linkVault();
    void copyMobileCode();
    void unlinkVault();
    void checkConnection(const QString &address, const QString &code, const QString &authority);
    // The sync's own line: the editor's other messages never overwrite it.
    void showSyncStatus(const QString &text);

    VaultMobile::Client *mobileClient = nullptr;
    QLabel *syncLine = nullptr;
};
