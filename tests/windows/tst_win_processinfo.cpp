/*
 * Checks what the program reads about processes, pipe clients and file rights, using live
 * processes. The binary plays two parts: started plainly it runs the cases, and started with
 * "child" as its first word it becomes the process they look at. For the waiting children both
 * sides meet at a named event, which the test must create before it starts the child, because the
 * child only opens it. Readings of a live child are taken before endChild.
 */
#include "browser/vaultbrowserpeer_platform.h"
#include "platform/processinfo.h"
#include "platform/usersecurity_win.h"
#include "platform/wintext_win.h"
#include "wintest.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <thread>

namespace {

// Windows paths ignore case, and two sources may spell the same path differently, so both sides
// are lowered before they are compared.
std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

// The child says it is ready by ending the wait on this event.
struct ReadyEvent
{
    // Manual reset and unset at first: once the child sets it, it stays set, even if that happens
    // before the wait begins.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\ZafrelaTestReady");
    ~ReadyEvent() { ::CloseHandle(event); }
    // The limit of ten seconds turns a child that never reports into a failed check instead of a
    // hang.
    bool wait() const { return ::WaitForSingleObject(event, 10000) == WAIT_OBJECT_0; }
};

// This process as the process table tells it.
void self()
{
    VaultProcessInfo::Stat stat;
    CHECK(VaultProcessInfo::stat(::GetCurrentProcessId(), stat));
    CHECK_EQ(stat.id, std::uint64_t(::GetCurrentProcessId()));
    CHECK(stat.startTime > 0);
    CHECK_EQ(lower(VaultWinText::wide(VaultProcessInfo::image(::GetCurrentProcessId()))), lower(WinTest::self()));
    // Asks the table from the other side: the parent found above must list this process among its
    // children.
    const std::vector<long long> siblings = VaultProcessInfo::children(static_cast<long long>(stat.parent));
    CHECK(std::find(siblings.begin(), siblings.end(), static_cast<long long>(::GetCurrentProcessId()))
          != siblings.end());
}

// A real chain: a child, found through Tool Help, with its image, its start
// after ours and, when it made a thread, that thread's start.
void childChain()
{
    for (const bool threaded : {false, true}) {
        // Made anew in each round, so the signal of the first child cannot pass for that of the
        // second.
        ReadyEvent ready;
        PROCESS_INFORMATION child = WinTest::startChild(threaded ? L"threads" : L"wait");
        CHECK(child.hProcess);
        CHECK(ready.wait());
        const VaultBrowserPeer::Platform::Process found = VaultBrowserPeer::Platform::inspect(child.dwProcessId);
        const VaultBrowserPeer::Platform::Process parent = VaultBrowserPeer::Platform::inspect(::GetCurrentProcessId());
        const std::vector<long long> children = VaultProcessInfo::children(::GetCurrentProcessId());
        // Copied out because the checks below still need the id after endChild.
        const DWORD id = child.dwProcessId;
        WinTest::endChild(child);
        CHECK_EQ(found.processId, std::uint32_t(id));
        CHECK_EQ(found.parentProcessId, std::uint32_t(::GetCurrentProcessId()));
        CHECK_EQ(lower(VaultWinText::wide(found.imagePath)), lower(WinTest::self()));
        // Zero is the reading for a process that is gone, so it is ruled out first. Equal times
        // pass, since the clock may not have moved between the two starts.
        CHECK(parent.creationTime != 0 && found.creationTime >= parent.creationTime);
        CHECK(std::find(children.begin(), children.end(), static_cast<long long>(id)) != children.end());
        // A time of 0 means that no further thread was found. The plain child must give 0, the
        // threaded one a time no earlier than its own start.
        if (threaded)
            CHECK(found.threadTime >= found.creationTime);
        else
            CHECK_EQ(found.threadTime, std::uint64_t(0));
    }
}

// A process that is gone, or never was, reads as nothing.
void goneProcess()
{
    ReadyEvent ready;
    PROCESS_INFORMATION child = WinTest::startChild(L"wait");
    CHECK(ready.wait());
    // Made while the child lives and asked again after its end: it must notice the end and not
    // repeat what it knew before.
    const VaultProcessInfo::Process held(child.dwProcessId);
    VaultProcessInfo::Stat stat;
    CHECK(held.stat(stat));
    const DWORD id = child.dwProcessId;
    WinTest::endChild(child);
    CHECK(!held.stat(stat));
    std::uint64_t thread = 0;
    CHECK(!held.firstThread(thread));
    CHECK_EQ(VaultBrowserPeer::Platform::inspect(id).creationTime, std::uint64_t(0));
    // Id 0 is the system's idle process, which has no start to report.
    CHECK_EQ(VaultBrowserPeer::Platform::inspect(0).creationTime, std::uint64_t(0));
}

// The client of a named pipe is the process at its other end.
void pipeClient()
{
    VaultUserSecurity security;
    // The pipe must exist before the child starts, because the child tries to open it once and
    // does not wait for it.
    const std::wstring name = L"\\\\.\\pipe\\ZafrelaTestPeer";
    const HANDLE pipe
        = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 512, 0, security.attributes());
    CHECK(pipe != INVALID_HANDLE_VALUE);
    PROCESS_INFORMATION child = WinTest::startChild(L"connect " + name);
    // ERROR_PIPE_CONNECTED means the client came between the creation of the pipe and this call,
    // which is a connection too. This blocking call also takes the place of the ready event here.
    const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    unsigned long pid = 0;
    // Asked while the child still lives and holds its end open.
    const bool read
        = VaultBrowserPeer::Platform::client(static_cast<long long>(reinterpret_cast<std::intptr_t>(pipe)), pid);
    const DWORD id = child.dwProcessId;
    WinTest::endChild(child);
    ::CloseHandle(pipe);
    CHECK(connected);
    CHECK(read);
    CHECK_EQ(pid, static_cast<unsigned long>(id));
    CHECK(!VaultBrowserPeer::Platform::client(0, pid));
    CHECK(!VaultBrowserPeer::Platform::client(-1, pid));
}

// Only a file that administrators alone can change passes; the user's own
// files, relative and odd paths never do.
void administratorsOnly()
{
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::string mine = VaultWinText::utf8(folder) + "zafrela-own.exe";
    // The file has to exist, so that its refusal comes from its access rights and not from its
    // absence.
    const HANDLE file
        = ::CreateFileW(VaultWinText::wide(mine).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ::CloseHandle(file);
    // Three of these are other spellings of the cmd.exe that is expected to pass below, with a
    // dot, a double dot or forward slashes, so they must be refused for the spelling alone.
    for (const std::string &path :
         {mine, std::string("zafrela.exe"), std::string("C:"), std::string("C:\\"),
          std::string("C:\\windows\\.\\system32\\cmd.exe"), std::string("C:\\windows\\system32\\..\\system32\\cmd.exe"),
          std::string("C:/windows/system32/cmd.exe"), std::string("C:\\windows"),
          std::string("\\\\server\\share\\x.exe"), std::string()})
        CHECK(!VaultProcessInfo::rootOnly(path));
    ::DeleteFileW(VaultWinText::wide(mine).c_str());
    if (!VaultProcessInfo::rootOnly("C:\\windows\\system32\\cmd.exe"))
        WinTest::skip("Wine's GetNamedSecurityInfoW gives the system's files no administrators-only DACL");
}

// The accepted paths follow the environment; names differ by case alone
// nowhere.
void acceptedPaths()
{
    CHECK(!VaultBrowserPeer::Platform::caseSensitivePaths());
    ::_wputenv(L"ProgramFiles=C:\\Program Files");
    ::_wputenv(L"ProgramFiles(x86)=C:\\Program Files (x86)");
    ::_wputenv(L"SystemRoot=C:\\windows");
    ::_wputenv(L"LOCALAPPDATA=C:\\Users\\Iñaki\\AppData\\Local");
    // The variables set above make the expected paths the same on any machine. They stay changed
    // in this process, and this case is the last in main's list.
    const std::vector<std::string> browsers = VaultBrowserPeer::Platform::browserPaths();
    CHECK_EQ(browsers.size(), std::size_t(6));
    // The position counts as well as the path: Firefox under Program Files comes before its (x86)
    // twin.
    CHECK_EQ(browsers[0], std::string("C:\\Program Files\\Mozilla Firefox\\firefox.exe"));
    CHECK_EQ(browsers[1], std::string("C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe"));
    CHECK_EQ(browsers[5], std::string("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"));
    CHECK_EQ(VaultBrowserPeer::Platform::shellPaths().front(), std::string("C:\\windows\\System32\\cmd.exe"));
    // The path comes back as UTF-8, where ñ is the two bytes C3 B1. The literal is split after
    // them because the "a" that follows would be read as one more hex digit.
    CHECK_EQ(VaultBrowserPeer::Platform::vexoPath(),
             std::string("C:\\Users\\I\xc3\xb1"
                         "aki\\AppData\\Local\\Programs\\vexo-browser\\Vexo.exe"));
    ::_wputenv(L"LOCALAPPDATA=");
    // An empty assignment removes the variable, and without a base folder there must be no path at
    // all, not one that starts at "\Programs".
    CHECK(VaultBrowserPeer::Platform::vexoPath().empty());
}

} // namespace

int main(int argc, char **argv)
{
    // Decided before WinTest::run, so that a child never runs the cases itself.
    if (argc > 2 && std::strcmp(argv[1], "child") == 0) {
        if (std::strcmp(argv[2], "connect") == 0 && argc > 3) {
            const HANDLE pipe
                = ::CreateFileA(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ::Sleep(30000);
            ::CloseHandle(pipe);
            return 0;
        }
        // Started before the event is set, so the thread exists by the time the test looks. The
        // sleeps only bound the child's life should the test not end it.
        if (std::strcmp(argv[2], "threads") == 0)
            std::thread([] { ::Sleep(30000); }).detach();
        const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\ZafrelaTestReady");
        ::SetEvent(ready);
        ::Sleep(30000);
        return 0;
    }
    return WinTest::run({{"self", self},
                         {"childChain", childChain},
                         {"goneProcess", goneProcess},
                         {"pipeClient", pipeClient},
                         {"administratorsOnly", administratorsOnly},
                         {"acceptedPaths", acceptedPaths}});
}
