#include "browser/vaultbrowserpeer.h"

#include "platform/processinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <climits>
#include <cstdlib>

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
    std::uint64_t thread = 0;
    if (source.firstThread(thread) && thread != UINT64_MAX)
        process.threadTime = thread + 1;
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

std::vector<std::string> shellPaths()
{
    return {"/bin/sh", "/bin/bash"};
}

// The browsers' own executables at their install places, as the process
// table names them.
std::vector<std::string> browserPaths()
{
    return {
        "/usr/lib/firefox-esr/firefox-esr", "/usr/lib/firefox/firefox",
        "/usr/lib/firefox/firefox-bin",     "/opt/firefox/firefox",
        "/opt/firefox/firefox-bin",         "/usr/lib/chromium/chromium",
        "/opt/google/chrome/chrome",        "/opt/microsoft/msedge/msedge",
    };
}

// Below the data home as the XDG rules say: unset, empty or relative means
// the default.
std::string vexoPath()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && data[0] == '/') {
        base = data;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || home[0] != '/')
            return {};
        base = std::string(home) + "/.local/share";
    }
    return base + "/Programs/vexo-browser/vexo";
}

} // namespace Platform

namespace {

QString real(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

bool rootOnly(const QString &path)
{
    return !path.isEmpty() && VaultProcessInfo::rootOnly(QFile::encodeName(path).toStdString());
}

// The interpreter beside the program at program, a real path.
QString interpreterBeside(const QString &program)
{
    if (program.isEmpty())
        return {};
    QString path = QFileInfo(program).path() + u"/python/bin/python3"_s;
    if (rootOnly(path))
        return path;
    // A program that others than root may replace too (a build folder):
    // whoever can replace its interpreter can replace the program. Only the
    // file in its folder counts, never a link to one elsewhere.
    if (!rootOnly(program) && real(path) == path)
        return path;
    return {};
}

} // namespace

Executables executables()
{
    return executables(QCoreApplication::applicationFilePath());
}

Executables executables(const QString &applicationFile)
{
    Executables result;
    result.interpreter = interpreterBeside(real(applicationFile));
    for (const std::string &shell : Platform::shellPaths()) {
        const QString path = real(QString::fromStdString(shell));
        if (rootOnly(path) && !result.shells.contains(path))
            result.shells.append(path);
    }
    // Never through a link, and only where root alone can change them.
    for (const std::string &browser : Platform::browserPaths()) {
        if (rootOnly(QString::fromStdString(browser)))
            result.browsers.append(QString::fromStdString(browser));
    }
    // Vexo where the user could replace it is anyone's program of the user.
    const std::string vexoPath = Platform::vexoPath();
    const QString vexo = QDir::cleanPath(QString::fromStdString(vexoPath));
    if (!vexoPath.empty() && rootOnly(vexo))
        result.vexo = vexo;
    return result;
}

} // namespace VaultBrowserPeer
