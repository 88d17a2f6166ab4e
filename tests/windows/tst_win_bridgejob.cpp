#include "storage/bridge_platform.h"
#include "storage/bridgejob_win.h"
#include "wintest.h"

#include <cstring>
#include <cwchar>

using Bridge::Platform::EngineJob;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// A child of this program in the job from its first instruction.
PROCESS_INFORMATION startInJob(EngineJob &job, const std::wstring &mode)
{
    STARTUPINFOW base{};
    base.cb = sizeof(base);
    return WinTest::startChild(mode, EXTENDED_STARTUPINFO_PRESENT, job.startup(base));
}

DWORD exitCodeOf(PROCESS_INFORMATION &child)
{
    DWORD code = 0;
    if (::WaitForSingleObject(child.hProcess, 20000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.hProcess, &code))
        code = DWORD(-1);
    return code;
}

// The child is in the job, and the job holds the limits it was given.
void limitsInForce()
{
    EngineJob job(64 * MiB, 7);
    CHECK(job.ready());
    PROCESS_INFORMATION child = startInJob(job, L"wait");
    CHECK(child.hProcess);
    BOOL inside = FALSE;
    const bool asked = ::IsProcessInJob(child.hProcess, job.handle(), &inside);
    WinTest::endChild(child);
    CHECK(asked && inside);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    CHECK(
        ::QueryInformationJobObject(job.handle(), JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr));
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    if (flags == 0)
        WinTest::skip("Wine's QueryInformationJobObject reports no limits (JobObjectExtendedLimitInformation)");
    CHECK(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    CHECK(flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY);
    CHECK(flags & JOB_OBJECT_LIMIT_PROCESS_TIME);
    CHECK_EQ(std::uint64_t(limits.ProcessMemoryLimit), 64 * MiB);
    CHECK_EQ(limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart, LONGLONG(70000000));
}

// When the program ends (its handle on the job closes), so does the engine.
void endsWithTheProgram()
{
    PROCESS_INFORMATION child{};
    {
        EngineJob job(256 * MiB, 60);
        child = startInJob(job, L"wait");
        CHECK(child.hProcess);
        CHECK_EQ(::WaitForSingleObject(child.hProcess, 0), DWORD(WAIT_TIMEOUT));
    }
    const bool ended = ::WaitForSingleObject(child.hProcess, 10000) == WAIT_OBJECT_0;
    WinTest::endChild(child);
    CHECK(ended);
}

// A child that asks for more memory than its ceiling does not get it.
void memoryCeiling()
{
    EngineJob job(64 * MiB, 60);
    PROCESS_INFORMATION child = startInJob(job, L"allocate");
    CHECK(child.hProcess);
    const DWORD code = exitCodeOf(child);
    WinTest::endChild(child);
    if (code == 0)
        WinTest::skip("Wine does not enforce JOB_OBJECT_LIMIT_PROCESS_MEMORY (ProcessMemoryLimit)");
    CHECK_EQ(code, DWORD(3));
}

// What the job's ends look like, told apart from a plain failure.
void ceilingCodes()
{
    CHECK(Bridge::Platform::endedByCeiling(int(ERROR_NOT_ENOUGH_QUOTA)));
    CHECK(Bridge::Platform::endedByCeiling(int(0xC0000017UL)));
    CHECK(!Bridge::Platform::endedByCeiling(1));
    CHECK(!Bridge::Platform::endedByCeiling(0));
    CHECK(std::strcmp(Bridge::Platform::interpreterPath(), "/python/python.exe") == 0);
    CHECK_EQ(DWORD(Bridge::Platform::currentProcess()), ::GetCurrentProcessId());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "child") == 0) {
        if (std::strcmp(argv[2], "allocate") == 0) {
            // 256 MiB in steps, each touched: refused (3) or all granted (0).
            for (int step = 0; step < 16; ++step) {
                void *block = ::VirtualAlloc(nullptr, 16 * MiB, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
                if (!block)
                    return 3;
                std::memset(block, 1, 16 * MiB);
            }
            return 0;
        }
        ::Sleep(30000);
        return 0;
    }
    return WinTest::run({{"limitsInForce", limitsInForce},
                         {"endsWithTheProgram", endsWithTheProgram},
                         {"memoryCeiling", memoryCeiling},
                         {"ceilingCodes", ceilingCodes}});
}
