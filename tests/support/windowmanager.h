#pragma once

#include <QList>
#include <QProcess>
#include <QString>

#include <cstdint>

// A real window manager on the test's X server, and a real X client of
// another process, for the tests of which window is in front.
namespace WindowManager {

// openbox, started for the test and ended with it.
class Session
{
public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Starts it and waits until it manages the screen.
    bool start();

private:
    QProcess process;
};

// tests/support/desktop/x11_client.py: a window of its own process that
// records what is typed into it.
class Client
{
public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool start(const QString &title);
    std::uint64_t window() const { return id; }
    // The text typed into it so far.
    QString typed();
    // Stamps its window with a user action now, as a click does.
    bool touch();

private:
    void take(const QByteArray &line);

    QProcess process;
    std::uint64_t id = 0;
    QString text;
};

// The managed windows from the bottom of the stack to its top.
QList<std::uint64_t> stacking();
// The window the window manager reports active; 0 when none.
std::uint64_t active();

} // namespace WindowManager
