#pragma once

#include <QLatin1StringView>
#include <QSettings>

// Every key of the program's settings, and the one way to open them.
namespace VaultSettings {

inline constexpr QLatin1StringView Organization("Brandolix");
inline constexpr QLatin1StringView Application("Zafrela");

inline constexpr QLatin1StringView MigratedFromKovra("migration/kovra");
inline constexpr QLatin1StringView LastPath("vault/lastPath");
inline constexpr QLatin1StringView DarkTheme("darkTheme");
inline constexpr QLatin1StringView CompactView("compactView");
inline constexpr QLatin1StringView IdleLockMinutes("idleLockMinutes");
inline constexpr QLatin1StringView ClipboardWipeSeconds("clipboardWipeSeconds");

// The chosen times, held to their ranges; the defaults when nothing (or
// nothing usable) was chosen.
inline constexpr int DefaultIdleLockMinutes = 5;
inline constexpr int DefaultClipboardWipeSeconds = 20;
int idleLockMinutes();
int clipboardWipeSeconds();
inline constexpr QLatin1StringView HelloGroup("vaultHello/");
inline constexpr QLatin1StringView SyncGroup("ZafrelaSync/");
inline constexpr QLatin1StringView SyncServer("ZafrelaSync/server");
inline constexpr QLatin1StringView SyncToken("ZafrelaSync/token");
inline constexpr QLatin1StringView SyncVaultId("ZafrelaSync/vaultId");
inline constexpr QLatin1StringView SyncAuthority("ZafrelaSync/caCertificate");

// From now on every Store of this process reads and writes an INI file
// under folder instead of the user's settings (the smoke test's throw-away
// settings).
void redirect(const QString &folder);

// From now on every file and folder this process (or a child) creates is
// its user's alone: the settings, the sync state, the pairing key, vault
// files and exports hold what nobody else may read. Called first in main.
void ownerOnlyFiles();

// Where file dialogs start: the folder of the last vault while it exists,
// else the home folder (never the process's working folder).
QString startFolder();

// The program's own settings, in the default format: the smoke test's
// throw-away folder (QSettings::setDefaultFormat and setPath) applies to
// every Store, whatever the application object's names are.
class Store : public QSettings
{
public:
    Store();
};

} // namespace VaultSettings
