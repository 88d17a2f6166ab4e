#include "platform/localsocket_platform.h"
#include "platform/usersecurity_win.h"
#include "platform/wintext_win.h"

namespace VaultLocalSocket::Platform {

namespace {

constexpr std::wstring_view PipePrefix = L"\\\\.\\pipe\\";

} // namespace

// Pipe names are one name space for all users; the user's identifier in
// the name keeps two users' programs apart.
std::string address(const std::string &name)
{
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos)
        return {};
    const std::wstring wideName = VaultWinText::wide(name);
    const std::wstring user = VaultUserSecurity::userSid();
    if (wideName.empty() || user.empty())
        return {};
    const std::wstring pipe = std::wstring(PipePrefix) + wideName + L"-" + user;
    // The system's limit on a pipe's full name.
    return pipe.size() <= 256 ? VaultWinText::utf8(pipe) : std::string();
}

// A pipe goes away with its server's last handle: nothing is ever left over.
bool removeStale(const std::string &)
{
    return false;
}

bool answers(const std::string &address)
{
    const std::wstring pipe = VaultWinText::wide(address);
    if (pipe.empty())
        return false;
    const HANDLE client = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (client != INVALID_HANDLE_VALUE) {
        ::CloseHandle(client);
        return true;
    }
    // Every instance busy with other clients is a live server too.
    return ::GetLastError() == ERROR_PIPE_BUSY;
}

int lockName(const std::string &address, int timeoutMs)
{
    std::wstring pipe = VaultWinText::wide(address);
    if (pipe.size() <= PipePrefix.size() || pipe.compare(0, PipePrefix.size(), PipePrefix) != 0)
        return -1;
    // A semaphore of one of this session, named after the pipe, that only
    // the user opens: unlike a mutex it does not let its holder in twice.
    // When every holder ends the system deletes it.
    const std::wstring name = L"Local\\" + pipe.substr(PipePrefix.size()) + L".lock";
    VaultUserSecurity security;
    if (!security.ready())
        return -1;
    const HANDLE lock = ::CreateSemaphoreW(security.attributes(), 1, 1, name.c_str());
    if (!lock)
        return -1;
    if (::WaitForSingleObject(lock, DWORD(timeoutMs < 0 ? 0 : timeoutMs)) == WAIT_OBJECT_0)
        return int(HandleToLong(lock));
    ::CloseHandle(lock);
    return -1;
}

void unlockName(int handle)
{
    if (handle < 0)
        return;
    const HANDLE lock = LongToHandle(handle);
    ::ReleaseSemaphore(lock, 1, nullptr);
    ::CloseHandle(lock);
}

} // namespace VaultLocalSocket::Platform
