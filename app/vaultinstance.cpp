#include "app/vaultinstance.h"

#include "app/localsocket.h"
#include "app/vaultlinereader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <memory>

namespace VaultInstance {

QByteArray commandLine(const QStringList &arguments)
{
    QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

namespace {

QStringList parse(const QByteArray &line)
{
    QStringList arguments;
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
    case VaultLineReader::State::Incomplete:
        return Line::Incomplete;
    case VaultLineReader::State::TooLong:
        return Line::TooLong;
    case VaultLineReader::State::Complete:
        break;
    }
    arguments = parse(buffer.left(length));
    return Line::Complete;
}

bool forward(const QStringList &arguments, const Limits &limits)
{
    const QString address = VaultLocalSocket::address(QStringView(ServerName).toString());
    if (address.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(address, QIODevice::ReadWrite);
    if (!socket.waitForConnected(limits.connectMs))
        return false;
    socket.write(commandLine(arguments));
    socket.waitForBytesWritten(limits.writeMs);
    socket.close();
    return true;
}

void serve(QLocalServer *server, QObject *context, std::function<void(const QStringList &)> received,
           const Limits &limits)
{
    const auto accept = [server, context, received = std::move(received), limits] {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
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
                if (state->done)
                    return;
                switch (state->reader.read(*socket)) {
                case VaultLineReader::State::Incomplete:
                    return;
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

} // namespace VaultInstance
