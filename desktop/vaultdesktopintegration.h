#pragma once

#include "desktop/vaultapps.h"
#include "desktop/vaulthello.h"
#include "vault/vaulthost.h"
#include "vault/vaultintegration.h"

#include <QString>
#include <QStringList>

class QCheckBox;
class VaultSession;

// The desktop's side of the editor: the session watcher (a session lock
// locks the vault, the hot key fills an application), the quick-unlock
// commands, and the "Aplicaciones" tab with start at login.
class VaultDesktopIntegration : public VaultDesktopPort
{
public:
    explicit VaultDesktopIntegration(VaultHost &host);
    ~VaultDesktopIntegration() override;

    void addCommands() override;

    // Locking always turns application fill off.
    void locking() override;

    bool enableHello(QString &error) override;
    bool unlockHello(QString &error) override;
    void forgetHello() override;
    void applicationFill() override;
    VaultSession *session() const override { return vaultSession; }
    VaultHello::Limits &helloLimits() override { return hello; }
    VaultApps::Limits &appsLimits() override { return apps; }

private:
    // What the quick-unlock helpers need of the vault.
    VaultHello::Vault helloVault();
    void toggleStartup(bool on);
    void activateApplications();
    int confirmApplication(const QString &title, const QString &path, const QStringList &labels);

    VaultSession *vaultSession = nullptr;
    QCheckBox *startupBox = nullptr;
    VaultHello::Limits hello;
    VaultApps::Limits apps;
};
