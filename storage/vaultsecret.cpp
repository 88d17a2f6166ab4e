/*
 * Zeroes memory that held secrets before it is let go. The wipe() functions zero only a block that
 * nobody shares, while overwrite() writes through constData() and so reaches a shared block too.
 * Text and Buffer build on them: each wipes in its destructor and before its old storage is
 * replaced.
 */
#include "storage/vaultsecret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace VaultSecret {

void wipe(QString &text)
{
    if (!text.isEmpty() && !text.isDetached())
        text.clear(); // shared: the other holder keeps its copy, ours is dropped unwiped
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.clear();
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

Text::Text(QString &&text)
    : value(std::move(text))
{
}

Text::~Text()
{
    wipe();
}

Text::Text(Text &&other) noexcept
    : value(std::exchange(other.value, QString()))
{
}

Text &Text::operator=(Text &&other) noexcept
{
    if (this != &other) {
        wipe();
        value = std::exchange(other.value, QString());
    }
    return *this;
}

QString Text::copy() const
{
    // Building from pointer and length makes a block of its own; a plain copy would share it, and
    // a later wipe would only drop it.
    return QString(value.constData(), value.size());
}

void Text::wipe()
{
    VaultSecret::wipe(value);
}

// Wiping through data() would detach and zero a fresh copy instead.
void overwrite(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    bytes = QByteArray();
}

Buffer::Buffer(bool secret)
    : secret(secret)
{
}

Buffer::~Buffer()
{
    wipe();
}

void Buffer::reserve(qsizetype capacity)
{
    if (capacity <= block.size())
        return;
    if (!secret) {
        block.resize(capacity); // realloc: large blocks move without a copy
        return;
    }
    QByteArray larger(capacity, Qt::Uninitialized);
    if (used > 0)
        memcpy(larger.data(), block.constData(), size_t(used));
    overwrite(block);
    block = std::move(larger);
}

// Growth is exact: a full block of 10 bytes plus 5 becomes 15. Callers with many small pieces
// should reserve first, or each append copies everything so far.
void Buffer::append(const char *bytes, qsizetype count)
{
    reserve(used + count);
    memcpy(room(), bytes, size_t(count));
    grow(count);
}

QByteArray Buffer::take()
{
    block.resize(used); // keeps the block: nothing is left behind
    used = 0;
    return std::exchange(block, QByteArray());
}

void Buffer::wipe()
{
    overwrite(block);
    used = 0;
}

} // namespace VaultSecret
