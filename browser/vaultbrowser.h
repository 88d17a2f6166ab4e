#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;

namespace VaultBrowserPeer {
struct Checker;
}

// The browser channel: a local server that browser hosts reach with one
// JSON request line per connection and that answers with one reply line.
namespace VaultBrowser {

inline constexpr QLatin1StringView ServerName("BrandolixZafrelaBrowser-v1");
inline constexpr qsizetype MaxRequest = 65536;
inline constexpr int ConnectionMs = 90000;

// "https://" and the lower-case host, with ":port" unless the port is 443;
// empty for anything that is not an https address without user name and
// password. An IPv6 host keeps its brackets.
QString origin(const QString &text);

// For a plain address ("https://", an ASCII host name, an optional port,
// then nothing or a path, query or fragment), found without the URL parser,
// the one origin it can have: origin() gives that or nothing. Empty for
// every other text, whose origin only origin() can tell.
QString plainOrigin(QStringView text);

// Whether the record's "url", or one of its "urls", has exactly the origin
// of the given address.
bool matches(const QJsonObject &entry, const QString &origin);

// {"ok": false, "error": "Solicitud de navegador no admitida."}
QJsonObject refusal();

// Reads one request line into request (an empty object unless it is a JSON
// object). True when the request may go to the handler: its "op" is one the
// connection may send (a Vexo connection only "fill"; the others also
// "unlock_prompt", which asks a locked program for its unlock prompt) and
// its "origin" normalises to a non-empty origin.
bool admissible(QByteArrayView line, bool vexo, QJsonObject &request);

// The name a request dialog gives an accepted browser executable
// ("Firefox", "Chromium", "Chrome", "Edge"); empty for any other path.
QString browserName(const QString &imagePath);

// The name of the browser the peer check admits at the other end of the
// pipe; empty when it refuses.
QString admittedBrowser(const VaultBrowserPeer::Checker &checker, long long pipe);

// "Solicitado por " and the browser; empty when the browser is unknown.
QString requestedBy(const QString &browser);

class Server : public QObject
{
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // Listens under ServerName in the per-user runtime directory; true when
    // it listens now. A live server of that name is never replaced.
    bool listen();
    // Stops listening and aborts every open connection.
    void close();
    // Aborts every open connection and goes on listening.
    void dropConnections();

    QLocalServer localServer;
    std::function<QJsonObject(const QJsonObject &)> requestHandler;
    std::function<bool(qintptr)> peerCheck;

    // Test seams: the Vexo test and the time a connection may stay open.
    std::function<bool(qintptr)> vexoCheck;
    int connectionMs = ConnectionMs;
    // Names the browser of a connection the peer check has admitted.
    std::function<QString(qintptr)> peerBrowser;

    // The browser of the connection whose request the handler is working
    // on now ("Vexo" for a Vexo connection); empty outside a request or
    // when it is unknown. Nested loops serve other requests in between, and
    // each finds its own here.
    const QString &requestBrowser() const { return handledBrowser; }

private:
    void admit();
    void serve(QLocalSocket *socket, bool vexo, const QString &browser);
    void read(QLocalSocket *socket);

    QString handledBrowser;
};

} // namespace VaultBrowser
