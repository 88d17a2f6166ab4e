/*
 * Runs a helper process behind calls that block. The constructor wires the signals: arriving
 * output goes through read() into the collected buffer, and the handlers set the flags and quit
 * the loop that finish() waits in. Callers go start(), write(), then finish(), which closes the
 * input, waits for the end, the answer line, the cap, the time limit or a cancel, and wipes the
 * input on both ways out.
 */
#include "storage/vaultprocess.h"

VaultProcess::VaultProcess(const Limits &limits)
    : limits(limits)
{
    // Standard error is not read; kept, it would be an unbounded buffer and a log.
    process.setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [this] {
        read();
        if (collected.size() > this->limits.outputCap) {
            overflow = true;
            loop.quit();
        } else if (lineAnswer && collected.size() > 0 && collected.view().back() == '\n') {
            answered = true;
            loop.quit();
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // QProcess shares the written array until the pipe took it all; only
    // then may the bytes be overwritten.
    QObject::connect(&process, &QProcess::bytesWritten, &loop, [this] {
        if (process.bytesToWrite() == 0)
            wipeInput();
    });
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
}

VaultProcess::~VaultProcess()
{
    // The process has to be gone before the input is overwritten, or its pipe could still be
    // sending from those arrays. The wait is bounded by killMs.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(limits.killMs);
    }
    wipeInput();
}

bool VaultProcess::start(const QString &program, const QStringList &arguments,
                         const std::function<void(QProcess &)> &prepare)
{
    process.setProgram(program);
    process.setArguments(arguments);
    if (prepare)
        prepare(process);
    process.start(QIODevice::ReadWrite);
    return process.waitForStarted(limits.startMs);
}

void VaultProcess::write(QByteArray &&bytes)
{
    process.write(bytes);
    // The array kept here shares its block with what QProcess still has to send, so wipeInput()
    // reaches the very bytes that were written.
    input.push_back(std::move(bytes));
    process.waitForBytesWritten(0);
}

VaultProcess::End VaultProcess::finish(const std::function<bool()> &cancelled, int pollMs)
{
    process.closeWriteChannel();
    QTimer poll;
    // The reference to cancelled is good for this call only; the connection ends with poll when
    // the method returns.
    QObject::connect(&poll, &QTimer::timeout, &loop, [this, &cancelled] {
        if (cancelled())
            loop.quit();
    });
    timer.start(limits.runMs);
    if (cancelled)
        poll.start(pollMs);
    // A quit() sent before exec() is lost. Output handled earlier may already have set a flag, and
    // without this test the loop would then wait for the whole run time.
    if (process.state() != QProcess::NotRunning && !overflow && !answered)
        loop.exec();
    timer.stop();
    poll.stop();

    if (overflow || (process.state() != QProcess::NotRunning && !answered)) {
        process.kill();
        process.waitForFinished(limits.killMs);
        wipeInput();
        collected.wipe();
        return End::Cancelled;
    }
    wipeInput();
    read();
    return End::Finished;
}

// It holds decrypted documents, so it grows by hand: a reallocation would
// leave the old block behind unwiped.
void VaultProcess::read()
{
    for (qint64 available = process.bytesAvailable(); available > 0; available = process.bytesAvailable()) {
        const qsizetype needed = collected.size() + available;
        // Growth at least doubles, from a floor of 65536. With that capacity full, a need of 70000
        // bytes reserves 131072, so few blocks have to be copied and wiped.
        if (needed > collected.capacity())
            collected.reserve(qMax(needed, qMax<qsizetype>(collected.capacity() * 2, 65536)));
        const qint64 got = process.read(collected.room(), available);
        if (got <= 0)
            break;
        collected.grow(got);
    }
}

void VaultProcess::wipeInput()
{
    for (QByteArray &bytes : input)
        VaultSecret::overwrite(bytes);
    input.clear();
}
