/*
 * Carries command lines between two starts of the program over a local socket. The sender makes
 * its vault path absolute with forwarded() and writes one JSON line with forward(); in the running
 * instance serve() collects each connection's bytes up to the line feed, parses them and calls
 * back with the arguments. Connections share one counter that limits how many are open, and a
 * timer in keepListening() brings the server back when it has stopped.
 */
#include "app/vaultinstance.h"

#include "platform/localsocket.h"
#include "platform/vaultlinereader.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <memory>

namespace VaultInstance {

QByteArray commandLine(const QStringList &arguments)
{
    // JSON writes a line feed inside an argument as an escape, so the one appended here is the
    // only raw one and can end the message.
    QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

namespace {

QStringList parse(const QByteArray &line)
{
    QStringList arguments;
    // Text that is no JSON array yields an empty array, and an element that is no string becomes
    // an empty string, so parsing has no failure result.
    const QJsonArray array = QJsonDocument::fromJson(line).array();
    for (const auto &value : array)
        arguments.append(value.toString());
    return arguments;
}

} // namespace

Line take(const QByteArray &buffer, QStringList &arguments)
{
    qsizetype length = 0;
    switch (VaultLineReader::first(buffer, MaxBuffered, length)) {
    case VaultLineReader::State::Incomplete: return Line::Incomplete;
    case VaultLineReader::State::TooLong: return Line::TooLong;
    case VaultLineReader::State::Complete: break;
    }
    arguments = parse(buffer.left(length));
    return Line::Complete;
}

bool forward(const QStringList &arguments, const Limits &limits)
{
    const QString address = VaultLocalSocket::address(ServerName);
    if (address.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(address, QIODevice::ReadWrite);
    // A timeout counts as no running instance, just like a refused connection.
    if (!socket.waitForConnected(limits.connectMs))
        return false;
    socket.write(commandLine(arguments));
    socket.waitForBytesWritten(limits.writeMs);
    socket.close();
    return true;
}

QStringList forwarded(const QStringList &arguments)
{
    QStringList line = arguments;
    // Started in /home/u, "a.kovault" becomes "/home/u/a.kovault"; switches and an empty first
    // argument pass unchanged.
    if (!line.isEmpty() && !line.first().isEmpty() && !line.first().startsWith(u"--"))
        line.first() = QFileInfo(line.first()).absoluteFilePath();
    return line;
}

void serve(QLocalServer *server, QObject *context, std::function<void(const QStringList &)> received,
           const Limits &limits)
{
    // Shared with the callbacks, which outlive this function. It falls when a counted socket is
    // destroyed, not when it disconnects; refused sockets are never counted.
    auto open = std::make_shared<int>(0);
    const auto accept = [server, context, received = std::move(received), limits, open] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            if (*open >= MaxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++*open;
            QObject::connect(socket, &QObject::destroyed, [open] { --*open; });
            struct State
            {
                VaultLineReader reader{MaxBuffered};
                bool done = false;
            };
            auto state = std::make_shared<State>();
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A sender that never completes its line is dropped.
            QTimer::singleShot(limits.connectionMs, socket, [socket] { socket->disconnectFromServer(); });
            QObject::connect(socket, &QLocalSocket::readyRead, context, [socket, state, context, received] {
                // More bytes may arrive after the line is complete; without this check the same
                // connection could deliver twice.
                if (state->done)
                    return;
                switch (state->reader.read(*socket)) {
                case VaultLineReader::State::Incomplete: return;
                case VaultLineReader::State::TooLong:
                    state->done = true;
                    socket->abort();
                    socket->deleteLater();
                    return;
                case VaultLineReader::State::Complete: {
                    state->done = true;
                    const QStringList arguments = parse(state->reader.line());
                    socket->disconnectFromServer();
                    // Opening a vault may ask a question in a nested loop:
                    // let this handler and its socket finish first.
                    QTimer::singleShot(0, context, [received, arguments] { received(arguments); });
                    return;
                }
                }
            });
        }
    };
    QObject::connect(server, &QLocalServer::newConnection, context, accept);
}

void keepListening(QLocalServer *server, QObject *context)
{
    auto *watch = new QTimer(context);
    watch->setInterval(WatchMs);
    QObject::connect(watch, &QTimer::timeout, context, [server] {
        if (server->isListening())
            return;
        const QString name = ServerName;
        // The same named lock is taken by VaultShell::start(), so a program just starting and this
        // timer do not both claim the name. When it is not held, the next tick tries again.
        const VaultLocalSocket::NameLock lock(name, 0);
        if (lock.held())
            VaultLocalSocket::listen(*server, name);
    });
    watch->start();
}

} // namespace VaultInstance
