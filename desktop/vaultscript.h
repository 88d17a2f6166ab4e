#pragma once

#include "vaultscript_platform.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Runs one of the desktop helper scripts (quick unlock, application fill)
// with the shipped interpreter: one JSON request on standard input, one
// JSON reply on standard output, waiting in a local event loop.
namespace VaultScript {

struct Limits
{
    int startMs = 5000;
    int runMs = 15000;
    int killMs = 30000;
    int pollMs = 30;
    qsizetype outputCap = 1048576;
};

enum class Outcome {
    NotStarted, // no interpreter, no script, or it did not start in time
    Stopped, // killed: out of time, or the cancellation test said so
    Finished,
};

// The helper of this name in the application directory's bridge/ folder:
// never a file of the working directory, which another program may control.
QString helperPath(const QString &name);

// Runs script; input is wiped when the run ends. output receives the standard
// output (the caller wipes it).
Outcome run(const QString &script, QByteArray &input, QByteArray &output, const Limits &limits,
            const std::function<bool()> &cancelled = {});

} // namespace VaultScript
