#include "browser/vaultbrowserpeer.h"

#include "platform/processinfo.h"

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

// As the XDG rules say: unset, empty or relative means the default.
QString dataHome()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.startsWith(u'/'))
        return data;
    const QString home = qEnvironmentVariable("HOME");
    return home.startsWith(u'/') ? home + u"/.local/share"_s : QString();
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
    for (const QString &shell : {u"/bin/sh"_s, u"/bin/bash"_s}) {
        const QString path = real(shell);
        if (rootOnly(path) && !result.shells.contains(path))
            result.shells.append(path);
    }
    // The browsers' own executables at their install places, as the process
    // table names them; never through a link, and only where root alone can
    // change them.
    for (const QString &browser : {
             u"/usr/lib/firefox-esr/firefox-esr"_s,
             u"/usr/lib/firefox/firefox"_s,
             u"/usr/lib/firefox/firefox-bin"_s,
             u"/opt/firefox/firefox"_s,
             u"/opt/firefox/firefox-bin"_s,
             u"/usr/lib/chromium/chromium"_s,
             u"/opt/google/chrome/chrome"_s,
             u"/opt/microsoft/msedge/msedge"_s,
         }) {
        if (rootOnly(browser))
            result.browsers.append(browser);
    }
    // Vexo where the user could replace it is anyone's program of the user.
    const QString data = dataHome();
    const QString vexo = QDir::cleanPath(data + u"/Programs/vexo-browser/vexo"_s);
    if (!data.isEmpty() && rootOnly(vexo))
        result.vexo = vexo;
    return result;
}

} // namespace VaultBrowserPeer
