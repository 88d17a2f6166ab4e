#pragma once

#include "vault/vaulthost.h"
#include "vault/vaultintegration.h"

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
    void recordsChanged() override;
    // No connection outlives the unlocked state, and nothing learnt from the
    // records stays.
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
    static const QString Stopped;

    QJsonObject passkeyExchange(const QString &requestId, const QString &origin, bool creating,
                                const QJsonObject &options);
    QJsonObject sealPasskey(const QJsonObject &entry, const QString &requestId, const VaultKeeper::Ticket &ticket);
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
    QHash<QString, QPointer<QDialog>> pendingDialogs;
    QHash<QString, QString> pendingOrigins;
    QSet<QString> cancelledRequests;
    // Records by the origins their addresses normalise to, for the records
    // it was made from; forgotten at lock and at every rebuild.
    QJsonArray originRecords;
    QHash<QString, QList<qsizetype>> originIndex;
};
