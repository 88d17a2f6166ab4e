#pragma once

#include <cstddef>
#include <cstdint>

// The operating-system part of the engine bridge (one file per platform),
// in standard C++ only.
namespace Bridge::Platform {

// Where the shipped engine interpreter lies, relative to the application directory.
const char *interpreterPath();

// The calling process's id, taken before the engine process is made.
long currentProcess();

// Runs in the engine process before the interpreter is loaded: the process
// ends when `parent` ends (at once if it already has), and its address space
// and processor time get these ceilings (never raised above the inherited
// ones), and its standard pipes are widened where the system allows. Only
// async-signal-safe calls: the program may have other threads.
void confineEngine(long parent, std::uint64_t addressSpace, std::uint64_t cpuSeconds);

// An engine that has given its whole answer only ends itself: its exit
// (megabytes given back to the system) yields the processor to the program
// reading the answer. Advice only.
void yieldProcessor(long process);

// A large block about to be filled at once (an engine's answer, the parts
// its parse reads), straight from the system: in large pages where it can
// (a fault for each 2 MiB rather than each 4 KiB), and only the pages
// written to become memory. Null when there is no such room. Given back
// with unmapLarge, which overwrites its first `used` bytes: the heap's
// free() never sees it.
void *mapLarge(std::size_t size);
void unmapLarge(void *block, std::size_t size, std::size_t used);

// Whether an engine ended by this signal was ended by its ceilings.
bool endedByCeiling(int signal);

} // namespace Bridge::Platform
