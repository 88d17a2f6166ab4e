#include "app/vaultmemory.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace VaultMemory {

void wipeFreedBlocks()
{
    // glibc overwrites every block it frees (and fills new ones); large
    // blocks are returned to the system, which clears them itself.
    mallopt(M_PERTURB, 0xa5);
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
