/*
 * Keeps the start-at-login command as one string value under the current user's Run key, whose
 * commands Windows runs at log-on. Text is UTF-8 for the callers and UTF-16 in the registry,
 * converted on the way in and out. A changed value counts as done only when the key was flushed
 * too.
 */
#include "desktop/vaultstartup_platform.h"
#include "platform/wintext_win.h"

namespace VaultStartup::Platform {

namespace {

constexpr wchar_t RunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t ValueName[] = L"BrandolixZafrela";

} // namespace

std::string programPath()
{
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        std::wstring path(capacity, L'\0');
        const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), capacity);
        if (size == 0)
            return {};
        // A size equal to the capacity means the path was cut short, so the next round doubles the
        // buffer, from 260 to 520 characters and so on.
        if (size < capacity) {
            path.resize(size);
            return VaultWinText::utf8(path);
        }
    }
    return {};
}

// A Windows path holds no double quote, so quoting it needs no escapes.
std::string startCommand(const std::string &program)
{
    return "\"" + program + "\" --vault-background";
}

std::string command()
{
    // The first call asks only for the size in bytes, the second fills a buffer of that size.
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, RunKey, ValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS
        || size < sizeof(wchar_t))
        return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, RunKey, ValueName, RRF_RT_REG_SZ, nullptr, value.data(), &size)
        != ERROR_SUCCESS)
        return {};
    // The size counts the terminating zero.
    value.resize(size / sizeof(wchar_t));
    // Zeros stored as part of the value would make the comparison in enabled() fail.
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return VaultWinText::utf8(value);
}

bool write(const std::string &command)
{
    const std::wstring value = VaultWinText::wide(command);
    if (value.empty())
        return false;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    // The registry counts bytes with the terminating zero: 10 UTF-16 units give 22.
    const auto bytes = DWORD((value.size() + 1) * sizeof(wchar_t));
    bool written = ::RegSetValueExW(key, ValueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()), bytes)
        == ERROR_SUCCESS;
    // The flush stands first so that it runs even after a failed write.
    written = ::RegFlushKey(key) == ERROR_SUCCESS && written;
    ::RegCloseKey(key);
    return written;
}

bool remove()
{
    HKEY key = nullptr;
    const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, RunKey, 0, KEY_SET_VALUE, &key);
    // A missing key, like a missing value below, already is the wanted state.
    if (opened == ERROR_FILE_NOT_FOUND)
        return true;
    if (opened != ERROR_SUCCESS)
        return false;
    const LSTATUS deleted = ::RegDeleteValueW(key, ValueName);
    const bool flushed = ::RegFlushKey(key) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) && flushed;
}

} // namespace VaultStartup::Platform
