#pragma once

#include <string>

// The operating-system side of start at login, in standard C++ (UTF-8
// text; one source file per platform).
namespace VaultStartup::Platform {

// The program's own path.
std::string programPath();
// The command that starts the program at program hidden in the
// notification area, quoted as the session's start-up entries need.
std::string startCommand(const std::string &program);
// The start-at-login command in force, or empty when there is none.
std::string command();
bool write(const std::string &command);
bool remove();

} // namespace VaultStartup::Platform
