#include "storage/bridge.h"
#include "storage/bridge_platform.h"
#include "storage/bridgejob_win.h"

#include <QProcess>

#include <memory>

namespace Bridge {

// The job lives as long as the process object holds this modifier: the
// engine ends when its QProcess goes, or the program does.
void confine(QProcess &process, const Limits &limits)
{
    auto job = std::make_shared<Platform::EngineJob>(limits.addressSpace, limits.cpuSeconds);
    if (!job->ready()) {
        // Never an engine without its ceilings: nothing to start.
        process.setProgram(QString());
        return;
    }
    process.setCreateProcessArgumentsModifier([job](QProcess::CreateProcessArguments *arguments) {
        arguments->startupInfo = job->startup(*arguments->startupInfo);
        arguments->flags |= EXTENDED_STARTUPINFO_PRESENT;
    });
}

} // namespace Bridge
