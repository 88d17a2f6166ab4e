#pragma once

#include <QByteArray>
#include <QStringList>

#include <functional>

class QLocalServer;
class QObject;

// The single-instance channel: a second start hands its command line to the
// running instance as one JSON array line.
namespace VaultInstance {

inline constexpr QLatin1StringView ServerName("BrandolixZafrelaDesktop-v1");
inline constexpr qsizetype MaxBuffered = 16384;

// The channel's waits; tests may shorten them.
struct Limits
{
    int connectMs = 300;
    int writeMs = 1000;
    int connectionMs = 3000; // a sender that has not completed its line by then is dropped
};
// Connections served at once; more are closed at once, so that a flood
// cannot use up the descriptors (the toolkit then closes the server).
inline constexpr int MaxConnections = 64;
inline constexpr int WatchMs = 500;

// The forwarded command line: a compact JSON array of strings and a line feed.
QByteArray commandLine(const QStringList &arguments);

enum class Line { Incomplete, TooLong, Complete };

// Looks at what one connection has buffered so far. More than MaxBuffered
// bytes: TooLong. No line feed yet: Incomplete. Otherwise the bytes before
// the first line feed are read as a JSON array (anything else counts as an
// empty one) and its elements, read as strings, fill arguments.
Line take(const QByteArray &buffer, QStringList &arguments);

// Hands arguments to a running instance. True when one accepted the
// connection, whether or not the write completed.
bool forward(const QStringList &arguments, const Limits &limits = {});

// Serves forwarded lines on a listening server: calls received with each
// complete line's arguments, in the context of `context`.
void serve(QLocalServer *server, QObject *context, std::function<void(const QStringList &)> received,
           const Limits &limits = {});

// Listens again on ServerName whenever the server stops listening (the
// toolkit closes it for good when an accept fails), for as long as
// `context` lives.
void keepListening(QLocalServer *server, QObject *context);

// The command line as it is forwarded: a vault path in first place made
// absolute here, since the running instance works in another folder.
QStringList forwarded(const QStringList &arguments);

} // namespace VaultInstance
