#include "sync/pairing_platform.h"
#include "wintest.h"

#include <cstring>

using VaultMobile::Platform::SecretBytes;

namespace {

std::vector<unsigned char> bytes(const std::string &text)
{
    return {text.begin(), text.end()};
}

// A pairing code and other sizes come back as they went in.
void roundTrip()
{
    for (const std::string &plain :
         {std::string("a"), std::string("Zk3_-9QmX1pL0sT7uV2wY4aB6cD8eF0gH2iJ4kL6mN8"), std::string(5000, 'x')}) {
        const std::vector<unsigned char> sealed
            = VaultMobile::Platform::protect(bytes(plain).data(), plain.size(), std::string());
        CHECK(!sealed.empty());
        // The protected bytes never hold the code as it is.
        CHECK(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()) == sealed.end()
              || plain.size() == 1);
        SecretBytes opened;
        CHECK(VaultMobile::Platform::unprotect(sealed, opened, std::string()));
        CHECK_EQ(std::string(reinterpret_cast<const char *>(opened.data()), opened.size()), plain);
    }
}

// A changed byte anywhere, a cut or an empty value opens nothing and leaves
// nothing behind.
void damagedRefused()
{
    const std::string plain = "Zk3_-9QmX1pL0sT7uV2wY4aB6cD8eF0gH2iJ4kL6mN8";
    const std::vector<unsigned char> sealed
        = VaultMobile::Platform::protect(bytes(plain).data(), plain.size(), std::string());
    CHECK(sealed.size() > 40);
    std::vector<std::vector<unsigned char>> damaged;
    for (const std::size_t at : {std::size_t(0), std::size_t(20), sealed.size() / 2, sealed.size() - 1}) {
        damaged.push_back(sealed);
        damaged.back()[at] ^= 0x01;
    }
    damaged.emplace_back(sealed.begin(), sealed.end() - 1);
    damaged.emplace_back();
    for (const auto &value : damaged) {
        SecretBytes opened(8);
        CHECK(!VaultMobile::Platform::unprotect(value, opened, std::string()));
        CHECK_EQ(opened.size(), std::size_t(0));
    }
}

// Growing keeps the bytes; wiping leaves none.
void secretBytes()
{
    SecretBytes secret(4);
    std::memcpy(secret.data(), "abcd", 4);
    secret.resize(6);
    CHECK(std::memcmp(secret.data(), "abcd\0\0", 6) == 0);
    secret.wipe();
    CHECK_EQ(secret.size(), std::size_t(0));
}

} // namespace

int main()
{
    return WinTest::run({{"roundTrip", roundTrip}, {"damagedRefused", damagedRefused}, {"secretBytes", secretBytes}});
}
