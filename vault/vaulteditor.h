#pragma once

#include "vault/editor.h"
#include "vault/vaulthost.h"
#include "vault/vaultintegration.h"
#include "vault/vaultkeeper.h"
#include "vault/vaultrows.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QDialog;
class QLabel;
class QLineEdit;
class QKeyEvent;
class QListView;
class QPoint;
class QPushButton;
class QTimer;

// The vault's widgets and commands. The open vault itself (envelope, vault
// id, master password, records, lock generation) lives in the keeper this
// editor owns, so the editor stays its only holder. The browser channel,
// the desktop and phone sync are pieces of their own that plug in through
// the host; the entry points below reach them.
class VaultEditor : public Editor, public VaultHost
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

    void promptUnlock() override;
    bool unlock(const QString &password, QString &error) override;
    bool seal(QString &error);
    void lock() override;
    void message(const QString &text) override;

    void refresh() override;
    // The idle lock and the clipboard wipe as the preferences say, and
    // every text that names them.
    void applyPreferences();
    // "Vista compacta": the banner folds away, each row is one line.
    void setCompact(bool on);
    void editEntry(bool edit);
    void updateOtp();
    void importDialog();
    bool importEntries(const QJsonArray &records, QString &error);
    void exportDialog();

    // Quick unlock and application fill (desktop/).
    bool enableHello(QString &error);
    bool unlockHello(QString &error);
    void forgetHello();
    void applicationFill();
    // The browser channel (browser/): opened after an unlock of a managed
    // editor, the dispatch of its requests and their handlers.
    void resumeIntegration();
    QJsonObject browserInteraction(const QJsonObject &request);
    QJsonObject browserFill(const QString &origin, const QString &requestId);
    QJsonObject browserSave(const QJsonObject &request);
    QJsonObject browserPasskey(const QJsonObject &request);
    // Phone sync (sync/): takes over a container the client brought.
    bool acceptContainer(const QJsonObject &container, QString &error);

    // The commands on the current row, with their shortcuts: the rows'
    // context menu and the window's "Credencial" menu show them.
    const QList<QAction *> &credentialActions() const { return rowActions; }

    // "Deshacer" for the window's status bar: shown for a while after a
    // delete; the editor deletes it with itself.
    QPushButton *undoCommand() const;

    bool isUnlocked() const { return vaultKeeper.isUnlocked(); }
    const QJsonArray &records() const { return vaultKeeper.records(); }
    QString vaultIdentifier() const { return vaultKeeper.vaultIdentifier(); }
    qint64 lockGeneration() const { return vaultKeeper.lockGeneration(); }
    VaultKeeper &keeper() override { return vaultKeeper; }
    // The pieces' objects; null when the channel was not opened yet or the
    // build leaves the piece out.
    VaultBrowser::Server *browserChannel() const { return pieces.browser ? pieces.browser->channel() : nullptr; }
    VaultMobile::Client *mobile() const { return pieces.sync ? pieces.sync->client() : nullptr; }
    VaultSession *session() const { return pieces.desktop ? pieces.desktop->session() : nullptr; }
    // How the quick-unlock and application-fill helpers run: the shipped
    // ones by default, stand-ins in tests. Only in a build with desktop/.
    VaultHello::Limits &helloLimits() { return pieces.desktop->helloLimits(); }
    VaultApps::Limits &appsLimits() { return pieces.desktop->appsLimits(); }

    // The rest of the host, which only the pieces use.
    QWidget *dialogParent() override { return this; }
    bool isManaged() const override;
    bool requireUnlocked() override;
    QString statusText() const override;
    void setStatusText(const QString &text) override;
    void showRecord(const QString &id) override;
    void touch() override { Editor::touch(); }
    void pauseIdle() override;
    void resumeIdle() override;
    // Every copy of a secret (password, one-time code, pairing code): marked
    // as a secret for clipboard managers and wiped after the chosen time.
    void copyToClipboard(const QString &text) override;
    QHBoxLayout *tab(const QString &title) override;
    QPushButton *tool(QHBoxLayout *tabLayout, const QString &label, std::function<void()> action) override
    {
        return Editor::tool(tabLayout, label, std::move(action));
    }
    Editor::Busy busy() override { return Editor::Busy(this); }

    std::function<bool(QString &)> persist;
    std::function<bool()> chooseLocation;
    // Tells the window's status bar what just happened (unlocked, locked, copied).
    std::function<void(const QString &)> report;
    // The time one-time codes are made for, in seconds since the epoch.
    std::function<qint64()> clock = [] { return QDateTime::currentSecsSinceEpoch(); };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void changeMasterPassword();
    // The form's members onto the record (a new one when not `edit`), sealed.
    void storeEntry(bool edit, qsizetype row, const QJsonObject &original, const QJsonObject &typed);
    // False when the dialog was cancelled.
    bool askPassword(const QString &title, const QString &label, VaultSecret::Text &typed);
    // A new password: at least 12 characters, typed again the same. False
    // with the reason shown, or silently when a dialog was cancelled or
    // `stillValid` (asked after each dialog) no longer holds.
    bool confirmNewPassword(const QString &title, const QString &repeatLabel, const VaultSecret::Text &password,
                            const std::function<bool()> &stillValid);
    bool askNewPassword(const QString &title, const QString &label, const QString &repeatLabel,
                        VaultSecret::Text &password, const std::function<bool()> &stillValid);
    void filter(const QString &text);
    // The records the search text and the chosen folder both let through.
    QList<int> visibleFor(const QString &text) const;
    void fillFolders();
    // Every folder a record is in, once each, unsorted.
    QStringList folderNames() const;
    void showFolder();
    void rebuild(qsizetype current);
    void showFilterResult();
    // Enables each command (ribbon and panel) only when it can act.
    void updateCommands();
    void copyPassword();
    void copyUsername();
    void copyMember(QLatin1StringView key, const QString &done);
    void copyAddress();
    void openAddress();
    void buildRowActions();
    void rowMenu(const QPoint &global);
    void reportCopy(const QString &done);
    void tell(const QString &text);
    static QString openText();
    bool handleKey(QObject *watched, QKeyEvent *event);
    bool ownsDialog(const QWidget *dialog) const;
    void deleteEntry();
    void undoDelete();
    void forgetDeleted();
    void copyTotp();
    // Copy and cut in the form's secret fields (keys and menu) go through
    // copyToClipboard; a masked field copies nothing.
    void copySelection(QLineEdit *line, bool cut);
    void secretMenu(QLineEdit *line, const QPoint &position);
    // True when it took our copy off the clipboard.
    bool wipeClipboard();
    void countDown();
    void closeDialogs();
    // Seals a change; on success the list is rebuilt with `current` (when
    // still shown) as its current row.
    bool sealChange(const std::function<bool(QJsonArray &, QString &)> &edit, QString &error, qsizetype current = -1);
    bool runEngine(const QJsonObject &request, QJsonObject &reply, QString &error);
    // The record of the current row, -1 when there is none.
    int selectedRow() const;
    void selectRecord(int record);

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
    QList<QAction *> rowActions;
    // The last deleted record and its place, while it may come back.
    QJsonObject deletedRecord;
    qsizetype deletedIndex = -1;
    QTimer *undoTimer = nullptr;
    QPointer<QPushButton> undoButton;
    // The status bar's countdown of the pending wipe, and how long it says
    // the wipe happened.
    QTimer *countdownTimer = nullptr;
    QTimer *noticeTimer = nullptr;
    QString copyDone;
    QString lastTold;
    QLabel *wipeNotice = nullptr;
    QComboBox *folderFilter = nullptr;
    QLabel *folderLabel = nullptr;
    QTimer *codeTimer = nullptr;
    // The rows of a change's records, made while its seal waits on the
    // engine, so that the rebuild after it only shows them. Used only
    // while the records are still exactly these.
    void dropPreparedRows();
    VaultRows::Prepared preparedRows;
    QTimer *rowsTimer = nullptr;

    VaultIntegrations pieces;
};
