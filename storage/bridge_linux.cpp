#include "storage/bridge.h"
#include "storage/bridge_platform.h"

#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Bridge::Platform {

// A venv made from the system interpreter, beside the program.
const char *interpreterPath()
{
    return "/python/bin/python3";
}

long currentProcess()
{
    return long(::getpid());
}

namespace {

constexpr int PipeBytes = 1 << 20;

bool lower(int resource, std::uint64_t ceiling)
{
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0)
        return false;
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, rlim_t(ceiling));
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, limit.rlim_max);
    return ::setrlimit(resource, &limit) == 0;
}

} // namespace

void confineEngine(long parent, std::uint64_t addressSpace, std::uint64_t cpuSeconds)
{
    // The death signal follows the thread that made this process; had the
    // parent died before it was set, this process already belongs to another.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || long(::getppid()) != parent)
        ::_exit(127);
    if (!lower(RLIMIT_AS, addressSpace) || !lower(RLIMIT_CPU, cpuSeconds))
        ::_exit(127);
    // A request or a reply of a large vault is tens of megabytes: through
    // pipes of 64 KiB each side would wake the other hundreds of times.
    // Where the system allows less, the pipes stay as they are.
    for (const int pipe : {STDIN_FILENO, STDOUT_FILENO})
        ::fcntl(pipe, F_SETPIPE_SZ, PipeBytes);
}

void yieldProcessor(long process)
{
    ::setpriority(PRIO_PROCESS, id_t(process), 19);
}

void *mapLarge(std::size_t size)
{
    void *block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    // Advice only: where the system has no large pages, small ones serve.
    ::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void unmapLarge(void *block, std::size_t size, std::size_t used)
{
    if (!block)
        return;
    ::explicit_bzero(block, used);
    ::munmap(block, size);
}

// Processor time past the ceiling ends the process with SIGKILL (SIGXCPU
// when the soft limit lies below the hard one); the kernel's out-of-memory
// killer also sends SIGKILL.
bool endedByCeiling(int signal)
{
    return signal == SIGKILL || signal == SIGXCPU;
}

} // namespace Bridge::Platform

namespace Bridge {

void confine(QProcess &process, const Limits &limits)
{
    const long parent = Platform::currentProcess();
    const std::uint64_t space = limits.addressSpace;
    const std::uint64_t cpu = limits.cpuSeconds;
    process.setChildProcessModifier([parent, space, cpu] { Platform::confineEngine(parent, space, cpu); });
}

} // namespace Bridge
