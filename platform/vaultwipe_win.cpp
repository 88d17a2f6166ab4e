/*
 * Does the zeroing with SecureZeroMemory, which the optimiser may not drop.
 */
#include "platform/vaultwipe.h"

#include <windows.h>

namespace VaultMemory {

void wipe(void *data, std::size_t size)
{
    ::SecureZeroMemory(data, size);
}

} // namespace VaultMemory
