#include "storage/vaultprocess.h"

#include "storage/bridge_platform.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr qsizetype FirstBytes = 65536;

} // namespace

VaultProcess::VaultProcess(const Limits &limits)
    : limits(limits)
{
    // Standard error is not read; kept, it would be an unbounded buffer and a log.
    process.setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [this] {
        read();
        if (used > this->limits.outputCap) {
            overflow = true;
            loop.quit();
        } else if (lineAnswer && used > 0 && collected[used - 1] == '\n') {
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
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(limits.killMs);
    }
    wipeInput();
    wipeOutput();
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
    QObject::connect(&poll, &QTimer::timeout, &loop, [this, &cancelled] {
        if (cancelled())
            loop.quit();
    });
    timer.start(limits.runMs);
    if (cancelled)
        poll.start(pollMs);
    if (process.state() != QProcess::NotRunning && !overflow && !answered)
        loop.exec();
    timer.stop();
    poll.stop();

    if (overflow || (process.state() != QProcess::NotRunning && !answered)) {
        process.kill();
        process.waitForFinished(limits.killMs);
        wipeInput();
        wipeOutput();
        return End::Cancelled;
    }
    wipeInput();
    read();
    return End::Finished;
}

void VaultProcess::read()
{
    for (qint64 available = process.bytesAvailable(); available > 0; available = process.bytesAvailable()) {
        if (used == capacity && !enlarge())
            break;
        const qint64 got = process.read(collected + used, qMin<qint64>(available, capacity - used));
        if (got <= 0)
            break;
        used += got;
    }
}

// From the small heap block straight to a mapped one just over the cap, so
// that the cap is seen passed; past that (an output read to its end after
// the process ended), or where so much is not to be had, by doubling on the
// heap. The block left is overwritten before it is given back.
bool VaultProcess::enlarge()
{
    const qsizetype doubled = qMax(capacity * 2, FirstBytes);
    char *block = nullptr;
    qsizetype larger = doubled;
    bool large = false;
    if (capacity > 0 && capacity <= limits.outputCap && limits.outputCap + 1 > doubled) {
        larger = limits.outputCap + 1;
        block = static_cast<char *>(Bridge::Platform::mapLarge(size_t(larger)));
        large = block != nullptr;
    }
    if (!block) {
        larger = doubled;
        block = static_cast<char *>(std::malloc(size_t(larger)));
    }
    if (!block)
        return false;
    if (used > 0)
        std::memcpy(block, collected, size_t(used));
    const qsizetype kept = used;
    wipeOutput();
    collected = block;
    used = kept;
    capacity = larger;
    mapped = large;
    return true;
}

void VaultProcess::wipeOutput()
{
    if (mapped) {
        Bridge::Platform::unmapLarge(collected, size_t(capacity), size_t(used));
    } else if (collected) {
        sodium_memzero(collected, size_t(used));
        std::free(collected);
    }
    collected = nullptr;
    used = 0;
    capacity = 0;
    mapped = false;
}

void VaultProcess::wipeInput()
{
    for (QByteArray &bytes : input)
        VaultSecret::overwrite(bytes);
    input.clear();
}
