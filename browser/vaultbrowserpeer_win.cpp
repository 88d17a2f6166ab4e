#include "browser/vaultbrowserpeer_platform.h"
#include "platform/processinfo.h"
#include "platform/usersecurity_win.h"
#include "platform/wintext_win.h"

#include <windows.h>

#include <cstdlib>
#include <sddl.h>

namespace VaultBrowserPeer::Platform {

Process inspect(unsigned long pid)
{
    if (pid == 0 || pid > 0xffffffffUL)
        return {};
    // One handle for every read: the id cannot pass to another process
    // while it is open.
    const VaultProcessInfo::Process source(static_cast<long long>(pid));
    VaultProcessInfo::Stat info;
    if (!source.stat(info) || info.id != pid || info.parent > 0xffffffffULL || info.startTime == 0)
        return {};
    Process process;
    process.processId = std::uint32_t(info.id);
    process.parentProcessId = std::uint32_t(info.parent);
    process.imagePath = source.image();
    // A file time is never 0 for a process that exists.
    process.creationTime = info.startTime;
    std::uint64_t thread = 0;
    if (source.firstThread(thread))
        process.threadTime = thread;
    return process;
}

namespace {

// The user a process runs as, as text; empty when it cannot be read.
std::wstring userOf(DWORD pid)
{
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return {};
    HANDLE token = nullptr;
    std::wstring user;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        LPWSTR text = nullptr;
        if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
            && ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
            user = text;
            ::LocalFree(text);
        }
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
    return user;
}

// The process's environment in UTF-8 (the narrow one is in the ANSI code
// page).
std::string environment(const wchar_t *name)
{
    const wchar_t *value = ::_wgetenv(name);
    return value ? VaultWinText::utf8(value) : std::string();
}

} // namespace

bool client(long long socket, unsigned long &pid)
{
    if (socket <= 0)
        return false;
    ULONG id = 0;
    if (!::GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(socket)), &id) || id == 0)
        return false;
    const std::wstring ours = VaultUserSecurity::userSid();
    if (ours.empty() || userOf(id) != ours)
        return false;
    pid = id;
    return true;
}

bool caseSensitivePaths()
{
    return false;
}

// An unset variable leaves a bare suffix, which no executable's full path
// equals.
std::vector<std::string> shellPaths()
{
    const std::string root = environment(L"SystemRoot");
    return {root + "\\System32\\cmd.exe", root + "\\SysWOW64\\cmd.exe"};
}

std::vector<std::string> browserPaths()
{
    const std::string programs = environment(L"ProgramFiles");
    const std::string programs86 = environment(L"ProgramFiles(x86)");
    std::vector<std::string> paths;
    for (const char *suffix : {"\\Mozilla Firefox\\firefox.exe", "\\Google\\Chrome\\Application\\chrome.exe",
                               "\\Microsoft\\Edge\\Application\\msedge.exe"}) {
        paths.push_back(programs + suffix);
        paths.push_back(programs86 + suffix);
    }
    return paths;
}

std::string vexoPath()
{
    const std::string local = environment(L"LOCALAPPDATA");
    return local.empty() ? std::string() : local + "\\Programs\\vexo-browser\\Vexo.exe";
}

} // namespace VaultBrowserPeer::Platform
