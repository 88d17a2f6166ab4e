#pragma once

#include <cstddef>

namespace VaultMemory {

// Overwrites size bytes at data with zeros in a way the compiler keeps, even
// when the memory is freed right after.
void wipe(void *data, std::size_t size);

} // namespace VaultMemory
