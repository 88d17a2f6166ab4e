#pragma once

#include "platform/localsocket_platform.h"

#include <QString>

class QLocalServer;

// Where the program's local servers (single instance, browser channel) live.
// The Qt helpers wrap the operating-system part (localsocket_platform.h).
namespace VaultLocalSocket {

// Held while a process checks for a server of that name and listens on
// it, so that two starts at once cannot both become the server.
class NameLock
{
public:
    explicit NameLock(const QString &name, int timeoutMs = 5000);
    ~NameLock();
    NameLock(const NameLock &) = delete;
    NameLock &operator=(const NameLock &) = delete;

    bool held() const { return handle >= 0; }

private:
    int handle = -1;
};

// The address to connect to or listen on; empty when there is none.
QString address(const QString &name);

// Listens on name with the server's own options. A socket left behind by a
// crashed run is removed first when nothing answers on it; a live server of
// that name is never replaced.
bool listen(QLocalServer &server, const QString &name);

} // namespace VaultLocalSocket
