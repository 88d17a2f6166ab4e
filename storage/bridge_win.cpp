#include "storage/bridge.h"
#include "storage/bridge_platform.h"

#include <QCoreApplication>
#include <QProcess>

namespace Bridge::Platform {

// The embedded interpreter shipped in the installation folder.
const char *interpreterPath()
{
    return "/python/python.exe";
}

long currentProcess()
{
    return long(QCoreApplication::applicationPid());
}

// A Windows process is confined from outside (a job object), not from within.
void confineEngine(long, std::uint64_t, std::uint64_t) { }

bool endedByCeiling(int)
{
    return false;
}

} // namespace Bridge::Platform

namespace Bridge {

// Not built yet on Windows: the job object with its memory, time and
// kill-on-close limits belongs to the Windows port.
void confine(QProcess &, const Limits &) { }

} // namespace Bridge
