#include "platform/vaultlinereader.h"

#include "storage/vaultsecret.h"

#include <QIODevice>

VaultLineReader::VaultLineReader(qsizetype cap)
    : cap(cap)
{
}

VaultLineReader::~VaultLineReader()
{
    VaultSecret::wipe(buffer);
}

VaultLineReader::State VaultLineReader::first(const QByteArray &buffer, qsizetype cap, qsizetype &length)
{
    // The cap is checked before the line feed is looked for: a sender that
    // pushes more than it may never gets its first line read.
    if (buffer.size() > cap)
        return State::TooLong;
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0)
        return State::Incomplete;
    length = end;
    return State::Complete;
}

VaultLineReader::State VaultLineReader::read(QIODevice &device)
{
    if (buffer.size() <= cap) {
        QByteArray more = device.read(cap + 1 - buffer.size());
        buffer.append(more);
        VaultSecret::wipe(more);
    }
    return first(buffer, cap, length);
}
