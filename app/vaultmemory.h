#pragma once

// Freed heap blocks keep their bytes until reused: decrypted records and
// passwords inside Qt's JSON and string storage, which no API can wipe,
// would outlive a lock. Called first thing in main.
namespace VaultMemory {

void wipeFreedBlocks();

} // namespace VaultMemory
