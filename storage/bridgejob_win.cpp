#include "storage/bridgejob_win.h"
#include "storage/bridge_platform.h"

namespace Bridge::Platform {

// The embedded interpreter shipped in the installation folder.
const char *interpreterPath()
{
    return "/python/python.exe";
}

long currentProcess()
{
    return long(::GetCurrentProcessId());
}

void yieldProcessor(long process)
{
    HANDLE engine = ::OpenProcess(PROCESS_SET_INFORMATION, FALSE, DWORD(process));
    if (!engine)
        return;
    ::SetPriorityClass(engine, IDLE_PRIORITY_CLASS);
    ::CloseHandle(engine);
}

// Large pages need a privilege a person's account does not hold: small
// ones, committed on first touch as for any reservation.
void *mapLarge(std::size_t size)
{
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapLarge(void *block, std::size_t, std::size_t used)
{
    if (!block)
        return;
    ::SecureZeroMemory(block, used);
    ::VirtualFree(block, 0, MEM_RELEASE);
}

// Past its processor time the job ends the process with this code; an
// allocation it refuses ends the interpreter with the system's out-of-memory
// status, or with a commitment over the limit.
bool endedByCeiling(int code)
{
    const auto status = DWORD(code);
    return status == ERROR_NOT_ENOUGH_QUOTA || status == DWORD(STATUS_NO_MEMORY) || status == 0xC000012DUL;
}

EngineJob::EngineJob(std::uint64_t memory, std::uint64_t cpuSeconds)
{
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (!made)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY
        | JOB_OBJECT_LIMIT_PROCESS_TIME | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.ProcessMemoryLimit = SIZE_T(memory);
    // 100 ns units; a ceiling too large for them is none at all.
    constexpr std::uint64_t unitsPerSecond = 10000000;
    const std::uint64_t most = std::uint64_t(INT64_MAX) / unitsPerSecond;
    limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart
        = LONGLONG(std::min(cpuSeconds, most) * unitsPerSecond);
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        ::CloseHandle(made);
        return;
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        ::CloseHandle(made);
        return;
    }
    job = made;
    // The attribute holds a pointer to the handle: a member, not a local.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job), nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(list);
        attributes.clear();
        ::CloseHandle(job);
        job = nullptr;
    }
}

EngineJob::~EngineJob()
{
    if (!job)
        return;
    ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data()));
    ::CloseHandle(job);
}

STARTUPINFOW *EngineJob::startup(const STARTUPINFOW &base)
{
    if (!job)
        return nullptr;
    extended = {};
    extended.StartupInfo = base;
    extended.StartupInfo.cb = sizeof(extended);
    extended.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    return &extended.StartupInfo;
}

} // namespace Bridge::Platform
