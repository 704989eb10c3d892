#pragma once
// The content array: a bill as an ordered list of line records, the small
// drawing language every layout builder writes and both printer channels
// render. A record is a JSON object of strings: "flag" (what to do),
// "value" (text or number), "size" (pixels, "qrCode" only) and "keepHeight"
// ("1" keeps the current line height, "text" only).
//
// parsePrintContent turns the JSON into typed records once, before anything
// is drawn or sent: a number that does not parse fails the whole array, so a
// bad record never leaves half a bill on the paper. The same walk holds the
// whole array to the job limits below, so no content array, from the cloud,
// the page or the LAN, can make a worker build or send more than a long bill
// needs. Pure functions, any thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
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

// Limits on one content array as a whole. Each record may be within its own
// limit and a thousand of them still hold half a gigabyte of QR raster; the
// longest bills the layouts make stay far below these (a settlement bill with
// its 300-pixel code is a few kilobytes and 90000 pixels).
inline constexpr std::size_t kMaxJobRecords = 20000;
// What the network channel would send: text bytes, blank lines and blanks,
// QR rasters (1 bit a pixel) and the commands around them.
inline constexpr std::uint64_t kMaxJobBytes = 4u * 1024 * 1024;
// QR image pixels of the whole array: four codes of the largest size, or
// nearly two hundred of the 300 pixels a bill uses.
inline constexpr std::uint64_t kMaxJobRasterPixels = 4ull * kMaxQrSize * kMaxQrSize;

// What a content array costs to print.
struct PrintJobCost {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t rasterPixels = 0;
};

// The cost of one typed record on either channel (the bytes are the network
// channel's, the pixels the image both channels make).
PrintJobCost printLineCost(const PrintLine &line);
// The cost of a content array's records; records that would not parse cost
// nothing (parsing refuses them anyway). Not an array: nothing.
PrintJobCost printJobCost(const nlohmann::ordered_json &array);
// Empty when `cost` is within the job limits; otherwise the message naming
// the first limit it is over.
std::string printJobLimitExceeded(const PrintJobCost &cost);

// The records of a content array. A text that is not a JSON array holds no
// records (nothing to print); elements that are not objects are ignored
// records. Fails with a message naming the record when an integer value does
// not parse or is out of range, and with printJobLimitExceeded's message as
// soon as the records so far are over a job limit; then `overLimit`, when
// given, is set, so a caller can tell a job too large from a bad record.
[[nodiscard]] tl::expected<PrintContent, std::string> parsePrintContent(std::string_view text);
[[nodiscard]] tl::expected<PrintContent, std::string> parsePrintContentJson(const nlohmann::ordered_json &array,
                                                                            bool *overLimit = nullptr);

// The text of a "text" or "textNewLine" record as it may reach a printer:
// C0 control characters (below 0x20) and DEL dropped, everything else as it
// is. Bill values from the cloud and content arrays from the page are
// printed as text, never as printer commands: a dish name holding ESC p would
// open the cash drawer, GS V cut the paper. With `keepClosingLineEnd` a CR LF
// that ends the text stays: a label printer's TSPL command is one "text"
// record ended by CR LF, and to a receipt printer it is a plain line end.
std::string printableText(std::string_view text, bool keepClosingLineEnd = false);
// printableText(text, keepClosingLineEnd) appended to `out`.
void appendPrintableText(std::string &out, std::string_view text, bool keepClosingLineEnd = false);

// Append one record to a content array (made an array first when it is not
// one), with "size" only when it is not empty.
void concatPrintJSONArray(nlohmann::ordered_json &jsonArray, std::string_view flag, std::string_view value,
                          std::string_view size = {});

} // namespace ktv
