#include "printing/EscPosEncoder.h"

#include "foundation/Encoding.h"
#include "foundation/QrCode.h"
#include "printing/SizeCode.h"

namespace ktv {

namespace {

void put(std::string &out, std::initializer_list<unsigned char> bytes)
{
    for (unsigned char b : bytes)
        out += char(b);
}

} // namespace

tl::expected<std::string, std::string> encodeEscPos(const PrintContent &content, const EscPosOptions &options)
{
    std::string out;
    for (const PrintLine &line : content) {
        switch (line.flag) {
        case PrintFlag::align:
            put(out, {0x1B, 0x61, static_cast<unsigned char>(line.number & 0xFF)});
            break;
        case PrintFlag::location: {
            if (options.narrowPaper) {
                out += "  ";
                break;
            }
            const unsigned v = static_cast<unsigned>(line.number) & 0xFFFF;
            put(out, {0x1B, 0x24, static_cast<unsigned char>(v % 256), static_cast<unsigned char>(v / 256)});
            break;
        }
        case PrintFlag::text:
            out += toAnsi(printableText(line.value, true));
            break;
        case PrintFlag::textNewLine:
            out += '\n';
            if (!line.value.empty())
                out += toAnsi(printableText(line.value, true));
            break;
        case PrintFlag::line:
            for (int i = 0; i < line.number; ++i)
                out += '\n';
            break;
        case PrintFlag::wordSpace:
            for (int i = 0; i < line.number; ++i)
                out += "  ";
            break;
        case PrintFlag::lineGap:
            if (!options.narrowPaper)
                put(out, {0x1B, 0x33, static_cast<unsigned char>(line.number & 0xFF)});
            break;
        case PrintFlag::textSize: {
            const SizeCode code = sizeCodeFor(line.number);
            if (code.gsExclamation)
                put(out, {0x1D, 0x21, *code.gsExclamation});
            break;
        }
        case PrintFlag::qrCode: {
            auto image = qrCodeImage(line.value, line.size);
            if (!image)
                return tl::unexpected(image.error());
            out += qrRasterCommand(*image);
            break;
        }
        case PrintFlag::cut:
            put(out, {0x1D, 0x56, 0x01});
            break;
        case PrintFlag::paging:
        case PrintFlag::other:
            break;
        }
    }
    return out;
}

} // namespace ktv
