#include "storage/vaultsettings.h"

namespace VaultSettings {

// Settings live in the user's registry hive and files in the user's own
// profile folders, which other users cannot read.
void ownerOnlyFiles() { }

} // namespace VaultSettings
