#pragma once

// Freed heap blocks keep their bytes until reused: decrypted records and
// passwords inside Qt's JSON and string storage, which no API can wipe,
// would outlive a lock. Called first thing in main.
namespace VaultMemory {

void wipeFreedBlocks();

// No core dumps and no attaching by other processes of the same user: both
// would hand out the unlocked vault's master password and records.
void protectProcess();

// The soft limit on open descriptors raised to the hard one, so that
// engine runs and local connections do not run short.
void raiseDescriptorLimit();

} // namespace VaultMemory
