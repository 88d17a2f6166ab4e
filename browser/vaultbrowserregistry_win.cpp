/*
 * Looks up, registers and removes a native-messaging host's manifest path in the Windows registry.
 * Text comes in as UTF-8, is widened for the registry calls and is turned back into UTF-8 on
 * reading. Lookups can go to the user's or the machine's hive, while changes touch the user's
 * alone. No state is kept between calls: a key that was opened is closed again before the function
 * returns.
 */
#include "browser/vaultbrowserregistry_win.h"
#include "platform/wintext_win.h"

namespace VaultBrowserRegistry {

namespace {

// The key's default value as a string (a REG_EXPAND_SZ one expanded);
// empty when there is none.
std::string defaultValue(HKEY root, const std::wstring &key, REGSAM view)
{
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
        return {};
    std::wstring value;
    DWORD size = 0;
    LSTATUS status = ::RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    // The value may grow between the two calls.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 3; ++attempt) {
        // The size is in bytes: 20 reported bytes give 10 + 1 = 11 characters, so 22 bytes are
        // offered to the next read.
        value.assign(size / sizeof(wchar_t) + 1, L'\0');
        size = DWORD(value.size() * sizeof(wchar_t));
        status = ::RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size);
        if (status != ERROR_MORE_DATA)
            break;
        status = ERROR_SUCCESS;
    }
    ::RegCloseKey(opened);
    if (status != ERROR_SUCCESS)
        return {};
    // The returned size counts the terminator, which std::string must not carry: 20 bytes become
    // 10 characters, and the loop strips the closing null to leave 9.
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return VaultWinText::utf8(value);
}

} // namespace

std::string keyPath(const std::string &browser, const std::string &host)
{
    return browser + "\\NativeMessagingHosts\\" + host;
}

std::string manifest(Scope scope, const std::string &browser, const std::string &host)
{
    const std::wstring key = VaultWinText::wide(keyPath(browser, host));
    // An empty subkey would open the hive's root and read its default value instead.
    if (key.empty())
        return {};
    if (scope == Scope::User)
        return defaultValue(HKEY_CURRENT_USER, key, 0);
    std::string found = defaultValue(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY);
    // A 32-bit value that is empty or unreadable counts as absent too.
    return found.empty() ? defaultValue(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY) : found;
}

bool write(const std::string &browser, const std::string &host, const std::string &manifestPath)
{
    const std::wstring key = VaultWinText::wide(keyPath(browser, host));
    const std::wstring value = VaultWinText::wide(manifestPath);
    // An empty host would set the default value of NativeMessagingHosts itself, and a backslash
    // would place the key deeper than one level below it.
    if (key.empty() || value.empty() || host.empty() || host.find('\\') != std::string::npos)
        return false;
    HKEY opened = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr)
        != ERROR_SUCCESS)
        return false;
    // REG_SZ data includes its terminator: 10 characters take 22 bytes.
    const auto bytes = DWORD((value.size() + 1) * sizeof(wchar_t));
    bool written = ::RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()), bytes)
        == ERROR_SUCCESS;
    written = ::RegFlushKey(opened) == ERROR_SUCCESS && written;
    ::RegCloseKey(opened);
    return written;
}

bool remove(const std::string &browser, const std::string &host)
{
    // The parent is opened, not the host's key, because the tree is deleted by its name below an
    // open key.
    const std::wstring parent = VaultWinText::wide(browser + "\\NativeMessagingHosts");
    const std::wstring name = VaultWinText::wide(host);
    if (parent.empty() || name.empty() || host.find('\\') != std::string::npos)
        return false;
    HKEY opened = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0,
                                           DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
    // Without the parent key no host can be registered, so the work is already done.
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    if (status != ERROR_SUCCESS)
        return false;
    // The host's key with anything below it; never the browser's own keys.
    const LSTATUS deleted = ::RegDeleteTreeW(opened, name.c_str());
    const bool flushed = ::RegFlushKey(opened) == ERROR_SUCCESS;
    ::RegCloseKey(opened);
    return (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) && flushed;
}

} // namespace VaultBrowserRegistry
