#include "browser/vaultbrowserpeer.h"

#include "app/processinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <climits>

#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace VaultBrowserPeer {

namespace Platform {

Process inspect(unsigned long pid)
{
    if (pid == 0 || pid > INT_MAX)
        return {};
    // Everything is read through one handle on the process's directory, so
    // a process that ends and has its id reused meanwhile reads as gone.
    const VaultProcessInfo::Process source(static_cast<long long>(pid));
    VaultProcessInfo::Stat info;
    if (!source.stat(info) || info.id != pid || info.parent > UINT32_MAX || info.startTime == UINT64_MAX)
        return {};
    Process process;
    process.processId = std::uint32_t(info.id);
    process.parentProcessId = std::uint32_t(info.parent);
    process.imagePath = source.image();
    // Clock ticks since boot; one added so that 0 keeps meaning unreadable.
    process.creationTime = info.startTime + 1;
    return process;
}

bool client(long long socket, unsigned long &pid)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (socket < 0 || socket > INT_MAX || ::getsockopt(int(socket), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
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
        u"/usr/lib/firefox-esr/firefox-esr"_s, u"/usr/lib/firefox/firefox"_s,
        u"/usr/lib/firefox/firefox-bin"_s,     u"/opt/firefox/firefox"_s,
        u"/opt/firefox/firefox-bin"_s,         u"/usr/lib/chromium/chromium"_s,
        u"/opt/google/chrome/chrome"_s,        u"/opt/microsoft/msedge/msedge"_s,
    };
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (!data.isEmpty() && QDir::isAbsolutePath(data))
        result.vexo = real(data + u"/Programs/vexo-browser/vexo"_s);
    return result;
}

} // namespace VaultBrowserPeer
