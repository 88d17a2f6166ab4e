#pragma once

// The user-facing texts that name the operating system's own feature (start
// with the session, the system's quick unlock). One table per platform;
// every other text is the same everywhere.
namespace VaultTexts {

struct Table
{
    // Start at login (check box "vaultStartup" and its failure message).
    const char *startupCheckBox;
    const char *startupFailed;
    // Quick unlock: the three commands of the "Autenticación" tab.
    const char *helloEnable;
    const char *helloUnlock;
    const char *helloDisable;
    // Title of the information box after enabling.
    const char *helloTitle;
    // Messages that name the feature.
    const char *helloStartFailed;
    const char *helloTimedOut;
    const char *helloUnavailable;
    const char *helloNotEnabled;
    const char *helloInvalid;
};

// This platform's table (UTF-8).
const Table &texts();

} // namespace VaultTexts
