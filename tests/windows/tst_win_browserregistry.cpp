/*
 * Writes, reads back and removes the registry values that tell each browser where a native
 * messaging host's manifest lies. The calls under test write to the user's keys, so values for the
 * machine are planted and cleared by helpers that use the Windows API directly. The tests work on
 * the real keys of the account that runs them: anything already registered under Host is removed.
 * Each one cleans up after itself, and refused relies on that when it expects to find no user
 * value.
 */
#include "browser/vaultbrowserregistry_win.h"
#include "platform/wintext_win.h"
#include "wintest.h"

#include <string>

namespace {

using namespace VaultBrowserRegistry;

const std::string Host = "com.brandolix.zafrela";
// Each constant is itself a registry path, to which userKeys appends the hosts key and the host
// name.
const char *const Browsers[] = {Chrome, Edge, Chromium, Firefox};

std::wstring wide(const std::string &text)
{
    return VaultWinText::wide(text);
}

// The view flag chooses the 32-bit or 64-bit side of the registry. False usually means the user
// may not write there, which machineKeys takes as a reason to skip.
bool setMachine(const std::string &browser, REGSAM view, const std::wstring &value)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(keyPath(browser, Host)).c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                          nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    // A null name sets the key's default value. The size is in bytes and includes the terminating
    // null: three characters take (3 + 1) * 2 = 8.
    const bool set = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                      DWORD((value.size() + 1) * sizeof(wchar_t)))
        == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return set;
}

// The result is ignored because the key may not exist or the user may lack the rights to delete
// it.
void clearMachine(const std::string &browser, REGSAM view)
{
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide(keyPath(browser, Host)).c_str(), view, 0);
}

// Each browser's user key: written, read back where the browser reads it,
// and removed, leaving the browser's other hosts alone.
void userKeys()
{
    // The paths contain non-ASCII letters and a space, and the second is written over the first
    // without a removal in between.
    const std::string paths[] = {"C:\\Users\\Iñaki\\AppData\\Local\\Brandolix\\Zafrela\\com.brandolix.zafrela.json",
                                 "D:\\Año 2026\\chrome.json"};
    for (const char *browser : Browsers) {
        // A machine value left from elsewhere would spoil the check below that the machine scope
        // is empty.
        clearMachine(browser, KEY_WOW64_32KEY);
        clearMachine(browser, KEY_WOW64_64KEY);
        CHECK(remove(browser, Host));
        CHECK(manifest(Scope::User, browser, Host).empty());
        CHECK(write(browser, "com.other.host", "C:\\other.json"));
        for (const std::string &path : paths) {
            CHECK(write(browser, Host, path));
            CHECK_EQ(manifest(Scope::User, browser, Host), path);
            wchar_t value[512];
            // RegGetValueW counts in bytes, so this is 1024 for the 512 characters.
            DWORD size = sizeof(value);
            // The path is spelled out here instead of taken from keyPath, so an error in that
            // function cannot hide by affecting both writing and reading. The flag also requires a
            // plain string value.
            CHECK_EQ(::RegGetValueW(HKEY_CURRENT_USER,
                                    wide(std::string(browser) + "\\NativeMessagingHosts\\" + Host).c_str(), nullptr,
                                    RRF_RT_REG_SZ, nullptr, value, &size),
                     LSTATUS(ERROR_SUCCESS));
            CHECK_EQ(VaultWinText::utf8(value), path);
        }
        // The user's value is no machine-wide registration.
        CHECK(manifest(Scope::Machine, browser, Host).empty());
        CHECK(remove(browser, Host));
        CHECK(manifest(Scope::User, browser, Host).empty());
        // Removing what is already gone succeeds, so the loop can start with a removal whether or
        // not a key exists.
        CHECK(remove(browser, Host));
        CHECK_EQ(manifest(Scope::User, browser, "com.other.host"), std::string("C:\\other.json"));
        CHECK(remove(browser, "com.other.host"));
    }
}

// Names that would reach another key, and empty paths, are refused.
void refused()
{
    CHECK(!write(Chrome, "..\\..\\Run", "C:\\x.json"));
    CHECK(!write(Chrome, "", "C:\\x.json"));
    CHECK(!write(Chrome, Host, ""));
    CHECK(!remove(Chrome, "a\\b"));
    CHECK(!remove(Chrome, ""));
    CHECK(manifest(Scope::User, Chrome, Host).empty());
}

// The machine's registration, from either registry view, 32-bit first; a
// value to expand is expanded.
void machineKeys()
{
    clearMachine(Chrome, KEY_WOW64_32KEY);
    clearMachine(Chrome, KEY_WOW64_64KEY);
    // The first write doubles as a test of the user's rights. With the 32-bit view empty, the
    // lookup after it has to go on to the 64-bit one.
    if (!setMachine(Chrome, KEY_WOW64_64KEY, L"C:\\Program Files\\Zafrela\\host64.json"))
        WinTest::skip("HKEY_LOCAL_MACHINE cannot be written by this user");
    CHECK_EQ(manifest(Scope::Machine, Chrome, Host), std::string("C:\\Program Files\\Zafrela\\host64.json"));
    // Both views now hold a value, so the result shows which one wins.
    CHECK(setMachine(Chrome, KEY_WOW64_32KEY, L"C:\\Program Files (x86)\\Zafrela\\host32.json"));
    CHECK_EQ(manifest(Scope::Machine, Chrome, Host), std::string("C:\\Program Files (x86)\\Zafrela\\host32.json"));
    CHECK(manifest(Scope::User, Chrome, Host).empty());
    clearMachine(Chrome, KEY_WOW64_32KEY);
    clearMachine(Chrome, KEY_WOW64_64KEY);
    CHECK(manifest(Scope::Machine, Chrome, Host).empty());

    // The value is set through the API because write stores a plain string, and this case needs
    // one of the expandable type.
    HKEY key = nullptr;
    CHECK_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, wide(keyPath(Edge, Host)).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    const std::wstring value = L"%SystemRoot%\\host.json";
    ::RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                     DWORD((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    wchar_t root[MAX_PATH];
    // On success the size leaves out the terminating null, so "C:\Windows" gives 10 and the string
    // built from it below has no stray character.
    const DWORD size = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    CHECK(size > 0);
    CHECK_EQ(manifest(Scope::User, Edge, Host), VaultWinText::utf8(std::wstring(root, size) + L"\\host.json"));
    CHECK(remove(Edge, Host));
}

} // namespace

int main()
{
    return WinTest::run({{"userKeys", userKeys}, {"refused", refused}, {"machineKeys", machineKeys}});
}
