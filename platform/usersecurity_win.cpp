#include "platform/usersecurity_win.h"

#include <sddl.h>

#include <vector>

std::wstring VaultUserSecurity::userSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring result;
    LPWSTR text = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        result = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return result;
}

VaultUserSecurity::VaultUserSecurity()
{
    const std::wstring user = userSid();
    if (user.empty())
        return;
    // Protected (P): full access for the user and the system, nobody else.
    const std::wstring text = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        descriptor = nullptr;
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = descriptor;
    security.bInheritHandle = FALSE;
}

VaultUserSecurity::~VaultUserSecurity()
{
    if (descriptor)
        ::LocalFree(descriptor);
}
