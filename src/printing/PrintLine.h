#pragma once
// The content array: a bill as an ordered list of line records, the small
// drawing language every layout builder writes and both printer channels
// render. A record is a JSON object of strings: "flag" (what to do),
// "value" (text or number), "size" (pixels, "qrCode" only) and "keepHeight"
// ("1" keeps the current line height, "text" only).
//
// parsePrintContent turns the JSON into typed records once, before anything
// is drawn or sent: a number that does not parse fails the whole array, so a
// bad record never leaves half a bill on the paper. Pure functions, any
// thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

enum class PrintFlag {
    align,       // value 0 left, 1 centre, 2 right
    location,    // horizontal position in dots
    text,        // text on the current line
    textNewLine, // a new line, then the text
    line,        // value blank lines
    wordSpace,   // value double blanks
    lineGap,     // line spacing
    textSize,    // size code (SizeCode.h)
    qrCode,      // a QR code of the value, "size" pixels square
    cut,         // cut the paper / end the document
    paging,      // end the document (driver printers only)
    other,       // anything else: ignored
};

struct PrintLine {
    PrintFlag flag = PrintFlag::other;
    std::string flagName; // as given, for messages
    std::string value;    // the value's text
    int number = 0;       // the value as an integer, for the integer flags
    int size = 0;         // "size" of "qrCode"
    bool keepHeight = false;
};

using PrintContent = std::vector<PrintLine>;

// Limits that keep a wrong record from sending meters of paper or a raster
// no printer can take; values beyond them fail the array like a bad number.
inline constexpr int kMaxRepeat = 1000;   // "line", "wordSpace"
inline constexpr int kMaxQrSize = 2048;   // "size" of "qrCode", pixels

// The records of a content array. A text that is not a JSON array holds no
// records (nothing to print); elements that are not objects are ignored
// records. Fails with a message naming the record when an integer value does
// not parse or is out of range.
[[nodiscard]] tl::expected<PrintContent, std::string> parsePrintContent(std::string_view text);
[[nodiscard]] tl::expected<PrintContent, std::string> parsePrintContentJson(const nlohmann::ordered_json &array);

// The text of a "text" or "textNewLine" record as it may reach a printer:
// C0 control characters (below 0x20) and DEL dropped, everything else as it
// is. Bill values from the cloud and content arrays from the page are
// printed as text, never as printer commands: a dish name holding ESC p would
// open the cash drawer, GS V cut the paper. With `keepClosingLineEnd` a CR LF
// that ends the text stays: a label printer's TSPL command is one "text"
// record ended by CR LF, and to a receipt printer it is a plain line end.
std::string printableText(std::string_view text, bool keepClosingLineEnd = false);

// Append one record to a content array (made an array first when it is not
// one), with "size" only when it is not empty.
void concatPrintJSONArray(nlohmann::ordered_json &jsonArray, std::string_view flag, std::string_view value,
                          std::string_view size = {});

} // namespace ktv
