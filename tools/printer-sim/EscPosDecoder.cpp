/*
 * Splits a raw printer job into a flat list of Op records and renders them as a text transcript.
 * decodeJob walks the bytes once. At a line start it first tries a whole TSPL command line.
 * Otherwise it recognises a fixed set of ESC/POS and GS commands, turns printable ASCII and
 * two-byte GBK into glyphs collected in Text ops, and folds anything else into Unknown ops.
 * Adjacent glyphs, NUL bytes and short unknown runs merge into the previous op; describe gives
 * each op one line and transcript joins them.
 */
#include "EscPosDecoder.h"

#include "foundation/Encoding.h"

#include <array>
#include <cstdio>

namespace ktv::printersim {

namespace {

constexpr unsigned char ESC = 0x1B, GS = 0x1D, FS = 0x1C, LF = 0x0A, CR = 0x0D, NUL = 0x00, DLE = 0x10, EOT = 0x04;

const std::array<const char *, 15> kTsplCommands = {"SIZE ", "GAP ", "SPEED ", "DENSITY ", "DIRECTION ", "CLS",
                                                    "TEXT ", "PRINT ", "REFERENCE ", "OFFSET ", "SET ", "BAR ",
                                                    "BOX ", "QRCODE ", "BARCODE "};

// Prints bytes as upper-case hex pairs separated by single spaces, so the bytes 1B 40 give "1B
// 40"; empty input gives an empty string.
std::string hex(std::string_view bytes)
{
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

// The longest TSPL command line looked for: label lines are short, and
// bounding the search keeps a job of many line starts without CR LF from
// scanning the rest of the job at each of them.
constexpr size_t kMaxTsplLine = 4096;

// A TSPL command line begins at a line start and ends with CR LF; label
// tickets arrive as such lines in the middle of ordinary ESC/POS jobs.
bool tsplLineAt(std::string_view bytes, size_t pos, size_t &end)
{
    // substr clamps at the end of the job, so a line start near the end just sees a shorter
    // window.
    std::string_view window = bytes.substr(pos, kMaxTsplLine);
    auto crlf = window.find("\r\n");
    if (crlf == std::string_view::npos)
        return false;
    std::string_view line = window.substr(0, crlf);
    for (const char *cmd : kTsplCommands) {
        std::string_view c(cmd);
        // A prefix that ends in a space needs arguments after it. A bare one such as CLS must be
        // the whole line, so "CLS" matches and "CLSX" does not.
        if (line.substr(0, c.size()) == c && (c.back() == ' ' || line.size() == c.size())) {
            end = pos + crlf + 2;
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<Op> decodeJob(std::string_view b)
{
    std::vector<Op> ops;
    auto simple = [&](Op::Kind k, int v = 0) {
        Op op;
        op.kind = k;
        op.value = v;
        ops.push_back(std::move(op));
    };
    auto unknown = [&](std::string_view bytes) {
        // Consecutive unknown bytes join the previous Unknown op while it holds fewer than 16
        // bytes, so a run of stray bytes shows as few transcript lines. The cap is checked before
        // appending, so an op can grow past 16 bytes.
        if (!ops.empty() && ops.back().kind == Op::Kind::Unknown && ops.back().bytes.size() < 16) {
            ops.back().bytes.append(bytes);
            return;
        }
        Op op;
        op.kind = Op::Kind::Unknown;
        op.bytes = std::string(bytes);
        ops.push_back(std::move(op));
    };
    auto glyph = [&](Glyph g) {
        // A glyph extends the Text op just before it, or starts a new one after any other op.
        if (ops.empty() || ops.back().kind != Op::Kind::Text)
            ops.push_back(Op{Op::Kind::Text});
        ops.back().text.push_back(std::move(g));
    };

    // Only the start of the job and an LF set lineStart; a CR alone does not, so TSPL is looked
    // for only after an LF.
    bool lineStart = true;
    size_t i = 0;
    while (i < b.size()) {
        const unsigned char c = b[i];
        size_t tsplEnd = 0;
        if (lineStart && tsplLineAt(b, i, tsplEnd)) {
            Op op;
            op.kind = Op::Kind::Tspl;
            // The op keeps the line without its CR LF, converted from GBK to UTF-8.
            op.line = ktv::convertEncoding(b.substr(i, tsplEnd - 2 - i), "GBK", "UTF-8", "\xEF\xBF\xBD");
            ops.push_back(std::move(op));
            i = tsplEnd;
            continue;
        }
        lineStart = false;
        const size_t left = b.size() - i;
        if (c == LF) {
            simple(Op::Kind::LineFeed);
            lineStart = true;
            ++i;
        } else if (c == CR) {
            simple(Op::Kind::CarriageReturn);
            ++i;
        } else if (c == NUL) {
            // A run of NULs collapses into one op that counts them, so three NULs print as "NUL
            // x3".
            if (!ops.empty() && ops.back().kind == Op::Kind::Nul)
                ++ops.back().value;
            else
                simple(Op::Kind::Nul, 1);
            ++i;
        } else if (c == DLE && left >= 3 && (unsigned char)b[i + 1] == EOT && b[i + 2] >= 1 && b[i + 2] <= 4) {
            simple(Op::Kind::StatusRequest, b[i + 2]);
            i += 3;
        } else if (c == ESC) {
            if (left >= 2 && b[i + 1] == '@') {
                simple(Op::Kind::Init);
                i += 2;
            } else if (left >= 3 && b[i + 1] == 'a') {
                simple(Op::Kind::Align, (unsigned char)b[i + 2]);
                i += 3;
            } else if (left >= 3 && b[i + 1] == '3') {
                simple(Op::Kind::LineSpacing, (unsigned char)b[i + 2]);
                i += 3;
            } else if (left >= 4 && b[i + 1] == '$') {
                // The position is a little-endian 16-bit value: bytes 2C 01 give 44 + 256 = 300.
                simple(Op::Kind::Position, (unsigned char)b[i + 2] + 256 * (unsigned char)b[i + 3]);
                i += 4;
            } else {
                // An unknown ESC command's length is unknown too: show the
                // introducer and its command byte, and go on from there.
                unknown(b.substr(i, std::min<size_t>(2, left)));
                i += std::min<size_t>(2, left);
            }
        } else if (c == GS) {
            if (left >= 3 && b[i + 1] == '!') {
                simple(Op::Kind::CharSize, (unsigned char)b[i + 2]);
                i += 3;
            } else if (left >= 3 && b[i + 1] == 'V') {
                simple(Op::Kind::Cut, (unsigned char)b[i + 2]);
                i += 3;
            } else if (left >= 5 && b[i + 1] == '(' && b[i + 2] == 'H') {
                // GS ( H pL pH fn m data: the length says how far it goes.
                const size_t size = 5 + (unsigned char)b[i + 3] + 256 * (unsigned char)b[i + 4];
                // If the length runs past the end of the job, the rest of the job goes into
                // Unknown and decoding ends.
                if (left < size) {
                    unknown(b.substr(i));
                    i = b.size();
                    continue;
                }
                // With pL 6 and pH 0 the command is 11 bytes long. fn '0' and m '0' mark a process
                // id, whose four bytes follow at offsets 7 to 10.
                if (size == 11 && b[i + 5] == '0' && b[i + 6] == '0') {
                    Op op;
                    op.kind = Op::Kind::ProcessId;
                    op.line = std::string(b.substr(i + 7, 4));
                    ops.push_back(std::move(op));
                } else {
                    unknown(b.substr(i, size));
                }
                i += size;
            } else if (left >= 8 && b[i + 1] == 'v' && b[i + 2] == '0') {
                // GS v 0 m xL xH yL yH: the width in bytes and the height in rows are
                // little-endian, and the raster data is their product. For example, 48 bytes by
                // 100 rows is 4800 bytes of data and 384 dots wide.
                const int xBytes = (unsigned char)b[i + 4] + 256 * (unsigned char)b[i + 5];
                const int rows = (unsigned char)b[i + 6] + 256 * (unsigned char)b[i + 7];
                const size_t size = size_t(xBytes) * size_t(rows);
                if (left - 8 < size) {
                    unknown(b.substr(i)); // a raster cut short: show what came
                    i = b.size();
                    continue;
                }
                Op op;
                op.kind = Op::Kind::Raster;
                op.value = (unsigned char)b[i + 3];
                op.widthBytes = xBytes;
                op.height = rows;
                op.bits.assign(b.begin() + long(i + 8), b.begin() + long(i + 8 + size));
                ops.push_back(std::move(op));
                i += 8 + size;
            } else {
                unknown(b.substr(i, std::min<size_t>(2, left)));
                i += std::min<size_t>(2, left);
            }
        } else if (c == FS && left >= 2 && (b[i + 1] == '&' || b[i + 1] == '.')) {
            // Chinese character mode on and off: this printer is always in it.
            unknown(b.substr(i, 2));
            i += 2;
        } else if (c < 0x20 || c == 0x7F || c == 0x80 || c == 0xFF) {
            unknown(b.substr(i, 1));
            ++i;
        } else if (c < 0x80) {
            glyph({std::string(1, char(c)), false});
            ++i;
        } else {
            const unsigned char t = left >= 2 ? (unsigned char)b[i + 1] : 0;
            // A GBK pair needs a trail byte from 0x40 to 0xFE other than 0x7F. If the pair is
            // refused or does not convert, only the lead byte goes to Unknown, and the next byte
            // is decoded afresh.
            if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
                std::string utf8 = ktv::convertEncoding(b.substr(i, 2), "GBK", "UTF-8", "");
                if (!utf8.empty()) {
                    glyph({utf8, true});
                    i += 2;
                    continue;
                }
            }
            unknown(b.substr(i, 1));
            ++i;
        }
    }
    return ops;
}

// Forms one transcript line per op; CharSize shows its value in hex and Raster shows its width in
// dots, widthBytes times 8.
std::string describe(const Op &op)
{
    char buf[96];
    switch (op.kind) {
    case Op::Kind::Init: return "ESC @";
    case Op::Kind::Align: return "ESC a " + std::to_string(op.value);
    case Op::Kind::Position: return "ESC $ " + std::to_string(op.value);
    case Op::Kind::LineSpacing: return "ESC 3 " + std::to_string(op.value);
    case Op::Kind::CharSize:
        std::snprintf(buf, sizeof buf, "GS ! 0x%02X", op.value);
        return buf;
    case Op::Kind::Text: {
        std::string s = "TEXT ";
        for (const auto &g : op.text)
            s += g.utf8;
        return s;
    }
    case Op::Kind::LineFeed: return "LF";
    case Op::Kind::CarriageReturn: return "CR";
    case Op::Kind::Cut: return "GS V " + std::to_string(op.value);
    case Op::Kind::Raster:
        std::snprintf(buf, sizeof buf, "GS v 0 %d %dx%d dots", op.value, op.widthBytes * 8, op.height);
        return buf;
    case Op::Kind::Nul: return "NUL x" + std::to_string(op.value);
    case Op::Kind::Tspl: return "TSPL " + op.line;
    case Op::Kind::StatusRequest: return "DLE EOT " + std::to_string(op.value);
    case Op::Kind::ProcessId: return "GS ( H process id " + hex(op.line);
    case Op::Kind::Unknown: return "UNKNOWN " + hex(op.bytes);
    }
    return "?";
}

// Each op's line ends with a newline, so an empty op list gives an empty transcript.
std::string transcript(const std::vector<Op> &ops)
{
    std::string out;
    for (const auto &op : ops)
        out += describe(op) + "\n";
    return out;
}

} // namespace ktv::printersim
