/*
 * Leaves the zeroing to libsodium, whose sodium_memzero survives optimisation.
 */
#include "platform/vaultwipe.h"

#include <sodium.h>

namespace VaultMemory {

void wipe(void *data, std::size_t size)
{
    sodium_memzero(data, size);
}

} // namespace VaultMemory
