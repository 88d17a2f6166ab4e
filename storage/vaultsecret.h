#pragma once

#include <QByteArray>
#include <QString>

// Overwrites secrets before their storage is released. The caller makes
// sure the object is the only holder of its data: wiping a shared
// QString or QByteArray would detach and wipe a fresh copy instead.
namespace VaultSecret {

void wipe(QString &text);
void wipe(QByteArray &bytes);
// Overwrites the bytes where they are, shared or not, and empties the
// array: for bytes another holder (a process pipe) is done with.
void overwrite(QByteArray &bytes);

// A secret text that wipes itself when it goes, on every path. Move-only:
// a copy would be a second holder that nobody wipes.
class Text
{
public:
    Text() = default;
    // Takes over text; wiping reaches its storage when nothing else shares it.
    explicit Text(QString &&text);
    ~Text();
    Text(Text &&other) noexcept;
    Text &operator=(Text &&other) noexcept;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    const QString &view() const { return value; }
    bool isEmpty() const { return value.isEmpty(); }
    qsizetype size() const { return value.size(); }
    // A copy with storage of its own, for a caller that wipes it.
    QString copy() const;
    void wipe();

private:
    QString value;
};

// Bytes that grow in one block of their own: each outgrown block is wiped
// before it is freed, and the rest when the buffer goes. Text without a
// secret (secret = false) grows in place instead, which is faster.
class Buffer
{
public:
    explicit Buffer(bool secret = true);
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    qsizetype size() const { return used; }
    qsizetype capacity() const { return block.size(); }
    // Makes the block hold at least capacity bytes.
    void reserve(qsizetype capacity);
    // The free room past size(); grow() counts what was written there.
    char *room() { return block.data() + used; }
    void grow(qsizetype written) { used += written; }
    void append(const char *bytes, qsizetype count);
    // The bytes so far, without a copy: valid until the buffer changes.
    QByteArray view() const { return QByteArray::fromRawData(block.constData(), used); }
    // The bytes as an array of their own; the buffer is empty afterwards.
    QByteArray take();
    void wipe();

private:
    QByteArray block;
    qsizetype used = 0;
    bool secret;
};

} // namespace VaultSecret
