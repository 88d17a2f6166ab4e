#include "browser/vaultbrowserpeer.h"

#include "app/processinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace VaultBrowserPeer {

namespace Platform {

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
};

std::string readStat(int directory)
{
    const Descriptor file(::openat(directory, "stat", O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return {};
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        text.append(chunk, std::size_t(got));
        if (text.size() > 16384)
            return {};
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The path of the running executable, only while that file is still the
// one at the path: a deleted or replaced image (reported with " (deleted)")
// gives nothing.
std::string image(int directory)
{
    char path[PATH_MAX];
    const ssize_t length = ::readlinkat(directory, "exe", path, sizeof(path));
    if (length <= 0 || std::size_t(length) >= sizeof(path))
        return {};
    std::string result(path, std::size_t(length));
    struct stat running {};
    struct stat named {};
    if (::fstatat(directory, "exe", &running, 0) != 0 || ::stat(result.c_str(), &named) != 0)
        return {};
    if (running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return {};
    return result;
}

} // namespace

Process inspect(unsigned long pid)
{
    if (pid == 0 || pid > INT_MAX)
        return {};
    // Everything is read through one handle on the process's directory, so
    // a process that ends and has its id reused meanwhile reads as gone.
    const std::string where = "/proc/" + std::to_string(pid);
    const Descriptor directory(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0)
        return {};
    VaultProcessInfo::Stat info;
    if (!VaultProcessInfo::parseStat(readStat(directory.fd), info) || info.id != pid || info.parent > UINT32_MAX
        || info.startTime == UINT64_MAX)
        return {};
    Process process;
    process.processId = std::uint32_t(info.id);
    process.parentProcessId = std::uint32_t(info.parent);
    process.imagePath = image(directory.fd);
    // Clock ticks since boot; one added so that 0 keeps meaning unreadable.
    process.creationTime = info.startTime + 1;
    return process;
}

bool client(long long socket, unsigned long &pid)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (socket < 0 || socket > INT_MAX
        || ::getsockopt(int(socket), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return false;
    if (credentials.uid != ::geteuid() || credentials.pid <= 0)
        return false;
    pid = static_cast<unsigned long>(credentials.pid);
    return true;
}

bool caseSensitivePaths()
{
    return true;
}

} // namespace Platform

namespace {

QString real(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

Executables executables()
{
    Executables result;
    result.interpreter = real(QCoreApplication::applicationDirPath() + u"/python/bin/python3"_s);
    for (const QString &shell : {u"/bin/sh"_s, u"/bin/bash"_s}) {
        const QString path = real(shell);
        if (!path.isEmpty() && !result.shells.contains(path))
            result.shells.append(path);
    }
    // The browsers' own executables at their install places, as the process
    // table names them; never resolved through a link someone could move.
    result.browsers = {
        u"/usr/lib/firefox-esr/firefox-esr"_s,
        u"/usr/lib/firefox/firefox"_s,
        u"/usr/lib/firefox/firefox-bin"_s,
        u"/opt/firefox/firefox"_s,
        u"/opt/firefox/firefox-bin"_s,
        u"/usr/lib/chromium/chromium"_s,
        u"/opt/google/chrome/chrome"_s,
        u"/opt/microsoft/msedge/msedge"_s,
    };
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (!data.isEmpty() && QDir::isAbsolutePath(data))
        result.vexo = real(data + u"/Programs/vexo-browser/vexo"_s);
    return result;
}

} // namespace VaultBrowserPeer
