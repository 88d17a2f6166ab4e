#include "sync/pairing_platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <climits>
#include <cstring>

// The Data Protection API under the user's own scope: only the same user on
// this computer opens the bytes again. The data folder plays no part.
namespace VaultMobile::Platform {

namespace {

// The system's output, wiped before it is given back.
void release(DATA_BLOB &blob)
{
    if (!blob.pbData)
        return;
    ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    blob = {};
}

} // namespace

std::vector<unsigned char> protect(const unsigned char *plain, std::size_t size, const std::string &)
{
    if (size > UINT_MAX)
        return {};
    DATA_BLOB in{DWORD(size), const_cast<BYTE *>(plain)};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"Kovra Zafrela", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    std::vector<unsigned char> sealed(out.pbData, out.pbData + out.cbData);
    release(out);
    return sealed;
}

bool unprotect(const std::vector<unsigned char> &sealed, SecretBytes &plain, const std::string &)
{
    plain.wipe();
    if (sealed.empty() || sealed.size() > UINT_MAX)
        return false;
    DATA_BLOB in{DWORD(sealed.size()), const_cast<BYTE *>(sealed.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    plain.resize(out.cbData);
    if (out.cbData > 0)
        std::memcpy(plain.data(), out.pbData, out.cbData);
    release(out);
    return true;
}

} // namespace VaultMobile::Platform
