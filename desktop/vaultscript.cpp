#include "vaultscript.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <sodium.h>

#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace VaultScript {

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString &text)
{
    // A shared string's characters belong to its other holders as well.
    if (!text.isEmpty() && text.isDetached())
        sodium_memzero(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

QString helperPath(const QString &name)
{
    return QCoreApplication::applicationDirPath() + "/bridge/"_L1 + name;
}

namespace {

// Grows by hand, wiping each outgrown block: replies carry secrets.
void readInto(QProcess &process, QByteArray &output, qsizetype &used, qsizetype cap)
{
    for (qint64 available = process.bytesAvailable(); available > 0; available = process.bytesAvailable()) {
        if (used + available > cap) {
            process.readAll();
            used = cap + 1;
            return;
        }
        if (used + available > output.size()) {
            QByteArray larger(qMax<qsizetype>(used + available, qMax<qsizetype>(output.size() * 2, 4096)),
                              Qt::Uninitialized);
            if (used > 0)
                std::memcpy(larger.data(), output.constData(), size_t(used));
            wipe(output);
            output = std::move(larger);
        }
        const qint64 got = process.read(output.data() + used, available);
        if (got <= 0)
            return;
        used += got;
    }
}

} // namespace

Outcome run(const QString &script, QByteArray &input, QByteArray &output, const Limits &limits,
            const std::function<bool()> &cancelled)
{
    // The process shares the written bytes until its pipe took them: they
    // are overwritten only once it is gone, on every path.
    const auto wipeInput = qScopeGuard([&input] { wipe(input); });
    const std::string program = Platform::program(QCoreApplication::applicationDirPath().toStdString());
    if (!QFileInfo(script).isFile() || !QFileInfo(QString::fromStdString(program)).isFile())
        return Outcome::NotStarted;

    QProcess process;
    process.setProgram(QString::fromStdString(program));
    QStringList arguments;
    for (const std::string &argument : Platform::arguments(script.toStdString()))
        arguments.append(QString::fromStdString(argument));
    process.setArguments(arguments);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(limits.startMs))
        return Outcome::NotStarted;
    process.write(input);
    process.closeWriteChannel();

    qsizetype used = 0;
    QByteArray collected;
    QEventLoop loop;
    bool stopped = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        stopped = true;
        loop.quit();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cancelled && cancelled()) {
            stopped = true;
            loop.quit();
        }
    });
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                     [&] { readInto(process, collected, used, limits.outputCap); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning) {
        deadline.start(limits.runMs);
        if (cancelled)
            poll.start(limits.pollMs);
        loop.exec();
    }
    deadline.stop();
    poll.stop();

    if (stopped && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(limits.killMs);
        wipe(collected);
        return Outcome::Stopped;
    }
    readInto(process, collected, used, limits.outputCap);
    if (used > limits.outputCap) {
        wipe(collected);
        used = 0;
    }
    collected.truncate(used);
    wipe(output);
    output = std::move(collected);
    return Outcome::Finished;
}

} // namespace VaultScript
