#include "app/vaultinstance.h"

#include "app/localsocket.h"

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

Line take(const QByteArray &buffer, QStringList &arguments)
{
    if (buffer.size() > MaxBuffered)
        return Line::TooLong;
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0)
        return Line::Incomplete;
    arguments.clear();
    const QJsonArray array = QJsonDocument::fromJson(buffer.left(end)).array();
    for (const QJsonValue &value : array)
        arguments.append(value.toString());
    return Line::Complete;
}

bool forward(const QStringList &arguments)
{
    const QString address = VaultLocalSocket::address(QStringView(ServerName).toString());
    if (address.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(address, QIODevice::ReadWrite);
    if (!socket.waitForConnected(ConnectMs))
        return false;
    socket.write(commandLine(arguments));
    socket.waitForBytesWritten(WriteMs);
    socket.close();
    return true;
}

void serve(QLocalServer *server, QObject *context, std::function<void(const QStringList &)> received)
{
    QObject::connect(server, &QLocalServer::newConnection, context, [server, context, received] {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            struct State
            {
                QByteArray buffer;
                bool done = false;
            };
            auto state = std::make_shared<State>();
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A sender that never completes its line is dropped.
            QTimer::singleShot(ConnectionMs, socket, [socket] { socket->disconnectFromServer(); });
            QObject::connect(socket, &QLocalSocket::readyRead, context, [socket, state, context, received] {
                if (state->done)
                    return;
                // Reading one byte past the cap is enough to know it was exceeded.
                state->buffer.append(socket->read(MaxBuffered + 1 - state->buffer.size()));
                QStringList arguments;
                switch (take(state->buffer, arguments)) {
                case Line::Incomplete:
                    return;
                case Line::TooLong:
                    state->done = true;
                    socket->abort();
                    socket->deleteLater();
                    return;
                case Line::Complete:
                    state->done = true;
                    socket->disconnectFromServer();
                    // Opening a vault may ask a question in a nested loop:
                    // let this handler and its socket finish first.
                    QTimer::singleShot(0, context, [received, arguments] { received(arguments); });
                    return;
                }
            });
        }
    });
}

} // namespace VaultInstance
