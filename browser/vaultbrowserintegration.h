#pragma once

#include "vault/vaulthost.h"
#include "vault/vaultintegration.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QLabel;

// The browser channel's side of the editor: the "Navegador" tab, the channel
// server, the dispatch of its requests and their fill, save and passkey
// handlers with their dialogs, the requests still pending and the index of
// the records by origin.
class VaultBrowserIntegration : public VaultBrowserPort
{
public:
    explicit VaultBrowserIntegration(VaultHost &host);
    ~VaultBrowserIntegration() override;

    void addCommands() override;

    // Opens the channel after an unlock when the editor is managed.
    void unlocked() override;
    // A managed editor listens while it holds a vault, locked too, so that a
    // browser hears "locked" from the program rather than nothing.
    void adopted() override;
    void recordsChanged() override;
    // No connection outlives the unlocked state, and nothing learnt from the
    // records stays; the channel goes on listening, to answer that the
    // vault is locked.
    void locking() override;

    QJsonObject interaction(const QJsonObject &request) override;
    QJsonObject fill(const QString &origin, const QString &requestId) override;
    QJsonObject save(const QJsonObject &request) override;
    QJsonObject passkey(const QJsonObject &request) override;
    VaultBrowser::Server *channel() const override { return server; }

    // Where one browser looks for the native-messaging host's manifest and
    // for a system-wide copy of the extension.
    struct BrowserPlaces
    {
        QString name;
        // Firefox's manifest form (allowed_extensions) rather than Chromium's.
        bool firefox = false;
        // Any of them present: the browser is installed.
        QStringList programs;
        QString userFolder;
        QString systemFolder;
        // The webext package's folder; empty where files cannot tell.
        QString extensionFolder;
        // Where the user loads or checks the extension.
        QString extensionsPage;
    };
    // The browsers of this platform and this program's host; tests make
    // their own over a temporary folder.
    struct Places
    {
        QList<BrowserPlaces> browsers;
        // The launcher a manifest must name, and the interpreter its first
        // line must start.
        QString host;
        QString interpreter;
        // Run from a build folder, whose host is registered per user.
        bool buildFolder = false;

        static Places current();
    };
    enum class Host { None, User, System, Broken, Other, Invalid };
    struct BrowserStatus
    {
        QString name;
        bool found = false;
        Host host = Host::None;
        // The manifest that decides (the user's before the system's).
        QString manifest;
        // The host that manifest names.
        QString hostPath;
        bool extensionKnown = false;
        bool extension = false;
        QString hostText;
        QString extensionText;
    };

    static const QString HostName;
    // The manifest bytes the engine's browser_manifests.py writes.
    static QByteArray hostManifest(bool firefox, const QString &hostPath);
    static QList<BrowserStatus> browserStatus(const Places &places);
    // Writes, or removes, the user-level manifests of every browser; the
    // system ones are never touched. A failure leaves the files as they were.
    static bool registerUser(const Places &places, QString &error);
    static bool unregisterUser(const Places &places, QString &error);
    static bool hasUserManifests(const Places &places);

private:
    void showBrowsers();

    // A refused request's reply, with the DOMException a site learns when it
    // is not NotAllowedError, and the refusal after a lock or a cancel.
    static QJsonObject failure(const QString &error, const QString &errorName = {});
    // A refusal because the vault is locked, marked so that the browser can
    // offer to unlock.
    static QJsonObject lockedFailure(const QString &error);
    static const QString Stopped;

    QJsonObject unlockPrompt();
    void bringUnlockPrompt();

    QJsonObject passkeyExchange(const QString &requestId, const QString &origin, bool creating,
                                const QJsonObject &options);
    QJsonObject sealPasskey(const QJsonObject &entry, const QString &requestId, const VaultKeeper::Ticket &ticket,
                            const QByteArray &replacedHandle);
    bool openChannel();
    QLabel *requesterLine(QDialog &dialog) const;
    bool runRequestDialog(QDialog &dialog, const QString &requestId, const QString &origin, bool stopsIdle,
                          const VaultKeeper::Ticket &ticket);
    void cancelRequest(const QString &requestId, const QString &origin);
    void endRequest(const QString &requestId);
    VaultKeeper::Change sealRequestChange(const std::function<bool(QJsonArray &, QString &)> &edit,
                                          const QString &requestId, QString &error);
    void indexOrigins();
    const QList<qsizetype> &candidates(const QString &origin);
    void forgetOrigins();

    VaultBrowser::Server *server = nullptr;
    // "Desconectar navegador" holds until the next unlock or "Conectar
    // navegador": a lock or another container does not reopen the channel.
    bool disconnected = false;
    QHash<QString, QPointer<QDialog>> pendingDialogs;
    QHash<QString, QString> pendingOrigins;
    QSet<QString> cancelledRequests;
    // Records by the origins their addresses normalise to, for the records
    // it was made from; forgotten at lock and at every rebuild.
    QJsonArray originRecords;
    QHash<QString, QList<qsizetype>> originIndex;
};
