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

// glibc raises the size from which it maps blocks from the system one by
// one each time such a block is freed (up to 32 MiB), and with it the free
// memory a heap may keep at its top (up to twice that). The heaps of the
// threads that parse a vault and build its list then keep tens of
// megabytes each, which malloc_trim leaves alone. Both are fixed here: the
// first where glibc would take it anyway, the second low.
constexpr int MappedFromBytes = 32 << 20;
constexpr int KeptAtTopBytes = 1 << 20;

// A block glibc mapped from the system on its own: marked in the size word
// before it. Unmapping hands its pages back, and the system clears them
// before it gives them out again. A sanitizer's blocks have no such word.
__attribute__((no_sanitize("address"))) bool mapped(void *block)
{
    return !__interceptor_free && (static_cast<const size_t *>(block)[-1] & 0x2) != 0;
}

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
    if (!__atomic_load_n(&wiping, __ATOMIC_RELAXED) || !block)
        return forward(block, size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const size_t used = malloc_usable_size(block);
    if (size <= used) {
        // glibc may free what lies past the new size as a block of its own.
        if (!mapped(block))
            explicit_bzero(static_cast<char *>(block) + size, used - size);
        return forward(block, size);
    }
    void *moved = malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, used);
    free(block);
    return moved;
}

// Decrypted records, requests and replies pass through the heap: each block
// is overwritten before glibc takes it back. No dlsym here: it frees while
// it runs.
extern "C" __attribute__((no_sanitize("address"))) void free(void *block)
{
    if (block && __atomic_load_n(&wiping, __ATOMIC_RELAXED) && !mapped(block))
        explicit_bzero(block, malloc_usable_size(block));
    if (__interceptor_free)
        __interceptor_free(block); // NOLINT(bugprone-reserved-identifier)
    else
        __libc_free(block); // NOLINT(bugprone-reserved-identifier)
}

namespace VaultMemory {

void wipeFreedBlocks()
{
    // free() above overwrites every block but the mapped ones. glibc's own
    // overwriting (M_PERTURB) would also fill every new block: the unused
    // room of each large one would be touched, resident for nothing, and
    // every allocation would pay for the fill.
    mallopt(M_MMAP_THRESHOLD, MappedFromBytes);
    mallopt(M_TRIM_THRESHOLD, KeptAtTopBytes);
    __atomic_store_n(&wiping, true, __ATOMIC_RELAXED);
}

void releaseFreed()
{
    malloc_trim(0);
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
