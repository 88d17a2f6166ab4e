#include "platform/localsocket_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace VaultLocalSocket::Platform {

namespace {

// A directory only this user can enter: sockets in it cannot be taken over
// or pre-created by anyone else.
bool privateDirectory(const std::string &path, bool followLink)
{
    struct stat info
    {
    };
    const int rc = followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return rc == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The user's own home: $HOME when it names a folder, else the account's.
std::string homeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string runtimeDirectory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && privateDirectory(runtime, true))
        return runtime;

    // Not a shared temp name: anyone can create that first and keep us from
    // starting. Inside the home only the user creates folders.
    std::string home = homeDirectory();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.empty())
        return {};
    std::string dir = (home == "/" ? std::string() : home) + "/.zafrela-run";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // Ours but opened up by hand: closed again. Anything else (another
    // owner, a link, a file) is never used.
    struct stat info
    {
    };
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) != 0)
        ::chmod(dir.c_str(), 0700);
    return privateDirectory(dir, false) ? dir : std::string();
}

} // namespace

std::string address(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const std::string dir = runtimeDirectory();
    if (dir.empty())
        return {};
    std::string path = dir + "/" + name;
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

namespace {

enum class Probe { Answered, Refused, Other };

Probe probe(const std::string &address)
{
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    if (address.size() >= sizeof(peer.sun_path))
        return Probe::Other;
    std::memcpy(peer.sun_path, address.c_str(), address.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Probe::Other;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer));
    const int reason = errno;
    ::close(fd);
    // A full backlog (EAGAIN) is a live server too.
    if (rc == 0 || reason == EAGAIN)
        return Probe::Answered;
    return reason == ECONNREFUSED ? Probe::Refused : Probe::Other;
}

} // namespace

bool removeStale(const std::string &address)
{
    struct stat info
    {
    };
    if (::lstat(address.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // Only a refused connection proves that nobody listens any more.
    if (probe(address) != Probe::Refused)
        return false;
    return ::unlink(address.c_str()) == 0;
}

bool answers(const std::string &address)
{
    return probe(address) == Probe::Answered;
}

int lockName(const std::string &address, int timeoutMs)
{
    const std::string path = address + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // The holder only checks and listens; one that hangs must not stop
    // every later start for good.
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= timeoutMs)
            break;
        ::poll(nullptr, 0, 10);
    }
    ::close(fd);
    return -1;
}

void unlockName(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

} // namespace VaultLocalSocket::Platform
