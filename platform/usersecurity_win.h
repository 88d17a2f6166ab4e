#pragma once

#include <windows.h>

#include <string>

// Security attributes that let only the current user (and the system) open
// an object: the lock of a local server's name, a named pipe. Its
// descriptor is protected, so nothing inherited widens it.
class VaultUserSecurity
{
public:
    VaultUserSecurity();
    ~VaultUserSecurity();
    VaultUserSecurity(const VaultUserSecurity &) = delete;
    VaultUserSecurity &operator=(const VaultUserSecurity &) = delete;

    bool ready() const { return descriptor != nullptr; }
    // Null when not ready: callers then make nothing rather than an object
    // anyone may open.
    SECURITY_ATTRIBUTES *attributes() { return ready() ? &security : nullptr; }

    // The current user's security identifier as text ("S-1-5-21-..."); empty
    // when the process token cannot be read.
    static std::wstring userSid();

private:
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES security{};
};
