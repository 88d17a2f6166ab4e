#pragma once

#include <QByteArray>

// The first line of what a local connection has sent so far, read under a
// cap. Shared by the program's one-line channels.
namespace VaultLine {

enum class State { Incomplete, TooLong, Complete };

// More than cap bytes buffered: TooLong, whether a line feed is among them
// or not. No line feed yet: Incomplete. Otherwise Complete, with length the
// number of bytes before the first line feed.
State first(const QByteArray &buffer, qsizetype cap, qsizetype &length);

} // namespace VaultLine
