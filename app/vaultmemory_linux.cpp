#include "app/vaultmemory.h"

#include <malloc.h>

namespace VaultMemory {

void wipeFreedBlocks()
{
    // glibc overwrites every block it frees (and fills new ones); large
    // blocks are returned to the system, which clears them itself.
    mallopt(M_PERTURB, 0xa5);
}

} // namespace VaultMemory
