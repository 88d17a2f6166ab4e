#pragma once

#include "desktop/vaultstartup_platform.h"

#include <QString>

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

} // namespace VaultStartup
