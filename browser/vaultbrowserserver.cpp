#include "browser/vaultbrowser.h"

#include "browser/vaultbrowserpeer.h"
#include "platform/localsocket.h"
#include "platform/vaultlinereader.h"
#include "storage/vaultsecret.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace VaultBrowser {

namespace {

// What the slots of one admitted connection share; a child of its socket.
// While its request is handled, the socket sits inside its own readyRead
// signal, and the handler's dialogs and engine runs are nested loops in
// which the peer may hang up or the channel close. As Editor::Busy and
// dispose() keep an editor, the socket then goes only once the handler has
// returned: deleted inside such a loop, its signal would return into a
// freed object.
class Connection : public QObject
{
public:
    Connection(QLocalSocket *socket, bool vexo, QString browser)
        : QObject(socket)
        , vexo(vexo)
        , browser(std::move(browser))
    {
    }
    ~Connection() override { VaultSecret::wipe(buffer); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Takes the place of deleteLater() for the socket.
    void dispose()
    {
        if (busy)
            disposeRequested = true;
        else
            parent()->deleteLater();
    }

    // Without a meta-object of its own, found by its C++ type.
    static Connection *of(const QLocalSocket *socket)
    {
        for (QObject *child : socket->children())
            if (auto *connection = dynamic_cast<Connection *>(child))
                return connection;
        return nullptr;
    }

    QByteArray buffer;
    const bool vexo;
    const QString browser;
    bool busy = false;
    bool disposeRequested = false;
};

// Marks the handling of a connection's request.
class Busy
{
public:
    Busy(QLocalSocket *socket, Connection *connection)
        : socket(socket)
        , connection(connection)
    {
        connection->busy = true;
    }
    ~Busy()
    {
        if (!socket)
            return;
        connection->busy = false;
        if (connection->disposeRequested)
            socket->deleteLater();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    QPointer<QLocalSocket> socket;
    Connection *connection;
};

} // namespace

QString browserName(const QString &imagePath)
{
    // Either separator: the name of a Windows path reads the same everywhere.
    QString file = imagePath.mid(qMax(imagePath.lastIndexOf(u'/'), imagePath.lastIndexOf(u'\\')) + 1).toLower();
    if (file.endsWith(".exe"_L1))
        file.chop(4);
    if (file == "firefox"_L1 || file == "firefox-esr"_L1 || file == "firefox-bin"_L1)
        return u"Firefox"_s;
    if (file == "chromium"_L1)
        return u"Chromium"_s;
    if (file == "chrome"_L1)
        return u"Chrome"_s;
    if (file == "msedge"_L1)
        return u"Edge"_s;
    return {};
}

QString admittedBrowser(const VaultBrowserPeer::Checker &checker, long long pipe)
{
    return browserName(checker.admitted(pipe));
}

QString requestedBy(const QString &browser)
{
    return browser.isEmpty() ? QString() : u"Solicitado por "_s + browser;
}

Server::Server(QObject *parent)
    : QObject(parent)
    , peerCheck(&VaultBrowserPeer::trusted)
    , vexoCheck(&VaultBrowserPeer::vexo)
    , peerBrowser([](qintptr pipe) { return admittedBrowser(VaultBrowserPeer::checker(), pipe); })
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
    for (QLocalSocket *socket : sockets) {
        socket->disconnect(this);
        // One whose handler still waits goes when the handler returns.
        if (const Connection *connection = Connection::of(socket); connection && connection->busy) {
            socket->setParent(nullptr);
            socket->abort();
        }
    }
}

bool Server::listen()
{
    return localServer.isListening() || VaultLocalSocket::listen(localServer, ServerName);
}

void Server::close()
{
    localServer.close();
    dropConnections();
}

void Server::dropConnections()
{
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
        serve(socket, vexo, vexo ? u"Vexo"_s : peerBrowser ? peerBrowser(pipe) : QString());
    }
}

void Server::serve(QLocalSocket *socket, bool vexo, const QString &browser)
{
    // The toolkit stops reading from the system once this much waits: a
    // connection never holds more than its cap plus the byte that breaks it.
    socket->setReadBufferSize(MaxRequest + 1);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
    timer->start(connectionMs);
    auto *connection = new Connection(socket, vexo, browser);
    connect(socket, &QLocalSocket::disconnected, connection, [connection] { connection->dispose(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
}

void Server::read(QLocalSocket *socket)
{
    Connection *connection = Connection::of(socket);
    if (!connection)
        return;
    // Read in place, no further than one byte past the cap.
    QByteArray &buffer = connection->buffer;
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
    const bool accepted = admissible(QByteArrayView(buffer.constData(), length), connection->vexo, request);
    VaultSecret::wipe(buffer);
    // One request per connection: whatever follows is never read.
    disconnect(socket, nullptr, this, nullptr);

    // The handler may run dialogs and nested loops in which the connection
    // is aborted, or this server destroyed: hold only copies.
    const QPointer<QLocalSocket> guarded(socket);
    const Busy busy(socket, connection);
    const auto handler = requestHandler;
    const QPointer<Server> self(this);
    const QString outer = std::exchange(handledBrowser, connection->browser);
    const auto restore = qScopeGuard([&self, &outer] {
        if (self)
            self->handledBrowser = outer;
    });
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
