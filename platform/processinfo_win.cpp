#include "platform/processinfo.h"
#include "platform/wintext_win.h"

#include <windows.h>
// After windows.h, which the next two need.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

namespace VaultProcessInfo {

namespace {

// A handle's value fits an int: the system keeps handles to 32 significant
// bits so that they pass between 32- and 64-bit programs.
HANDLE toHandle(int value)
{
    return LongToHandle(value);
}

std::uint64_t ticks(const FILETIME &time)
{
    return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The parent id the process table gives for pid; false when pid is not in it.
bool parentOf(DWORD pid, std::uint64_t &parent)
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            parent = entry.th32ParentProcessID;
            found = true;
        }
    }
    ::CloseHandle(snapshot);
    return found;
}

bool running(HANDLE process)
{
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

} // namespace

Process::Process(long long pid)
{
    if (pid <= 0 || pid > 0xffffffffLL)
        return;
    // A process's id is not given to another while a handle on it is open.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid));
    if (process)
        directory = HandleToLong(process);
}

Process::~Process()
{
    if (directory >= 0)
        ::CloseHandle(toHandle(directory));
}

bool Process::stat(Stat &stat) const
{
    if (directory < 0)
        return false;
    const HANDLE process = toHandle(directory);
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    const DWORD id = ::GetProcessId(process);
    Stat read;
    read.id = id;
    if (id == 0 || !running(process) || !::GetProcessTimes(process, &created, &exited, &kernel, &user)
        || !parentOf(id, read.parent))
        return false;
    // 100 ns units since 1601, the scale of every time the system reports.
    read.startTime = ticks(created);
    stat = read;
    return true;
}

bool Process::firstThread(std::uint64_t &startTime) const
{
    if (directory < 0 || !running(toHandle(directory)))
        return false;
    const DWORD id = ::GetProcessId(toHandle(directory));
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (id == 0 || snapshot == INVALID_HANDLE_VALUE)
        return false;
    std::vector<std::uint64_t> starts;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != id)
            continue;
        const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        FILETIME created{};
        FILETIME exited{};
        FILETIME kernel{};
        FILETIME user{};
        if (thread && ::GetThreadTimes(thread, &created, &exited, &kernel, &user))
            starts.push_back(ticks(created));
        if (thread)
            ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    // The main thread is the first one made; the others are what counts.
    if (starts.size() < 2)
        return false;
    std::sort(starts.begin(), starts.end());
    startTime = starts[1];
    return true;
}

std::string Process::image() const
{
    if (directory < 0)
        return {};
    // Long paths are allowed: grow until the name fits.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        std::wstring path(capacity, L'\0');
        DWORD size = capacity;
        if (::QueryFullProcessImageNameW(toHandle(directory), 0, path.data(), &size)) {
            path.resize(size);
            return VaultWinText::utf8(path);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return {};
    }
    return {};
}

bool stat(long long pid, Stat &stat)
{
    return Process(pid).stat(stat);
}

std::string image(long long pid)
{
    return Process(pid).image();
}

namespace {

// Accounts that only an administrator acts as: the system, the
// administrators group and the installer service.
bool trusted(PSID sid)
{
    if (!sid || !::IsValidSid(sid))
        return false;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    static PSID installer = [] {
        PSID made = nullptr;
        ::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &made);
        return made;
    }();
    return installer && ::EqualSid(sid, installer);
}

// Owned by a trusted account, and no one else may change it, its entries or
// who may.
bool trustedAlone(const std::wstring &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL list = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &list, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    constexpr ACCESS_MASK changes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES
        | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // No list at all lets everyone do everything.
    bool alone = trusted(owner) && list;
    for (DWORD index = 0; alone && index < list->AceCount; ++index) {
        ACE_HEADER *header = nullptr;
        if (!::GetAce(list, index, reinterpret_cast<void **>(&header))) {
            alone = false;
            break;
        }
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
            if ((ace->Mask & changes) && !trusted(reinterpret_cast<PSID>(&ace->SidStart)))
                alone = false;
        } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
            // Callback and object entries are not understood here.
            alone = false;
        }
    }
    ::LocalFree(descriptor);
    return alone;
}

} // namespace

bool rootOnly(const std::string &path)
{
    const std::wstring wide = VaultWinText::wide(path);
    // "X:\" then names: no relative, device or network paths.
    if (wide.size() < 4 || !std::iswalpha(wide[0]) || wide[1] != L':' || wide[2] != L'\\')
        return false;
    if (!trustedAlone(wide.substr(0, 3)))
        return false;
    // Every folder before an entry has passed, so only an administrator could
    // change what the entry is while the walk goes on; a link or junction is
    // neither folder nor file.
    for (std::size_t start = 3;;) {
        const std::size_t end = std::min(wide.find(L'\\', start), wide.size());
        const std::wstring_view name = std::wstring_view(wide).substr(start, end - start);
        if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring_view::npos)
            return false;
        const std::wstring part = wide.substr(0, end);
        const DWORD attributes = ::GetFileAttributesW(part.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !trustedAlone(part))
            return false;
        const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (end == wide.size())
            return !folder;
        if (!folder)
            return false;
        start = end + 1;
    }
}

std::vector<long long> children(long long pid)
{
    std::vector<long long> found;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == DWORD(pid) && entry.th32ProcessID != 0 && entry.th32ProcessID != DWORD(pid))
            found.push_back(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    return found;
}

} // namespace VaultProcessInfo
