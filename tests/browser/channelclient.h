#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A raw client of a local socket in the test's own process: the test says
// exactly which bytes go out and when, while its event loop serves them.
class ChannelClient
{
public:
    explicit ChannelClient(const QString &path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (encoded.size() >= qsizetype(sizeof(address.sun_path)))
            return;
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()) + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A full backlog waits for the event loop to accept, never blocks it.
        QDeadlineTimer deadline(5000);
        int rc = -1;
        while (fd >= 0 && (rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address))) != 0
               && (errno == EAGAIN || errno == EINTR) && !deadline.hasExpired())
            QTest::qWait(1);
        if (fd >= 0 && rc != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~ChannelClient() { close(); }
    ChannelClient(const ChannelClient &) = delete;
    ChannelClient &operator=(const ChannelClient &) = delete;

    bool connected() const { return fd >= 0; }

    // Everything, before the event loop runs again.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t sent = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            done += sent;
        }
        return fd >= 0;
    }

    // Reads what has arrived; true once the server has closed its side.
    bool closedByServer()
    {
        char chunk[4096];
        while (fd >= 0 && !eof) {
            const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got > 0) {
                received.append(chunk, got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            eof = true; // end of stream or reset
        }
        return eof;
    }

    // Serves the event loop until the server closes the connection; what
    // it sent before. timedOut tells a connection that stayed open.
    QByteArray reply(int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!closedByServer() && !deadline.hasExpired())
            QTest::qWait(1);
        timedOut = !eof;
        return received;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    QByteArray received;
    bool timedOut = false;

private:
    int fd = -1;
    bool eof = false;
};
