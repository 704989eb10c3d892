// Fuzz target for the printer simulator's ESC/POS decoder. Arbitrary bytes
// are decoded; the operations must account for every byte received, so
// writing them out again gives the input back (the simulator's promise that
// nothing sent is ever hidden). TSPL lines and GBK text are compared after
// the same code-page round trip the decoder made; a line holding bytes that
// are not GBK cannot be written back and is only decoded.

#include "EscPosDecoder.h"

#include "foundation/Encoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ktv::printersim;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void put(std::string &out, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        out += static_cast<char>(b);
}

// The bytes that decode to `ops`; false when an operation holds text that
// cannot be written back exactly (a replacement character).
bool encode(const std::vector<Op> &ops, std::string &out)
{
    for (const Op &op : ops) {
        switch (op.kind) {
        case Op::Kind::Init: put(out, {0x1B, '@'}); break;
        case Op::Kind::Align: put(out, {0x1B, 'a', op.value}); break;
        case Op::Kind::LineSpacing: put(out, {0x1B, '3', op.value}); break;
        case Op::Kind::Position: put(out, {0x1B, '$', op.value % 256, op.value / 256}); break;
        case Op::Kind::CharSize: put(out, {0x1D, '!', op.value}); break;
        case Op::Kind::Cut: put(out, {0x1D, 'V', op.value}); break;
        case Op::Kind::StatusRequest: put(out, {0x10, 0x04, op.value}); break;
        case Op::Kind::ProcessId:
            check(op.line.size() == 4);
            put(out, {0x1D, '(', 'H', 6, 0, '0', '0'});
            out += op.line;
            break;
        case Op::Kind::LineFeed: out += '\n'; break;
        case Op::Kind::CarriageReturn: out += '\r'; break;
        case Op::Kind::Nul: out.append(static_cast<std::size_t>(op.value), '\0'); break;
        case Op::Kind::Raster:
            check(op.bits.size() == static_cast<std::size_t>(op.widthBytes) * static_cast<std::size_t>(op.height));
            put(out, {0x1D, 'v', '0', op.value, op.widthBytes % 256, op.widthBytes / 256, op.height % 256,
                      op.height / 256});
            out.append(op.bits.begin(), op.bits.end());
            break;
        case Op::Kind::Text:
            for (const Glyph &g : op.text) {
                if (!g.wide) {
                    check(g.utf8.size() == 1);
                    out += g.utf8;
                    continue;
                }
                const std::string gbk = ktv::convertEncoding(g.utf8, "UTF-8", "GBK", "");
                if (gbk.size() != 2)
                    return false;
                out += gbk;
            }
            break;
        case Op::Kind::Tspl:
            if (op.line.find("\xEF\xBF\xBD") != std::string::npos)
                return false;
            out += ktv::convertEncoding(op.line, "UTF-8", "GBK", "");
            out += "\r\n";
            break;
        case Op::Kind::Unknown:
            check(!op.bytes.empty());
            out += op.bytes;
            break;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::vector<Op> ops = decodeJob(in);
    // The transcript is what the simulator shows; it must be made for any input.
    (void)transcript(ops);
    std::string out;
    if (encode(ops, out))
        check(out == in);
    return 0;
}
