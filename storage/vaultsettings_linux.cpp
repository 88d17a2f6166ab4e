#include "storage/vaultsettings.h"

#include <sys/stat.h>

namespace VaultSettings {

void ownerOnlyFiles()
{
    // Qt writes settings and saved files through a temporary file that it
    // renames, with no say over its mode: only the umask reaches them all.
    ::umask(077);
}

} // namespace VaultSettings
