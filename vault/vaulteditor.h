#pragma once

#include "desktop/vaultapps.h"
#include "desktop/vaulthello.h"
#include "vault/editor.h"
#include "vault/vaultkeeper.h"
#include "vault/vaultrows.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QHBoxLayout;
class QDialog;
class QLabel;
class QLineEdit;
class QKeyEvent;
class QListView;
class QPoint;
class QPushButton;
class QTimer;

class VaultSession;

namespace VaultBrowser {
class Server;
}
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

    // Marks the form's line edits whose copies are wiped like the
    // password's; its value is what the status bar says after a copy.
    static constexpr char SecretField[] = "vaultSecret";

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
    void exportDialog();

    // Quick unlock and application fill (vaulteditor_desktop.cpp).
    bool enableHello(QString &error);
    bool unlockHello(QString &error);
    void forgetHello();
    void applicationFill();
    // The browser channel: opened after an unlock of a managed editor, the
    // dispatch of its requests and their handlers.
    void resumeIntegration();
    QJsonObject browserInteraction(const QJsonObject &request);
    QJsonObject browserFill(const QString &origin, const QString &requestId);
    QJsonObject browserSave(const QJsonObject &request);
    QJsonObject browserPasskey(const QJsonObject &request);
    // Null until the channel was first opened.
    VaultBrowser::Server *browserChannel() const { return server; }

    bool isUnlocked() const { return vaultKeeper.isUnlocked(); }
    const QJsonArray &records() const { return vaultKeeper.records(); }
    QString vaultIdentifier() const { return vaultKeeper.vaultIdentifier(); }
    qint64 lockGeneration() const { return vaultKeeper.lockGeneration(); }
    VaultKeeper &keeper() { return vaultKeeper; }
    VaultMobile::Client *mobile() const { return mobileClient; }
    VaultSession *session() const { return vaultSession; }

    std::function<bool(QString &)> persist;
    std::function<bool()> chooseLocation;
    // Tells the window's status bar what just happened (unlocked, locked, copied).
    std::function<void(const QString &)> report;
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
    void rebuild(qsizetype current);
    void showFilterResult();
    void copyPassword();
    void copyUsername();
    void copyMember(QLatin1StringView key, const QString &done);
    void reportCopy(const QString &done);
    void tell(const QString &text);
    bool handleKey(QObject *watched, QKeyEvent *event);
    bool ownsDialog(const QWidget *dialog) const;
    void deleteEntry();
    void copyTotp();
    // Every copy of a secret (password, one-time code, pairing code): marked
    // as a secret for clipboard managers and wiped after 20 seconds.
    void copyToClipboard(const QString &text);
    // Copy and cut in the form's secret fields (keys and menu) go through
    // copyToClipboard; a masked field copies nothing.
    void copySelection(QLineEdit *line, bool cut);
    void secretMenu(QLineEdit *line, const QPoint &position);
    void wipeClipboard();
    void closeDialogs();
    // Seals a change; on success the list is rebuilt with `current` (when
    // still shown) as its current row.
    bool sealChange(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error, qsizetype current = -1);
    bool runEngine(const QJsonObject &request, QJsonObject &reply, QString &error);
    // The record of the current row, -1 when there is none.
    int selectedRow() const;
    void selectRecord(int record);

    void addBrowserTab();
    bool openBrowserChannel();
    void closeBrowser();
    QLabel *requesterLine(QDialog &dialog) const;
    bool runRequestDialog(QDialog &dialog, const QString &requestId, const QString &origin, bool stopsIdle,
                          const VaultKeeper::Ticket &ticket);
    void cancelRequest(const QString &requestId, const QString &origin);
    void endRequest(const QString &requestId);
    VaultKeeper::Change sealRequestChange(const std::function<bool(QJsonArray &, QString &)> &edit,
                                          const QString &requestId, QString &error);
    void indexOrigins();
    const QList<qsizetype> &browserCandidates(const QString &origin);
    void forgetOrigins();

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
    QListView *credentialList = nullptr;
    VaultRows *credentialRows = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *codeLabel = nullptr;
    QLineEdit *searchField = nullptr;
    QLabel *noResults = nullptr;
    QPushButton *unlockButton = nullptr;
    QPushButton *exportCommand = nullptr;
    QTimer *idleTimer = nullptr;
    QTimer *clipboardTimer = nullptr;
    QTimer *codeTimer = nullptr;
    VaultMobile::Client *mobileClient = nullptr;
    VaultSession *vaultSession = nullptr;
    QCheckBox *startupBox = nullptr;
    // The rows of a change's records, made while its seal waits on the
    // engine, so that the rebuild after it only shows them. Used only
    // while the records are still exactly these.
    void dropPreparedRows();
    VaultRows::Prepared preparedRows;
    QTimer *rowsTimer = nullptr;

    VaultBrowser::Server *server = nullptr;
    bool interactionBusy = false;
    bool passkeyPending = false;
    QHash<QString, QPointer<QDialog>> pendingDialogs;
    QHash<QString, QString> pendingOrigins;
    QSet<QString> cancelledRequests;
    // Records by the origins their addresses normalise to, for the records
    // it was made from; forgotten at lock.
    QJsonArray originRecords;
    QHash<QString, QList<qsizetype>> originIndex;
};
