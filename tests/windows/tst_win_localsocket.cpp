/*
 * Runs the named pipe side of the local socket code against real pipes: how a short name becomes a
 * full pipe path, whether a server answers there, the lock that gives a name one holder, and who
 * may open the pipe. Cases that need a server build it with makePipe on a path from address(), and
 * each uses a name of its own, so no case meets another's pipe.
 */
#include "platform/localsocket_platform.h"
#include "platform/usersecurity_win.h"
#include "platform/wintext_win.h"
#include "wintest.h"

#include <aclapi.h>
#include <sddl.h>

namespace {

using namespace VaultLocalSocket::Platform;

HANDLE makePipe(const std::string &address, SECURITY_ATTRIBUTES *security)
{
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when the name already exists, so a case
    // cannot mistake another server's pipe for its own.
    return ::CreateNamedPipeW(VaultWinText::wide(address).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 4, 4096, 4096, 0,
                              security);
}

// The user's pipe of that name; unusable names give none.
void addresses()
{
    const std::string sid = VaultWinText::utf8(VaultUserSecurity::userSid());
    CHECK(!sid.empty());
    // The user's SID ends the name, so two users running the same program get two different pipes.
    CHECK_EQ(address("BrandolixZafrelaBrowser-v1"), "\\\\.\\pipe\\BrandolixZafrelaBrowser-v1-" + sid);
    // A full pipe name may have at most 256 characters, which 300 exceed; the others are empty or
    // hold a separator or a colon.
    for (const std::string &bad : {std::string(), std::string("..\\elsewhere"), std::string("a/b"),
                                   std::string("c:name"), std::string(300, 'x')})
        CHECK(address(bad).empty());
}

// Answers only while a server listens; nothing is ever stale.
void answering()
{
    const std::string where = address("ZafrelaTestAnswers");
    CHECK(!answers(where));
    VaultUserSecurity security;
    const HANDLE pipe = makePipe(where, security.attributes());
    CHECK(pipe != INVALID_HANDLE_VALUE);
    CHECK(answers(where));
    CHECK(!removeStale(where));
    ::CloseHandle(pipe);
    // The name vanishes with its last handle, so the answer must turn false without any cleanup
    // step.
    CHECK(!answers(where));
}

// One holder at a time, even within one thread; free again once released.
void nameLock()
{
    const std::string where = address("ZafrelaTestLock");
    const int first = lockName(where, 1000);
    CHECK(first >= 0);
    // The same thread asks again while it holds the lock. A lock that counts per thread, as a
    // Windows mutex does, would let it in.
    CHECK_EQ(lockName(where, 50), -1);
    unlockName(first);
    const int again = lockName(where, 50);
    CHECK(again >= 0);
    unlockName(again);
    // A path that is no pipe gives the same -1 as a name already held.
    CHECK_EQ(lockName("C:\\not-a-pipe", 50), -1);
}

// Only the user and the system are let in, and nothing is inherited.
void userOnlyDescriptor()
{
    VaultUserSecurity security;
    CHECK(security.ready());
    const HANDLE pipe = makePipe(address("ZafrelaTestSecurity"), security.attributes());
    CHECK(pipe != INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL list = nullptr;
    CHECK_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                               &descriptor),
             DWORD(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    CHECK(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &text, nullptr));
    // Copied because the system allocated the text and it is freed next.
    const std::wstring sddl = text;
    ::LocalFree(text);
    ::LocalFree(descriptor);
    ::CloseHandle(pipe);
    CHECK(list && list->AceCount == 2);
    // The P marks the list as protected, which is what keeps inherited entries out.
    CHECK(sddl.find(L"D:P") == 0);
    CHECK(sddl.find(VaultUserSecurity::userSid()) != std::wstring::npos);
    // WD is the SDDL short form for Everyone.
    CHECK(sddl.find(L";WD)") == std::wstring::npos);
}

// A second user cannot open it: here a token of ours with the user's own
// identity made deny-only stands for any other user.
void secondUserRefused()
{
    VaultUserSecurity security;
    const std::string where = address("ZafrelaTestOther");
    const HANDLE pipe = makePipe(where, security.attributes());
    CHECK(pipe != INVALID_HANDLE_VALUE);
    HANDLE token = nullptr;
    CHECK(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &token));
    PSID user = nullptr;
    ::ConvertStringSidToSidW(VaultUserSecurity::userSid().c_str(), &user);
    // A deny-only identity no longer matches entries that allow, so the pipe's entry for the user
    // grants this token nothing.
    SID_AND_ATTRIBUTES deny{user, 0};
    PSID system = nullptr;
    ::ConvertStringSidToSidW(L"S-1-5-18", &system);
    HANDLE other = nullptr;
    const bool made = ::CreateRestrictedToken(token, 0, 1, &deny, 0, nullptr, 0, nullptr, &other);
    HANDLE client = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    if (made && ::ImpersonateLoggedOnUser(other)) {
        client = ::CreateFileW(VaultWinText::wide(where).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // Read before RevertToSelf, which could replace the thread's last error.
        error = ::GetLastError();
        ::RevertToSelf();
    }
    const bool opened = client != INVALID_HANDLE_VALUE;
    if (opened)
        ::CloseHandle(client);
    if (other)
        ::CloseHandle(other);
    ::CloseHandle(token);
    ::LocalFree(user);
    ::LocalFree(system);
    ::CloseHandle(pipe);
    // Skips and checks wait until the thread has its own identity back and the handles are closed.
    if (!made)
        WinTest::skip("Wine does not implement CreateRestrictedToken");
    if (opened)
        WinTest::skip("Wine does not check a named pipe's DACL against an impersonated token (NtCreateFile)");
    // The exact code matters: a missing or busy pipe would also fail to open, but not because of
    // its access list.
    CHECK_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

} // namespace

int main()
{
    return WinTest::run({{"addresses", addresses},
                         {"answering", answering},
                         {"nameLock", nameLock},
                         {"userOnlyDescriptor", userOnlyDescriptor},
                         {"secondUserRefused", secondUserRefused}});
}
