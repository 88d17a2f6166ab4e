#pragma once

#include <string>

// The operating-system part of the program's local servers, in standard C++
// only (one source file per platform).
namespace VaultLocalSocket {

namespace Platform {

// The address for a server name. On Linux: a socket file in the per-user
// runtime directory; on Windows: a named pipe whose name holds the user's
// security identifier. Empty when the name is unusable or no private place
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

} // namespace VaultLocalSocket
