#pragma once

// Freed heap blocks keep their bytes until reused: decrypted records and
// passwords inside Qt's JSON and string storage, which no API can wipe,
// would outlive a lock. Called first thing in main.
namespace VaultMemory {

void wipeFreedBlocks();

// Freed memory the allocator keeps for reuse goes back to the system the
// next time the event loop waits (at once without one): an unlock or a save
// of a large vault frees tens of megabytes of text and values, which would
// otherwise stay the program's until it ends.
void releaseWhenIdle();
// The same at once.
void releaseFreed();

// No core dumps and no attaching by other processes of the same user: both
// would hand out the unlocked vault's master password and records.
void protectProcess();

// The soft limit on open descriptors raised to the hard one, so that
// engine runs and local connections do not run short.
void raiseDescriptorLimit();

} // namespace VaultMemory
