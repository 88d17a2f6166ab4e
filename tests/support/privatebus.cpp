/*
 * Starts a dbus-daemon child process and keeps the address it prints, and offers the same
 * wait-for-a-line start for other helper programs.
 */
#include "privatebus.h"

#include <QDir>

PrivateBus::PrivateBus()
{
    // No service activation: nothing of the machine's desktop starts on it.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=" ZAFRELA_SOURCE_DIR "/tests/support/desktop/private-bus.conf"),
                    QStringLiteral("--address=unix:dir=") + QDir::tempPath(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return;
    // readLine() does not wait, so output is gathered until a whole line is there; if the daemon
    // exits or stays silent for 5 s first, the address stays empty.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) { }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

bool startReady(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return false;
    while (!process.canReadLine() && process.waitForReadyRead(10000)) { }
    return process.readLine().trimmed() == "ready";
}
