#pragma once

#include "app/editor.h"
#include "desktop/vaultapps.h"
#include "desktop/vaulthello.h"
#include "vault/vaultkeeper.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;

class VaultSession;

namespace VaultMobile {
class Client;
}

// The vault's widgets and commands. The open vault itself (envelope, vault
// id, master password, records, lock generation) lives in the keeper this
// editor owns, so the editor stays its only holder.
class VaultEditor : public Editor
{
public:
    VaultEditor();
    ~VaultEditor() override;

    QJsonObject content() override;
    bool restore(const QJsonObject &container, QString &error) override;
    QString statistics() const override;
    void pdf(const QString &path, QString &error) override;

    void promptUnlock();
    bool unlock(const QString &password, QString &error);
    bool seal(QString &error);
    void lock();
    void message(const QString &text);

    void refresh();
    void editEntry(bool edit);
    void updateOtp();
    void importDialog();
    bool importEntries(const QJsonArray &records, QString &error);

    // Quick unlock and application fill (vaulteditor_desktop.cpp).
    bool enableHello(QString &error);
    bool unlockHello(QString &error);
    void forgetHello();
    void applicationFill();

    bool isUnlocked() const { return vaultKeeper.isUnlocked(); }
    const QJsonArray &records() const { return vaultKeeper.records(); }
    QString vaultIdentifier() const { return vaultKeeper.vaultIdentifier(); }
    qint64 lockGeneration() const { return vaultKeeper.lockGeneration(); }
    VaultKeeper &keeper() { return vaultKeeper; }
    VaultMobile::Client *mobile() const { return mobileClient; }
    VaultSession *session() const { return vaultSession; }

    std::function<bool(QString &)> persist;
    std::function<bool()> chooseLocation;
    // The time one-time codes are made for, in seconds since the epoch.
    std::function<qint64()> clock = [] { return QDateTime::currentSecsSinceEpoch(); };
    // How the quick-unlock and application-fill helpers run: the shipped
    // ones by default, stand-ins in tests.
    VaultHello::Limits helloLimits;
    VaultApps::Limits appsLimits;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void changeMasterPassword();
    void filter(const QString &text);
    void copyPassword();
    void deleteEntry();
    void copyTotp();
    // Every copy of a secret (password, one-time code, pairing code): marked
    // as a secret for clipboard managers and wiped after 20 seconds.
    void copyToClipboard(const QString &text);
    void wipeClipboard();
    void closeDialogs();
    bool sealChange(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error);
    bool runEngine(const QJsonObject &request, QJsonObject &reply, QString &error);
    int selectedRow() const;

    // Phone sync (vaulteditor_mobile.cpp): the "Móvil y Cloudflare" tab,
    // the sync client and its callbacks, taking over synced containers.
    void buildMobile();
    bool acceptContainer(const QJsonObject &container, QString &error);
    void configureSync();
    void linkVault();
    void copyMobileCode();
    void unlinkVault();
    void forgetSynced();

    // The desktop (vaulteditor_desktop.cpp): the session watcher, the quick
    // unlock commands, the "Aplicaciones" tab with start at login.
    void buildHello(QHBoxLayout *authentication);
    void buildDesktop();
    void toggleStartup(bool on);
    void activateApplications();
    int confirmApplication(const QString &title, const QString &path, const QStringList &labels);

    VaultKeeper vaultKeeper;
    QString clipboardCopy;
    QListWidget *credentialList = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *codeLabel = nullptr;
    QLineEdit *searchField = nullptr;
    QTimer *idleTimer = nullptr;
    QTimer *clipboardTimer = nullptr;
    QTimer *codeTimer = nullptr;
    VaultMobile::Client *mobileClient = nullptr;
    VaultSession *vaultSession = nullptr;
    QCheckBox *startupBox = nullptr;
    bool interactionBusy = false;
    bool passkeyPending = false;
    // Per row, made by refresh and emptied with the list at lock: the search
    // text (title, user name, url) and whether the search hides the row.
    QStringList haystacks;
    QList<bool> hiddenRows;
};
