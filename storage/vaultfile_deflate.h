#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The encoder of the file's zlib stream, part by part (one file per encoder,
// chosen in CMake). Parts are coded on threads of their own and joined.
namespace VaultFile::Deflate {

// Raw deflate of one part with no reference to any other: a non-last part
// ends with a sync flush (byte-aligned, not final), the last with the final
// block, its padding bits zero. Empty when the encoder failed.
QByteArray part(QByteArrayView text, bool last);

// The part's Adler-32, to be combined into the whole stream's.
quint32 adler32(QByteArrayView text);

} // namespace VaultFile::Deflate
