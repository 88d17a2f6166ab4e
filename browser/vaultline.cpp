#include "browser/vaultline.h"

namespace VaultLine {

State first(const QByteArray &buffer, qsizetype cap, qsizetype &length)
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

} // namespace VaultLine
