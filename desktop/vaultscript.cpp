#include "vaultscript.h"

#include "storage/appdata.h"
#include "storage/vaultprocess.h"
#include "storage/vaultsecret.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QScopeGuard>

using namespace Qt::Literals::StringLiterals;

namespace VaultScript {

QString helperPath(const QString &name)
{
    return AppData::path(u"bridge/"_s + name);
}

Outcome run(const QString &script, QByteArray &input, QByteArray &output, const Limits &limits,
            const std::function<bool()> &cancelled)
{
    // Set up before the first return, so the request is wiped even when nothing is started.
    const auto wipeInput = qScopeGuard([&input] { VaultSecret::wipe(input); });
    const std::string program = Platform::program(QCoreApplication::applicationDirPath().toStdString());
    if (!QFileInfo(script).isFile() || !QFileInfo(QString::fromStdString(program)).isFile())
        return Outcome::NotStarted;

    VaultProcess::Limits runLimits;
    runLimits.startMs = limits.startMs;
    runLimits.runMs = limits.runMs;
    runLimits.killMs = limits.killMs;
    runLimits.outputCap = limits.outputCap;
    VaultProcess process(runLimits);
    QStringList arguments;
    for (const std::string &argument : Platform::arguments(script.toStdString()))
        arguments.append(QString::fromStdString(argument));
    if (!process.start(QString::fromStdString(program), arguments))
        return Outcome::NotStarted;
    process.write(std::move(input));

    const VaultProcess::End end = process.finish(cancelled, limits.pollMs);
    VaultSecret::wipe(output);
    // A reply past the cap is dropped, not taken for a stopped helper.
    if (end == VaultProcess::End::Cancelled)
        return process.overflowed() ? Outcome::Finished : Outcome::Stopped;
    const QByteArray collected = process.output();
    // Makes a separate copy instead of sharing the buffer, so the caller's later wipe acts on
    // bytes that belong to output alone.
    output = QByteArray(collected.constData(), collected.size());
    return Outcome::Finished;
}

} // namespace VaultScript
