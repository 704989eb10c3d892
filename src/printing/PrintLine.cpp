/*
 * Turns a content array's JSON records into typed PrintLine values and prices each one as records,
 * network bytes and QR raster pixels. parseRecord maps each record's "flag" name through a table
 * and checks its integers. printLineCost prices the record, and parsePrintContentJson adds each
 * price to a running total, refusing the array at the first record that takes the total over a job
 * limit. printJobCost prices a whole array without failing. The text filter and the record builder
 * serve the layouts that write and render these arrays.
 */
#include "printing/PrintLine.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"

#include <algorithm>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

struct FlagName {
    std::string_view name;
    PrintFlag flag;
    bool integer;
};

// Flag names with the flag they select. `integer` marks flags whose value must parse as a decimal
// into `number`. A name not listed leaves the flag `other`, whose `number` stays 0.
constexpr FlagName kFlags[] = {
    {"align", PrintFlag::align, true},         {"location", PrintFlag::location, true},
    {"text", PrintFlag::text, false},          {"textNewLine", PrintFlag::textNewLine, false},
    {"line", PrintFlag::line, true},           {"wordSpace", PrintFlag::wordSpace, true},
    {"lineGap", PrintFlag::lineGap, true},     {"textSize", PrintFlag::textSize, true},
    {"qrCode", PrintFlag::qrCode, false},      {"cut", PrintFlag::cut, false},
    {"paging", PrintFlag::paging, false},
};

std::string memberText(const json &record, const char *key)
{
    auto it = record.find(key);
    return it == record.end() ? std::string() : jsonText(*it);
}

std::string describe(std::size_t index, const std::string &flag, const char *key, const std::string &value)
{
    return "record " + std::to_string(index) + " (\"" + flag + "\"): \"" + key + "\" value \"" + value + "\"";
}

// One element of a content array as a typed record; an element that is not
// an object is an ignored record.
tl::expected<PrintLine, std::string> parseRecord(const json &record, std::size_t i)
{
    // A non-object element gives this default line, flag `other`, which still counts as one
    // record.
    PrintLine line;
    if (!record.is_object())
        return line;
    line.flagName = memberText(record, "flag");
    line.value = memberText(record, "value");
    line.keepHeight = memberText(record, "keepHeight") == "1";
    // For flags that are not integers, the value is kept only as text, and `number` stays 0.
    for (const FlagName &f : kFlags) {
        if (f.name != line.flagName)
            continue;
        line.flag = f.flag;
        if (f.integer && !parseDecimal(line.value, line.number))
            return tl::unexpected(describe(i, line.flagName, "value", line.value) + " is not an integer");
        break;
    }
    // Only the upper bound is checked here. A negative count passes and is priced as zero by
    // printLineCost.
    if ((line.flag == PrintFlag::line || line.flag == PrintFlag::wordSpace) && line.number > kMaxRepeat)
        return tl::unexpected(describe(i, line.flagName, "value", line.value) + " is too large");
    if (line.flag == PrintFlag::qrCode) {
        const std::string size = memberText(record, "size");
        if (!parseDecimal(size, line.size))
            return tl::unexpected(describe(i, line.flagName, "size", size) + " is not an integer");
        // Sizes from 1 to kMaxQrSize (2048) pass. Zero and negative sizes fail here.
        if (line.size < 1 || line.size > kMaxQrSize)
            return tl::unexpected(describe(i, line.flagName, "size", size) + " is out of range");
    }
    return line;
}

void add(PrintJobCost &total, const PrintJobCost &cost)
{
    total.records += cost.records;
    total.bytes += cost.bytes;
    total.rasterPixels += cost.rasterPixels;
}

} // namespace

PrintJobCost printLineCost(const PrintLine &line)
{
    PrintJobCost cost;
    cost.records = 1;
    // A negative count is clamped to 0, so it adds no bytes.
    const std::uint64_t repeat = std::uint64_t(std::max(line.number, 0));
    switch (line.flag) {
    case PrintFlag::text:
        cost.bytes = line.value.size();
        break;
    case PrintFlag::textNewLine:
        cost.bytes = 1 + line.value.size();
        break;
    case PrintFlag::line:
        cost.bytes = repeat;
        break;
    case PrintFlag::wordSpace:
        cost.bytes = 2 * repeat;
        break;
    case PrintFlag::qrCode: {
        const std::uint64_t side = std::uint64_t(std::max(line.size, 0));
        // Example: size 300 gives 90000 pixels and 4 + (307 / 8 = 38) * 300 + 40 = 11444 bytes.
        cost.rasterPixels = side * side;
        // GS v 0 and its buffer: rows of (side + 7) / 8 bytes and 40 more.
        cost.bytes = 4 + (side + 7) / 8 * side + 40;
        break;
    }
    default:
        // The longest command of the other flags.
        cost.bytes = 4;
        break;
    }
    return cost;
}

PrintJobCost printJobCost(const json &array)
{
    PrintJobCost total;
    if (!array.is_array())
        return total;
    // A record that fails to parse adds one record and no bytes or pixels.
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto line = parseRecord(array[i], i))
            add(total, printLineCost(*line));
        else
            ++total.records;
    }
    return total;
}

std::string printJobLimitExceeded(const PrintJobCost &cost)
{
    // Checked in this order, so the message names records first, then pixels, then bytes, even
    // when several limits are exceeded.
    if (cost.records > kMaxJobRecords)
        return "print job over " + std::to_string(kMaxJobRecords) + " records";
    if (cost.rasterPixels > kMaxJobRasterPixels)
        return "print job over " + std::to_string(kMaxJobRasterPixels) + " QR pixels";
    if (cost.bytes > kMaxJobBytes)
        return "print job over " + std::to_string(kMaxJobBytes) + " printer bytes";
    return {};
}

tl::expected<PrintContent, std::string> parsePrintContentJson(const json &array, bool *overLimit)
{
    if (overLimit)
        *overLimit = false;
    PrintContent content;
    if (!array.is_array())
        return content;
    // Capped so a huge array reserves no more than the record limit allows. The record past the
    // limit is refused before it is pushed.
    content.reserve(std::min(array.size(), kMaxJobRecords + 1));
    PrintJobCost total;
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto line = parseRecord(array[i], i);
        if (!line)
            return tl::unexpected(line.error());
        add(total, printLineCost(*line));
        // Refused at the first record over a limit: the records after it
        // are never built.
        if (std::string over = printJobLimitExceeded(total); !over.empty()) {
            if (overLimit)
                *overLimit = true;
            return tl::unexpected(over + " (at record " + std::to_string(i) + ")");
        }
        content.push_back(std::move(*line));
    }
    return content;
}

tl::expected<PrintContent, std::string> parsePrintContent(std::string_view text)
{
    // Called without `overLimit`, so a caller of this form cannot tell a job too large from a bad
    // record.
    return parsePrintContentJson(parseJson(text));
}

void appendPrintableText(std::string &out, std::string_view text, bool keepClosingLineEnd)
{
    // Only one closing CR LF is kept: "a\r\n\r\n" gives "a\r\n", since the inner CR LF is a
    // control pair and is dropped.
    const bool closingLineEnd = keepClosingLineEnd && text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
    if (closingLineEnd)
        text.remove_suffix(2);
    // The extra 2 leaves room for the CR LF put back after filtering.
    out.reserve(out.size() + text.size() + 2);
    // Bytes of UTF-8 sequences are all 0x80 or above, so dropping single
    // bytes never splits a character.
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // For example, "A\x1Bp" gives "Ap": the ESC byte is dropped, and bytes 0x80 and above stay
        // as they are.
        if (b >= 0x20 && b != 0x7F)
            out += c;
    }
    if (closingLineEnd)
        out += "\r\n";
}

std::string printableText(std::string_view text, bool keepClosingLineEnd)
{
    std::string out;
    appendPrintableText(out, text, keepClosingLineEnd);
    return out;
}

void concatPrintJSONArray(json &jsonArray, std::string_view flag, std::string_view value, std::string_view size)
{
    if (!jsonArray.is_array())
        jsonArray = json::array();
    // A bill is a few hundred of these records: each is made in place with
    // room for its members, not grown member by member.
    json &record = jsonArray.emplace_back(json::value_t::object);
    auto &members = record.get_ref<json::object_t &>();
    // Reserving 2 or 3 slots matches the members appended below, so the object never reallocates.
    members.reserve(size.empty() ? 2 : 3);
    members.emplace_back("flag", json(json::string_t(flag)));
    members.emplace_back("value", json(json::string_t(value)));
    if (!size.empty())
        members.emplace_back("size", json(json::string_t(size)));
}

} // namespace ktv
