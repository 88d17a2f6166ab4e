#pragma once

#include "storage/vaultsecret.h"

#include <QByteArray>
#include <QEventLoop>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

// One run of a helper program (the engine, the helper scripts): requests
// go to its standard input and are wiped once the pipe took them, its
// standard output is collected in a wiping buffer under a cap, standard
// error is dropped, and a local event loop waits at most the run time.
// Callers re-check their own state after finish().
class VaultProcess
{
public:
    struct Limits
    {
        int startMs = 5000;
        int runMs = 60000;
        qsizetype outputCap = 100663296;
        int killMs = 30000;
        // Ceilings of the process itself, so that no input can take the
        // machine down. Sealing 200,000 records or opening an envelope of
        // the largest accepted cost needs under 768 MiB.
        quint64 addressSpace = quint64(2) << 30;
        quint64 cpuSeconds = 60;

        bool operator==(const Limits &) const = default;
    };

    enum class End { Finished, Cancelled }; // Cancelled: over the time or the output cap

    explicit VaultProcess(const Limits &limits);
    ~VaultProcess();
    VaultProcess(const VaultProcess &) = delete;
    VaultProcess &operator=(const VaultProcess &) = delete;

    // False when the program did not start within the start time. prepare
    // sets up the process before it starts (environment, ceilings).
    bool start(const QString &program, const QStringList &arguments,
               const std::function<void(QProcess &)> &prepare = {});
    // Sends bytes at once, as far as the pipe takes them; they are taken
    // over and overwritten when the pipe has taken everything sent.
    void write(QByteArray &&bytes);
    // Closes standard input and waits; a run over its limits, or one that
    // cancelled (asked every pollMs) calls off, is killed.
    End finish(const std::function<bool()> &cancelled = {}, int pollMs = 30);
    // The answer is one line: complete at its newline, without waiting for
    // the process to end (an engine's exit frees its memory for milliseconds).
    // A process still running then is ended with this object.
    void endAtNewline() { lineAnswer = true; }
    // Whether the run ended over the output cap.
    bool overflowed() const { return overflow; }
    // Started and not ended (an engine kept waiting for its request may
    // have been killed meanwhile).
    bool running() const { return process.state() == QProcess::Running; }
    // Whether the process, once ended, was ended by a signal (and by which:
    // Unix's signal number) rather than exiting by itself.
    bool crashed() const { return process.exitStatus() == QProcess::CrashExit; }
    int crashSignal() const { return process.exitCode(); }
    // The running process's id, 0 when none runs.
    qint64 processId() const { return process.processId(); }

    // The collected standard output, valid until wipeOutput() or the end.
    QByteArray output() const { return QByteArray::fromRawData(collected, used); }
    void wipeOutput();

private:
    void read();
    bool enlarge();
    void wipeInput();

    Limits limits;
    QEventLoop loop;
    QTimer timer;
    QProcess process;
    std::vector<QByteArray> input;
    // Holds decrypted documents: a small block first, then at once one of
    // the cap's size, which never has to move (and leave a copy behind)
    // while it fills. Only the pages written to become memory.
    char *collected = nullptr;
    qsizetype used = 0;
    qsizetype capacity = 0;
    bool mapped = false;
    bool overflow = false;
    bool lineAnswer = false;
    bool answered = false;
};
