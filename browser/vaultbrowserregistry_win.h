#pragma once

#include <string>

// Where the browsers of Windows find a native-messaging host: the default
// value of the key <browser>\NativeMessagingHosts\<host> names the host's
// manifest file, under HKEY_CURRENT_USER for the user and under
// HKEY_LOCAL_MACHINE for every user. UTF-8 text.
namespace VaultBrowserRegistry {

// The browsers' own keys below Software.
inline constexpr const char *Chrome = "Software\\Google\\Chrome";
inline constexpr const char *Edge = "Software\\Microsoft\\Edge";
inline constexpr const char *Chromium = "Software\\Chromium";
inline constexpr const char *Firefox = "Software\\Mozilla";

enum class Scope { User, Machine };

// The key of one host in one browser.
std::string keyPath(const std::string &browser, const std::string &host);
// The manifest the browser would use; empty when none is registered there.
// The machine's key is read as 32-bit programs see it first, then as
// 64-bit ones do, in the browsers' order.
std::string manifest(Scope scope, const std::string &browser, const std::string &host);
// Registers the manifest for the user, or removes the user's host key (and
// only it); removing what is not there is no failure.
bool write(const std::string &browser, const std::string &host, const std::string &manifestPath);
bool remove(const std::string &browser, const std::string &host);

} // namespace VaultBrowserRegistry
