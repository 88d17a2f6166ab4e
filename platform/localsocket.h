#pragma once

#include <QString>

#include <string>

class QLocalServer;

// Where the program's local servers (single instance, browser channel) live.
// The operating-system part speaks standard C++ only; the Qt helpers wrap it.
namespace VaultLocalSocket {

namespace Platform {

// The address for a server name. On Linux: a socket file in the per-user
// runtime directory. Empty when the name is unusable or no private place
// exists; the caller then neither listens nor connects.
std::string address(const std::string &name);

// Removes the socket at address when it is this user's socket and nothing
// answers on it any more. True when it was removed.
bool removeStale(const std::string &address);

// True when a server accepts connections at address.
bool answers(const std::string &address);

// Takes the lock that serialises "is anyone listening, else listen" on
// address among this user's processes, waiting at most timeoutMs. The
// lock's handle, or -1.
int lockName(const std::string &address, int timeoutMs);
void unlockName(int handle);

} // namespace Platform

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
