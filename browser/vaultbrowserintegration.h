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

private:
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
