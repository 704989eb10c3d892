#pragma once
// QR codes for printed "qrCode" records: the UTF-8 bytes of a text encoded as
// a standard QR code (zint, byte mode, its default error correction), drawn
// into a square image, and that image as the GS v 0 raster a network receipt
// printer takes. Pure functions, any thread.

#include <QImage>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// The module matrix of a symbol, without quiet zone.
struct QrMatrix {
    int modules = 0;                // modules per side
    std::vector<std::uint8_t> dark; // row by row, 1 = dark module
    bool at(int x, int y) const { return dark[std::size_t(y) * std::size_t(modules) + std::size_t(x)] != 0; }
};

// Modules of white kept around the symbol, as the standard asks.
inline constexpr int kQrQuietZone = 4;

// Encode the text's UTF-8 bytes. Fails with zint's message when the text
// does not fit a QR code.
[[nodiscard]] tl::expected<QrMatrix, std::string> encodeQr(std::string_view utf8);

// A size x size image, white, with the symbol and its quiet zone centred at
// a whole number of pixels per module (the largest that fits; at least one,
// so a square too small for the symbol crops it rather than dropping it).
// An empty matrix gives a white square.
QImage drawQrImage(const QrMatrix &matrix, int size);

// encodeQr then drawQrImage; an empty text gives a white square.
[[nodiscard]] tl::expected<QImage, std::string> qrCodeImage(std::string_view utf8, int size);

// The bytes that print `image` on a network printer: GS v 0 with mode 0
// (1D 76 30 00), then a buffer of b * r + 40 bytes: b = bytes per row
// ((width + 7) / 8) and r = rows, each as low byte, high byte; the rows from
// the top, 8 pixels a byte from the left, most significant bit first, 1 for
// a dark pixel; then 36 zero bytes.
std::string qrRasterCommand(const QImage &image);

} // namespace ktv
