#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>
#include <vector>

class VaultHost;
class VaultSession;
class QWidget;
namespace VaultApps {
struct Limits;
}
namespace VaultBrowser {
class Server;
}
namespace VaultHello {
struct Limits;
}
namespace VaultMobile {
class Client;
}

// A piece of the program that plugs into the vault editor through its host.
// The editor tells every piece of these moments; each piece does its own
// part and nothing else.
class VaultIntegration
{
public:
    explicit VaultIntegration(VaultHost &host)
        : host(host)
    {
    }
    virtual ~VaultIntegration() = default;
    VaultIntegration(const VaultIntegration &) = delete;
    VaultIntegration &operator=(const VaultIntegration &) = delete;

    // Adds its ribbon tabs and commands; the editor calls it at the piece's
    // place in the ribbon, between its own tabs.
    virtual void addCommands() = 0;

    // The vault was opened: unlocked, or created with its first password.
    virtual void unlocked() { }
    // Another container was taken over; the vault is locked.
    virtual void adopted() { }
    // The list was rebuilt from the records, which may have changed.
    virtual void recordsChanged() { }
    // The keeper has just locked; the editor's dialogs close after every
    // piece has done its step.
    virtual void locking() { }

    // A status line of its own, shown under the editor's; made by the piece.
    virtual QWidget *statusLine() const { return nullptr; }

protected:
    VaultHost &host;
};

// The browser channel's entry points, which the editor's own names reach.
class VaultBrowserPort : public VaultIntegration
{
public:
    using VaultIntegration::VaultIntegration;
    virtual QJsonObject interaction(const QJsonObject &request) = 0;
    virtual QJsonObject fill(const QString &origin, const QString &requestId) = 0;
    virtual QJsonObject save(const QJsonObject &request) = 0;
    virtual QJsonObject passkey(const QJsonObject &request) = 0;
    // Null until the channel was first opened.
    virtual VaultBrowser::Server *channel() const = 0;
};

// Quick unlock and application fill.
class VaultDesktopPort : public VaultIntegration
{
public:
    using VaultIntegration::VaultIntegration;
    virtual bool enableHello(QString &error) = 0;
    virtual bool unlockHello(QString &error) = 0;
    virtual void forgetHello() = 0;
    virtual void applicationFill() = 0;
    virtual VaultSession *session() const = 0;
    // How the helpers run: the shipped ones by default, stand-ins in tests.
    virtual VaultHello::Limits &helloLimits() = 0;
    virtual VaultApps::Limits &appsLimits() = 0;
};

// Phone sync.
class VaultSyncPort : public VaultIntegration
{
public:
    using VaultIntegration::VaultIntegration;
    virtual bool acceptContainer(const QJsonObject &container, QString &error) = 0;
    virtual VaultMobile::Client *client() const = 0;
};

// The pieces an editor holds; a piece this build leaves out is null.
struct VaultIntegrations
{
    // Made in the order of their ribbon tabs. The build writes this function
    // from the integration folders it includes.
    static VaultIntegrations make(VaultHost &host);

    template<class Piece> Piece *add(std::unique_ptr<Piece> piece)
    {
        Piece *made = piece.get();
        all.push_back(std::move(piece));
        return made;
    }

    std::vector<std::unique_ptr<VaultIntegration>> all;
    VaultBrowserPort *browser = nullptr;
    VaultDesktopPort *desktop = nullptr;
    VaultSyncPort *sync = nullptr;
};
