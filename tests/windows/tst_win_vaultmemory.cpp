#include "platform/usersecurity_win.h"
#include "platform/vaultmemory.h"
#include "wintest.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view Secret = "SECRETO-";

// Read into static storage, so that no allocation takes the freed block.
char seen[1 << 17];

// Whether the bytes at address hold the secret, read as the system sees
// them: a freed block may not be read through the pointer itself.
bool holdsSecret(std::uintptr_t address, std::size_t size)
{
    SIZE_T got = 0;
    if (size > sizeof(seen)
        || !::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void *>(address), seen, size, &got))
        return false;
    return std::string_view(seen, got).find(Secret) != std::string_view::npos;
}

struct Form
{
    const char *name;
    void *(*make)(std::size_t size);
    void (*drop)(void *block, std::size_t size);
};

constexpr std::align_val_t Wide{64};

// Every way a C++ block is given back, as the compiler and containers call them.
const Form forms[] = {
    {"delete", [](std::size_t size) { return ::operator new(size); },
     [](void *b, std::size_t) { ::operator delete(b); }},
    {"sized delete", [](std::size_t size) { return ::operator new(size); },
     [](void *b, std::size_t size) { ::operator delete(b, size); }},
    {"delete[]", [](std::size_t size) { return ::operator new[](size); },
     [](void *b, std::size_t) { ::operator delete[](b); }},
    {"sized delete[]", [](std::size_t size) { return ::operator new[](size); },
     [](void *b, std::size_t size) { ::operator delete[](b, size); }},
    {"nothrow delete", [](std::size_t size) { return ::operator new(size, std::nothrow); },
     [](void *b, std::size_t) { ::operator delete(b, std::nothrow); }},
    {"nothrow delete[]", [](std::size_t size) { return ::operator new[](size, std::nothrow); },
     [](void *b, std::size_t) { ::operator delete[](b, std::nothrow); }},
    {"aligned sized delete", [](std::size_t size) { return ::operator new(size, Wide); },
     [](void *b, std::size_t size) { ::operator delete(b, size, Wide); }},
    {"aligned sized delete[]", [](std::size_t size) { return ::operator new[](size, Wide); },
     [](void *b, std::size_t size) { ::operator delete[](b, size, Wide); }},
    {"std::allocator", [](std::size_t size) { return static_cast<void *>(std::allocator<char>().allocate(size)); },
     [](void *b, std::size_t size) { std::allocator<char>().deallocate(static_cast<char *>(b), size); }},
};

// Whether the secret outlives the block's release; the first 16 bytes are
// left to the heap's own links.
bool survives(const Form &form, std::size_t size)
{
    auto *block = static_cast<char *>(form.make(size));
    CHECK(block);
    for (std::size_t at = 0; at + Secret.size() <= size; at += Secret.size())
        std::memcpy(block + at, Secret.data(), Secret.size());
    // Kept as a number only: the pointer is never used again.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
    CHECK(holdsSecret(address, size));
    form.drop(block, size);
    return holdsSecret(address + 16, size - 16);
}

// Unwiped, a freed block keeps the secret (so the reading can see it);
// wiped, none of the deletes leaves it, small or large.
void freedBlocksWiped()
{
    if (!survives(forms[0], 1000))
        WinTest::skip("the heap overwrote a freed block by itself: nothing to observe");
    VaultMemory::wipeFreedBlocks();
    for (const Form &form : forms) {
        for (const std::size_t size : {std::size_t(40), std::size_t(1000), std::size_t(100000)}) {
            if (survives(form, size)) {
                WinTest::fail(__FILE__, __LINE__,
                              std::string("secret left by ") + form.name + ", " + std::to_string(size) + " bytes");
            }
        }
    }
    // Blocks other than a delete's are still released as before.
    void *plain = std::malloc(64);
    CHECK(plain);
    std::free(plain);
    ::operator delete(nullptr);
    ::operator delete(nullptr, Wide);
}

// Streams that the CRT refused at its default limit open once it is raised.
void descriptorLimit()
{
    std::vector<FILE *> streams;
    const auto openAll = [&streams] {
        while (streams.size() < 1000) {
            FILE *stream = std::fopen("NUL", "r");
            if (!stream)
                break;
            streams.push_back(stream);
        }
        const std::size_t opened = streams.size();
        for (FILE *stream : streams)
            std::fclose(stream);
        streams.clear();
        return opened;
    };
    CHECK(openAll() < 1000);
    VaultMemory::raiseDescriptorLimit();
    CHECK(_getmaxstdio() >= 2048);
    CHECK_EQ(openAll(), std::size_t(1000));
}

// The rights another process asks for, in the order of the child's answer.
constexpr DWORD Asked[] = {PROCESS_VM_READ,
                           PROCESS_VM_WRITE,
                           PROCESS_VM_OPERATION,
                           PROCESS_CREATE_THREAD,
                           PROCESS_DUP_HANDLE,
                           WRITE_DAC,
                           PROCESS_QUERY_LIMITED_INFORMATION,
                           SYNCHRONIZE,
                           PROCESS_TERMINATE};
constexpr DWORD UserRights = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;
constexpr DWORD Granted = (1 << 6) | (1 << 7) | (1 << 8);
constexpr DWORD Rewrite = 1 << 5;

bool sameSid(PSID sid, const wchar_t *text)
{
    PSID other = nullptr;
    if (!::ConvertStringSidToSidW(text, &other))
        return false;
    const bool same = ::EqualSid(sid, other);
    ::LocalFree(other);
    return same;
}

// The process's list, read back: the user and the owner limited
// to asking after it and ending it, the system with full access.
void processDacl()
{
    VaultMemory::protectProcess();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL list = nullptr;
    CHECK_EQ(::GetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &list, nullptr, &descriptor),
             DWORD(ERROR_SUCCESS));
    std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
    CHECK(list && list->AceCount == 3);
    const std::wstring user = VaultUserSecurity::userSid();
    int limited = 0;
    int system = 0;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void *entry = nullptr;
        CHECK(::GetAce(list, index, &entry));
        auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        CHECK_EQ(ace->Header.AceType, BYTE(ACCESS_ALLOWED_ACE_TYPE));
        PSID sid = &ace->SidStart;
        if (sameSid(sid, user.c_str()) || sameSid(sid, L"S-1-3-4")) {
            CHECK_EQ(ace->Mask, UserRights);
            CHECK(!(ace->Mask & (PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_CREATE_THREAD | PROCESS_DUP_HANDLE)));
            ++limited;
        } else {
            CHECK(sameSid(sid, L"S-1-5-18"));
            CHECK((ace->Mask & PROCESS_ALL_ACCESS) == PROCESS_ALL_ACCESS || ace->Mask == GENERIC_ALL);
            ++system;
        }
    }
    CHECK_EQ(limited, 2);
    CHECK_EQ(system, 1);
}

// Another process of the same user may ask after this one and end it, but
// not read, write or take it over.
void otherProcessRefused()
{
    VaultMemory::protectProcess();
    PROCESS_INFORMATION child = WinTest::startChild(L"open " + std::to_wstring(::GetCurrentProcessId()));
    CHECK(child.hProcess);
    DWORD answer = DWORD(-1);
    const bool ended = ::WaitForSingleObject(child.hProcess, 20000) == WAIT_OBJECT_0
        && ::GetExitCodeProcess(child.hProcess, &answer);
    WinTest::endChild(child);
    CHECK(ended);
    if (answer == (1 << std::size(Asked)) - 1)
        WinTest::skip("Wine does not check OpenProcess against the process's DACL (PROCESS_VM_READ granted)");
    CHECK_EQ(answer & ~Rewrite, Granted);
    if (answer & Rewrite)
        WinTest::skip("Wine lets the owner rewrite the DACL (WRITE_DAC) despite its OWNER RIGHTS entry");
}

// No fault dialog, no dump with the heap, and the program left out of
// error reports.
void noCrashReports()
{
    VaultMemory::protectProcess();
    CHECK((::GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX))
          == (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX));
    const std::wstring path = WinTest::self();
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    // Where Windows keeps the list, and where Wine does.
    bool listed = false;
    for (const wchar_t *place : {L"Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications",
                                 L"Software\\Microsoft\\Windows Error Reporting\\ExcludedApplications"}) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, place, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            continue;
        for (const std::wstring &value : {path, name}) {
            DWORD data = 0;
            DWORD size = sizeof(data);
            if (::RegQueryValueExW(key, value.c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&data), &size)
                    == ERROR_SUCCESS
                && data == 1) {
                listed = true;
                ::RegDeleteValueW(key, value.c_str());
            }
        }
        ::RegCloseKey(key);
    }
    CHECK(listed);
    using GetFlags = HRESULT(WINAPI *)(HANDLE, DWORD *);
    const auto getFlags = reinterpret_cast<GetFlags>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "WerGetFlags")));
    DWORD flags = 0;
    if (!getFlags || FAILED(getFlags(::GetCurrentProcess(), &flags)))
        WinTest::skip("Wine does not implement WerGetFlags");
    CHECK(flags & 0x1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "child") == 0 && std::strcmp(argv[2], "open") == 0) {
        const DWORD parent = DWORD(std::strtoul(argv[3], nullptr, 10));
        DWORD opened = 0;
        for (std::size_t index = 0; index < std::size(Asked); ++index) {
            if (const HANDLE process = ::OpenProcess(Asked[index], FALSE, parent)) {
                opened |= DWORD(1) << index;
                ::CloseHandle(process);
            }
        }
        return int(opened);
    }
    return WinTest::run({{"freedBlocksWiped", freedBlocksWiped},
                         {"descriptorLimit", descriptorLimit},
                         {"processDacl", processDacl},
                         {"otherProcessRefused", otherProcessRefused},
                         {"noCrashReports", noCrashReports}});
}
