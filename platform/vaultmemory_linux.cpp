#include "platform/vaultmemory.h"

#include <atomic>
#include <cstring>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

// glibc's own realloc, for the moment before dlsym has answered, and free.
extern "C" void *__libc_realloc(void *block, size_t size); // NOLINT(bugprone-reserved-identifier)
extern "C" void __libc_free(void *block); // NOLINT(bugprone-reserved-identifier)
// A sanitizer's free, when one is loaded: its blocks glibc must never see.
extern "C" void __interceptor_free(void *block) __attribute__((weak)); // NOLINT(bugprone-reserved-identifier)

namespace {

using Realloc = void *(*)(void *, size_t);

// Read with the compiler's atomic built-ins: free() below may run before a
// sanitizer can check memory accesses, so it calls nothing it checks.
bool wiping = false;
std::atomic<Realloc> nextRealloc{nullptr};

// Blocks up to this size go to glibc's per-thread cache when freed, and the
// cache skips the overwriting that M_PERTURB asks for.
constexpr size_t CachedBlockBytes = 1032;

// The realloc this one stands in front of: glibc's, or a sanitizer's whose
// blocks glibc must never see. dlsym may allocate; while it runs, glibc's
// own realloc serves.
Realloc next()
{
    static thread_local bool resolving = false;
    Realloc found = nextRealloc.load(std::memory_order_acquire);
    if (found || resolving)
        return found;
    resolving = true;
    found = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
    resolving = false;
    nextRealloc.store(found, std::memory_order_release);
    return found;
}

} // namespace

// With freed blocks overwritten, glibc's realloc grows a block in place by
// taking in the free chunk beside it and then frees the remainder, which
// overwrites all of it: often megabytes of old heap for a few bytes more, on
// every growth of a list or array. Growing by moving instead overwrites only
// the old block, the bytes that were really used.
extern "C" void *realloc(void *block, size_t size)
{
    const Realloc forward = next();
    if (!forward)
        return __libc_realloc(block, size); // NOLINT(bugprone-reserved-identifier)
    if (!__atomic_load_n(&wiping, __ATOMIC_RELAXED) || !block || size == 0)
        return forward(block, size);
    const size_t used = malloc_usable_size(block);
    if (size <= used)
        return forward(block, size);
    void *moved = malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, used);
    free(block);
    return moved;
}

// Decrypted records, requests and replies pass through many small blocks
// (Qt's JSON storage, strings): each is overwritten before the cache keeps
// it. No dlsym here: it frees while it runs.
extern "C" __attribute__((no_sanitize("address"))) void free(void *block)
{
    if (block && __atomic_load_n(&wiping, __ATOMIC_RELAXED)) {
        const size_t size = malloc_usable_size(block);
        if (size <= CachedBlockBytes)
            explicit_bzero(block, size);
    }
    if (__interceptor_free)
        __interceptor_free(block); // NOLINT(bugprone-reserved-identifier)
    else
        __libc_free(block); // NOLINT(bugprone-reserved-identifier)
}

namespace VaultMemory {

void wipeFreedBlocks()
{
    // glibc overwrites every block it frees (and fills new ones) but those
    // its per-thread cache takes, which free() above overwrites; large
    // blocks are returned to the system, which clears them itself.
    mallopt(M_PERTURB, 0xa5);
    __atomic_store_n(&wiping, true, __ATOMIC_RELAXED);
}

void protectProcess()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Also makes /proc/<pid>/mem and ptrace closed to the same user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void raiseDescriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

} // namespace VaultMemory
