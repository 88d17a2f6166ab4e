#include "platform/usersecurity_win.h"
#include "platform/vaultmemory.h"

#include <aclapi.h>
#include <malloc.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// The Windows CRT's free cannot be stood in front of as glibc's can, so
// only the C++ deletes of this program are wiped: the operator delete
// family below, which replaces the C++ library's in this executable. Not
// wiped: blocks released with free() directly (Qt's string, array and JSON
// storage, whose secrets the program's secret types wipe themselves),
// deletes made inside other DLLs, which bind their own operator delete, and
// over-aligned blocks deleted without their size.
namespace {

std::atomic<bool> wiping{false};

// Blocks of the plain operator new come from malloc, which knows their size.
void release(void *block) noexcept
{
    if (block && wiping.load(std::memory_order_relaxed))
        ::SecureZeroMemory(block, _msize(block));
    std::free(block);
}

// Those of the aligned one from _aligned_malloc, which keeps no size.
void releaseAligned(void *block, std::size_t size) noexcept
{
    if (block && size > 0 && wiping.load(std::memory_order_relaxed))
        ::SecureZeroMemory(block, size);
    _aligned_free(block);
}

// mingw-w64's werapi.h does not compile, hence the calls looked up here
// and the flags' values.
constexpr DWORD WerNoHeapInDump = 0x1;
constexpr DWORD WerNoUi = 0x20;

template<typename Call> Call lookUp(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
}

// Only telling whether it lives and ending it: no reading or writing its
// memory, no threads started in it, no handles taken from it. "OW" takes
// away the owner's implicit right to rewrite the list.
constexpr const wchar_t *UserRights = L"0x101001"; // QUERY_LIMITED_INFORMATION | SYNCHRONIZE | TERMINATE

void excludeFromErrorReports()
{
    const HMODULE wer = ::LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!wer)
        return;
    using Exclude = HRESULT(WINAPI *)(PCWSTR, BOOL);
    const auto exclude = lookUp<Exclude>(wer, "WerAddExcludedApplication");
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    if (exclude && !path.empty())
        exclude(path.c_str(), FALSE);
    ::FreeLibrary(wer);
}

void closeToOtherProcesses()
{
    const std::wstring user = VaultUserSecurity::userSid();
    if (user.empty())
        return;
    const std::wstring rights = UserRights;
    const std::wstring text = L"D:P(A;;" + rights + L";;;" + user + L")(A;;" + rights + L";;;OW)(A;;GA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present && list)
        ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, list,
                          nullptr);
    ::LocalFree(descriptor);
}

} // namespace

void operator delete(void *block) noexcept
{
    release(block);
}

void operator delete[](void *block) noexcept
{
    release(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    release(block);
}

void operator delete[](void *block, std::size_t) noexcept
{
    release(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

void operator delete(void *block, std::size_t size, std::align_val_t) noexcept
{
    releaseAligned(block, size);
}

void operator delete[](void *block, std::size_t size, std::align_val_t) noexcept
{
    releaseAligned(block, size);
}

void operator delete(void *block, std::align_val_t) noexcept
{
    releaseAligned(block, 0);
}

void operator delete[](void *block, std::align_val_t) noexcept
{
    releaseAligned(block, 0);
}

void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
    releaseAligned(block, 0);
}

void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
    releaseAligned(block, 0);
}

namespace VaultMemory {

void wipeFreedBlocks()
{
    // Every size: the heap overwrites no freed block by itself.
    wiping.store(true, std::memory_order_relaxed);
}

void releaseFreed()
{
    _heapmin();
}

void protectProcess()
{
    // No fault dialog, and no crash report (nor its dump) of this program.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    using SetFlags = HRESULT(WINAPI *)(DWORD);
    if (const auto setFlags = lookUp<SetFlags>(::GetModuleHandleW(L"kernel32.dll"), "WerSetFlags"))
        setFlags(WerNoHeapInDump | WerNoUi);
    excludeFromErrorReports();
    closeToOtherProcesses();
}

void raiseDescriptorLimit()
{
    // The universal CRT's maximum, else the older msvcrt's.
    if (_setmaxstdio(8192) == -1)
        _setmaxstdio(2048);
}

} // namespace VaultMemory
