#pragma once

#include <QByteArray>
#include <QImage>

// The QR code a phone scans to pair: black modules on white with the
// standard four-module margin.
namespace VaultPairingQr {

// Encodes `text` (a secret: every copy made here is wiped) at medium error
// correction, `scale` pixels per module; a null image when it cannot.
QImage draw(const QByteArray &text, int scale);

} // namespace VaultPairingQr
