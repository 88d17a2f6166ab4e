#pragma once

#include "platform/vaultwipe.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// The operating-system part of the pairing code's protection, in standard
// types only (one source file per platform).
namespace VaultMobile::Platform {

// Bytes that overwrite themselves when they go.
class SecretBytes
{
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size)
        : bytes(size)
    {
    }
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    unsigned char *data() { return bytes.data(); }
    const unsigned char *data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    void resize(std::size_t size)
    {
        // A reallocation would leave the old block behind unwiped.
        SecretBytes larger;
        larger.bytes.resize(size);
        std::copy_n(bytes.begin(), std::min(size, bytes.size()), larger.bytes.begin());
        wipe();
        bytes.swap(larger.bytes);
    }
    void wipe()
    {
        if (!bytes.empty())
            VaultMemory::wipe(bytes.data(), bytes.size());
        bytes.clear();
    }

private:
    std::vector<unsigned char> bytes;
};

// Protects `size` bytes at `plain` for the current user; empty when it
// cannot. `dataFolder` is the user's data folder of the program.
std::vector<unsigned char> protect(const unsigned char *plain, std::size_t size, const std::string &dataFolder);

// Opens bytes made by protect() for the same user into `plain`; false for
// damaged bytes or another user's.
bool unprotect(const std::vector<unsigned char> &sealed, SecretBytes &plain, const std::string &dataFolder);

} // namespace VaultMobile::Platform
