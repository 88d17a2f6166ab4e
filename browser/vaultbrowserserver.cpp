#include "browser/vaultbrowser.h"

#include "app/localsocket.h"
#include "app/vaultlinereader.h"
#include "browser/vaultbrowserpeer.h"
#include "storage/vaultsecret.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace VaultBrowser {

Server::Server(QObject *parent)
    : QObject(parent)
    , peerCheck(&VaultBrowserPeer::trusted)
    , vexoCheck(&VaultBrowserPeer::vexo)
{
    localServer.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&localServer, &QLocalServer::newConnection, this, [this] { admit(); });
}

Server::~Server()
{
    // The local server deletes its sockets after this object is gone as a
    // server: nothing they emit then may reach it.
    localServer.disconnect(this);
    const auto sockets = localServer.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->disconnect(this);
}

bool Server::listen()
{
    return localServer.isListening() || VaultLocalSocket::listen(localServer, ServerName);
}

void Server::close()
{
    localServer.close();
    const auto sockets = localServer.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->abort();
}

void Server::admit()
{
    while (QLocalSocket *socket = localServer.nextPendingConnection()) {
        const qintptr pipe = socket->socketDescriptor();
        const bool vexo = vexoCheck && vexoCheck(pipe);
        if (!vexo && (!peerCheck || !peerCheck(pipe))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket, vexo);
    }
}

void Server::serve(QLocalSocket *socket, bool vexo)
{
    // The toolkit stops reading from the system once this much waits: a
    // connection never holds more than its cap plus the byte that breaks it.
    socket->setReadBufferSize(MaxRequest + 1);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
    timer->start(connectionMs);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const std::shared_ptr<QByteArray> buffer(new QByteArray, [](QByteArray *bytes) {
        VaultSecret::wipe(*bytes);
        delete bytes;
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, vexo] { read(socket, *buffer, vexo); });
}

void Server::read(QLocalSocket *socket, QByteArray &buffer, bool vexo)
{
    // Read in place, no further than one byte past the cap.
    const qsizetype have = buffer.size();
    const qsizetype want = qMin(socket->bytesAvailable(), MaxRequest + 1 - have);
    if (want > 0) {
        buffer.resize(have + want);
        const qint64 got = socket->read(buffer.data() + have, want);
        buffer.resize(have + qMax<qint64>(got, 0));
    }
    qsizetype length = 0;
    switch (VaultLineReader::first(buffer, MaxRequest, length)) {
    case VaultLineReader::State::Incomplete: return;
    case VaultLineReader::State::TooLong: socket->abort(); return;
    case VaultLineReader::State::Complete: break;
    }
    QJsonObject request;
    const bool accepted = admissible(QByteArrayView(buffer.constData(), length), vexo, request);
    VaultSecret::wipe(buffer);
    // One request per connection: whatever follows is never read.
    disconnect(socket, nullptr, this, nullptr);

    // The handler may run dialogs and nested loops in which the socket is
    // aborted and deleted, or this server destroyed: hold only copies.
    const QPointer<QLocalSocket> guarded(socket);
    const auto handler = requestHandler;
    const QJsonObject reply = accepted && handler ? handler(request) : refusal();
    if (!guarded || guarded->state() != QLocalSocket::ConnectedState)
        return;
    QByteArray line = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    guarded->write(line);
    guarded->write("\n", 1);
    guarded->flush();
    guarded->disconnectFromServer();
    VaultSecret::wipe(line);
}

} // namespace VaultBrowser
