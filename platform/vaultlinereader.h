#pragma once

#include <QByteArray>

class QIODevice;

// The first line that a local connection sends, read under a cap: the
// single-instance channel and the browser channel each take one line per
// connection. What was buffered is wiped when the reader goes, since a
// line may carry a password.
class VaultLineReader
{
public:
    enum class State { Incomplete, TooLong, Complete };

    explicit VaultLineReader(qsizetype cap);
    ~VaultLineReader();
    VaultLineReader(const VaultLineReader &) = delete;
    VaultLineReader &operator=(const VaultLineReader &) = delete;

    // More than cap bytes buffered: TooLong, whether a line feed is among
    // them or not. No line feed yet: Incomplete. Otherwise Complete, with
    // length the number of bytes before the first line feed.
    static State first(const QByteArray &buffer, qsizetype cap, qsizetype &length);

    // Takes what the device has, never more than one byte past the cap
    // (enough to know it was exceeded), and says how far the line is.
    State read(QIODevice &device);
    // The bytes before the first line feed, once read() said Complete.
    QByteArray line() const { return buffer.left(length); }

private:
    qsizetype cap;
    qsizetype length = 0;
    QByteArray buffer;
};
