/*
 * Encodes the text with libqrencode and paints each dark module as a square of black pixels on a
 * white greyscale image.
 */
#include "sync/vaultpairingqr.h"

#include <qrencode.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace VaultPairingQr {

QImage draw(const QByteArray &text, int scale)
{
    // QByteArray keeps its text terminated, as the library reads it.
    const std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_M), [](QRcode *made) {
            // Runs on every return once a symbol exists, also when the scale is refused. The data
            // holds one byte per module.
            sodium_memzero(made->data, std::size_t(made->width) * std::size_t(made->width));
            QRcode_free(made);
        });
    if (!code || scale < 1)
        return {};
    constexpr int Margin = 4;
    const int modules = code->width;
    // A symbol of 21 modules at scale 6 gives (21 + 8) * 6 = 174 pixels a side.
    const int side = (modules + 2 * Margin) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit tells the colour.
            if (!(code->data[std::ptrdiff_t(y) * modules + x] & 1))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar *line = image.scanLine((y + Margin) * scale + dy);
                std::fill_n(line + std::ptrdiff_t(x + Margin) * scale, scale, uchar(0));
            }
        }
    }
    return image;
}

} // namespace VaultPairingQr
