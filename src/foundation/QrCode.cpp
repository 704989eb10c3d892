/*
 * Encodes UTF-8 text into a QR module matrix through zint, draws that matrix centred on a white
 * square image, and packs an image into a printer raster command. qrCodeImage chains the first two
 * steps, and an empty text gives a blank image.
 */
#include "foundation/QrCode.h"

#include <zint.h>

#include <algorithm>
#include <memory>

namespace ktv {

tl::expected<QrMatrix, std::string> encodeQr(std::string_view utf8)
{
    std::unique_ptr<zint_symbol, void (*)(zint_symbol *)> symbol(ZBarcode_Create(), ZBarcode_Delete);
    if (!symbol)
        return tl::unexpected(std::string("QR code: out of memory"));
    symbol->symbology = BARCODE_QRCODE;
    // The bytes as they are, no ECI header: phones read UTF-8 in byte mode,
    // and zint's Unicode mode would try Kanji and refuse most Chinese.
    symbol->input_mode = DATA_MODE;
    // Half the default scale is one pixel per module, which is the matrix.
    symbol->scale = 0.5f;
    const int rc = ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char *>(utf8.data()),
                                              int(utf8.size()), 0);
    if (rc >= ZINT_ERROR)
        return tl::unexpected("QR code: " + std::string(symbol->errtxt));
    // The copy loop reads one RGB triple per module, so it depends on zint's bitmap having exactly
    // one pixel per module; any other shape is refused rather than misread.
    if (symbol->bitmap_width != symbol->width || symbol->bitmap_height != symbol->rows || symbol->width <= 0)
        return tl::unexpected(std::string("QR code: unexpected bitmap from zint"));

    QrMatrix m;
    m.modules = symbol->width;
    m.dark.resize(std::size_t(m.modules) * std::size_t(m.modules));
    for (int y = 0; y < m.modules; ++y)
        for (int x = 0; x < m.modules; ++x) {
            const unsigned char *rgb = symbol->bitmap + (std::size_t(y) * std::size_t(m.modules) + std::size_t(x)) * 3;
            m.dark[std::size_t(y) * std::size_t(m.modules) + std::size_t(x)] = rgb[0] < 128 ? 1 : 0;
        }
    return m;
}

QImage drawQrImage(const QrMatrix &matrix, int size)
{
    QImage image(std::max(size, 1), std::max(size, 1), QImage::Format_RGB32);
    image.fill(Qt::white);
    if (matrix.modules <= 0 || size <= 0)
        return image;
    const int span = matrix.modules + 2 * kQrQuietZone;
    // Whole pixels per module, at least one, so the code plus a quiet zone on each side fits in
    // size; if even one pixel per module cannot fit, the bounds checks below clip the overflow.
    const int pixels = std::max(1, size / span);
    // Centres the code; e.g. size 300 with 25 modules at 10 pixels each leaves 50 pixels, so
    // offset is 25.
    const int offset = (size - matrix.modules * pixels) / 2;
    for (int y = 0; y < matrix.modules; ++y)
        for (int x = 0; x < matrix.modules; ++x) {
            if (!matrix.at(x, y))
                continue;
            for (int dy = 0; dy < pixels; ++dy) {
                const int py = offset + y * pixels + dy;
                if (py < 0 || py >= size)
                    continue;
                auto *row = reinterpret_cast<QRgb *>(image.scanLine(py));
                for (int dx = 0; dx < pixels; ++dx) {
                    const int px = offset + x * pixels + dx;
                    if (px >= 0 && px < size)
                        row[px] = qRgb(0, 0, 0);
                }
            }
        }
    return image;
}

tl::expected<QImage, std::string> qrCodeImage(std::string_view utf8, int size)
{
    if (utf8.empty())
        return drawQrImage(QrMatrix{}, size);
    auto matrix = encodeQr(utf8);
    if (!matrix)
        return tl::unexpected(matrix.error());
    return drawQrImage(*matrix, size);
}

std::string qrRasterCommand(const QImage &image)
{
    const int width = image.width();
    const int rows = image.height();
    // Bytes per row, rounded up to whole bytes: a width of 100 gives 13.
    const int b = (width + 7) / 8;
    // Sized b * r + 40 as the venues' printers have always received it: the
    // dimensions, the rows, then 36 zero bytes, which printers skip.
    std::string buffer(std::size_t(b) * std::size_t(rows) + 40, '\0');
    // The row width in bytes and the row count, each as two little-endian bytes, lead the raster
    // data.
    buffer[0] = char(b & 0xFF);
    buffer[1] = char((b >> 8) & 0xFF);
    buffer[2] = char(rows & 0xFF);
    buffer[3] = char((rows >> 8) & 0xFF);
    for (int y = 0; y < rows; ++y) {
        const std::size_t rowStart = 4 + std::size_t(y) * std::size_t(b);
        for (int x = 0; x < width; ++x) {
            if (qGray(image.pixel(x, y)) >= 128)
                continue;
            // Dark pixels become set bits, with the leftmost pixel of each byte in its most
            // significant bit; e.g. x = 10 sets 0x20 in the row's second byte.
            buffer[rowStart + std::size_t(x / 8)] |= char(0x80 >> (x % 8));
        }
    }
    // The printer's raster command prefix goes first, and the buffer's first four bytes supply its
    // dimensions.
    return std::string("\x1D\x76\x30\x00", 4) + buffer;
}

} // namespace ktv
