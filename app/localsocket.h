#pragma once

#include <QString>

#include <string>

class QLocalServer;

// Where the program's local servers (single instance, browser channel) live.
// The operating-system part speaks standard C++ only; the Qt helpers wrap it.
namespace VaultLocalSocket {

namespace Platform {

// The address for a server name. On Linux: a socket file in the per-user
// runtime directory. Empty, with the reason in error, when no private place
// exists.
std::string address(const std::string &name, std::string &error);

// Removes the socket at address when it is this user's socket and nothing
// answers on it any more. True when it was removed.
bool removeStale(const std::string &address);

// True when a server accepts connections at address.
bool answers(const std::string &address);

} // namespace Platform

// The address to connect to or listen on; empty when there is none.
QString address(const QString &name);

// Listens on name with the server's own options. A socket left behind by a
// crashed run is removed first when nothing answers on it; a live server of
// that name is never replaced.
bool listen(QLocalServer &server, const QString &name);

} // namespace VaultLocalSocket
