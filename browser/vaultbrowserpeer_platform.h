#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The operating-system part of the browser peer check, in standard C++ types
// only (UTF-8 text; one source file per platform).
namespace VaultBrowserPeer::Platform {

struct Process
{
    std::uint32_t processId = 0;
    std::uint32_t parentProcessId = 0;
    std::string imagePath;
    std::uint64_t creationTime = 0;
    std::uint64_t threadTime = 0;
};

// All zero when the process cannot be read.
Process inspect(unsigned long pid);
// The process id of the client at the other end of socket (a named pipe's
// handle on Windows); false when it cannot be read or the client runs as
// another user.
bool client(long long socket, unsigned long &pid);
// Whether file paths differ by letter case on this platform.
bool caseSensitivePaths();

// Where this platform's command shells and installed browsers have their
// executables, and where Vexo's would be (empty when its base folder is
// unknown); whether a file is there is for the caller to check.
std::vector<std::string> shellPaths();
std::vector<std::string> browserPaths();
std::string vexoPath();

} // namespace VaultBrowserPeer::Platform
