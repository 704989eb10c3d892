#pragma once
// Turns the bytes a receipt printer receives into a list of operations: the
// ESC/POS commands the terminal sends (ESC @, ESC a, ESC $, ESC 3, GS !, LF,
// GS V, GS v 0), GBK text, TSPL label command lines, and anything else kept
// as unknown bytes so that nothing sent is ever hidden. Pure functions, no
// Qt, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ktv::printersim {

struct Glyph {
    std::string utf8; // one character
    bool wide = false; // two bytes in GBK: a full-width cell on the printer
};

struct Op {
    enum class Kind {
        Init,        // ESC @
        Align,       // ESC a n
        Position,    // ESC $ nL nH, value in dots from the line start
        LineSpacing, // ESC 3 n
        CharSize,    // GS ! n
        Text,        // printable text
        LineFeed,    // LF
        CarriageReturn,
        Cut,         // GS V m
        Raster,      // GS v 0 m xL xH yL yH data
        Nul,         // NUL bytes (padding after a raster): ignored by printers
        Tspl,        // one TSPL command line, without CR LF
        StatusRequest, // DLE EOT n: real-time status, value n (1..4)
        ProcessId,   // GS ( H fn 48: answer once printed, line the four id bytes
        Unknown,     // bytes this printer does not understand
    };
    Kind kind = Kind::Unknown;
    int value = 0;               // the command's argument
    std::vector<Glyph> text;     // Text
    std::string line;            // Tspl, UTF-8
    int widthBytes = 0;          // Raster
    int height = 0;              // Raster
    std::vector<std::uint8_t> bits; // Raster rows, MSB first, 1 = black
    std::string bytes;           // Unknown: the raw bytes
};

std::vector<Op> decodeJob(std::string_view bytes);
// One line per operation, as the transcript shows it.
std::string describe(const Op &op);
std::string transcript(const std::vector<Op> &ops);

} // namespace ktv::printersim
