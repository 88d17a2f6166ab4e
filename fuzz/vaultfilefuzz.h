#pragma once

#include <QByteArray>
#include <QJsonObject>

// Shared by the two vault file targets: writes the bytes to a file, reads it
// with VaultFile::read and checks what the reader promises either way.
namespace VaultFileFuzz {

void readAndCheck(const QByteArray &fileBytes);

} // namespace VaultFileFuzz
