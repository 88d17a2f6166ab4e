#include "storage/vaultfile_platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <io.h>

#include <utility>

// Qt's save file replaces the vault with MoveFileExW, which leaves the old
// file in place when it fails; what remains is forcing the bytes out first.
namespace VaultFile::Platform {

namespace {

// The system's text for an error, as Qt gives it: without the line end,
// in the code page Qt's local 8-bit text uses.
std::string systemText(DWORD code)
{
    LPWSTR text = nullptr;
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message(text ? text : L"", size);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    if (message.empty())
        return {};
    const int bytes
        = ::WideCharToMultiByte(CP_ACP, 0, message.data(), int(message.size()), nullptr, 0, nullptr, nullptr);
    std::string local(std::size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        ::WideCharToMultiByte(CP_ACP, 0, message.data(), int(message.size()), local.data(), bytes, nullptr, nullptr);
    return local;
}

std::wstring wide(const std::string &text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(), size);
    return result;
}

} // namespace

bool syncFile(int handle, std::string &error)
{
    if (handle < 0)
        return true;
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(handle));
    if (file == INVALID_HANDLE_VALUE) {
        error = systemText(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::FlushFileBuffers(file))
        return true;
    const DWORD code = ::GetLastError();
    // Devices and pipes have nothing to force out.
    if (code == ERROR_INVALID_FUNCTION)
        return true;
    error = systemText(code);
    return false;
}

// Opened with write access, a folder can be flushed on NTFS; elsewhere the
// system refuses and the rename's own write-through is all there is.
bool syncFolder(const std::string &folder)
{
    const std::wstring path = folder.size() < 32768 ? wide(folder) : std::wstring();
    if (path.empty())
        return false;
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool synced = ::FlushFileBuffers(handle);
    ::CloseHandle(handle);
    return synced;
}

Failure failureOf(const std::string &text)
{
    static const std::pair<DWORD, Failure> known[] = {
        {ERROR_ACCESS_DENIED, Failure::Permission},  {ERROR_SHARING_VIOLATION, Failure::Permission},
        {ERROR_LOCK_VIOLATION, Failure::Permission}, {ERROR_DISK_FULL, Failure::DiskFull},
        {ERROR_HANDLE_DISK_FULL, Failure::DiskFull}, {ERROR_WRITE_PROTECT, Failure::ReadOnly},
        {ERROR_FILE_NOT_FOUND, Failure::Missing},    {ERROR_PATH_NOT_FOUND, Failure::Missing},
        {ERROR_FILE_TOO_LARGE, Failure::TooLarge},
    };
    if (text.empty())
        return Failure::Other;
    for (const auto &[code, failure] : known) {
        if (text == systemText(code))
            return failure;
    }
    return Failure::Other;
}

} // namespace VaultFile::Platform
