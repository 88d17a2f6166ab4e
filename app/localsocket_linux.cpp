#include "app/localsocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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
    struct stat info {};
    const int rc = followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return rc == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string runtimeDirectory(std::string &error)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && privateDirectory(runtime, true))
        return runtime;

    const char *temp = std::getenv("TMPDIR");
    std::string base = temp && temp[0] == '/' ? temp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string dir = base + "/zafrela-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "No se puede crear la carpeta privada de los canales locales: " + std::string(std::strerror(errno));
        return {};
    }
    // An existing directory of that name may belong to someone else or be
    // open to others: never use it then.
    if (!privateDirectory(dir, false)) {
        error = "La carpeta de los canales locales no es privada: " + dir;
        return {};
    }
    return dir;
}

} // namespace

std::string address(const std::string &name, std::string &error)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        error = "Nombre de canal local inválido.";
        return {};
    }
    const std::string dir = runtimeDirectory(error);
    if (dir.empty())
        return {};
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "La ruta del canal local es demasiado larga.";
        return {};
    }
    return path;
}

namespace {

enum class Probe { Answered, Refused, Other };

Probe probe(const std::string &address)
{
    sockaddr_un peer {};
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
    struct stat info {};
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

} // namespace VaultLocalSocket::Platform
