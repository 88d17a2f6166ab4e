#pragma once

#include <QString>

#include <string>

// Start at login: the program starts hidden in the notification area
// ("--vault-background") when the user's session begins.
namespace VaultStartup {

// The command the session runs for this copy of the program.
QString expectedCommand();

// Start at login is in force for this copy of the program.
bool enabled();

// Turns start at login on or off and records "StartupDisabled". False with
// the message when it could not be changed; the caller then shows the state
// enabled() reports.
bool setEnabled(bool on, QString &error);

// The operating-system side, in standard C++ (UTF-8 text).
namespace Platform {
// The program's own path.
std::string programPath();
// The start-at-login command in force, or empty when there is none.
std::string command();
bool write(const std::string &command);
bool remove();
} // namespace Platform

} // namespace VaultStartup
