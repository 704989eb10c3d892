#include "printing/PrintLine.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"


namespace ktv {

using json = nlohmann::ordered_json;

namespace {

struct FlagName {
    std::string_view name;
    PrintFlag flag;
    bool integer;
};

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

} // namespace

tl::expected<PrintContent, std::string> parsePrintContentJson(const json &array)
{
    PrintContent content;
    if (!array.is_array())
        return content;
    content.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const json &record = array[i];
        PrintLine line;
        if (!record.is_object()) {
            content.push_back(std::move(line));
            continue;
        }
        line.flagName = memberText(record, "flag");
        line.value = memberText(record, "value");
        line.keepHeight = memberText(record, "keepHeight") == "1";
        for (const FlagName &f : kFlags) {
            if (f.name != line.flagName)
                continue;
            line.flag = f.flag;
            if (f.integer && !parseDecimal(line.value, line.number))
                return tl::unexpected(describe(i, line.flagName, "value", line.value) + " is not an integer");
            break;
        }
        if ((line.flag == PrintFlag::line || line.flag == PrintFlag::wordSpace) && line.number > kMaxRepeat)
            return tl::unexpected(describe(i, line.flagName, "value", line.value) + " is too large");
        if (line.flag == PrintFlag::qrCode) {
            const std::string size = memberText(record, "size");
            if (!parseDecimal(size, line.size))
                return tl::unexpected(describe(i, line.flagName, "size", size) + " is not an integer");
            if (line.size < 1 || line.size > kMaxQrSize)
                return tl::unexpected(describe(i, line.flagName, "size", size) + " is out of range");
        }
        content.push_back(std::move(line));
    }
    return content;
}

tl::expected<PrintContent, std::string> parsePrintContent(std::string_view text)
{
    return parsePrintContentJson(parseJson(text));
}

std::string printableText(std::string_view text, bool keepClosingLineEnd)
{
    const bool closingLineEnd = keepClosingLineEnd && text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
    if (closingLineEnd)
        text.remove_suffix(2);
    std::string out;
    out.reserve(text.size() + 2);
    // Bytes of UTF-8 sequences are all 0x80 or above, so dropping single
    // bytes never splits a character.
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F)
            out += c;
    }
    if (closingLineEnd)
        out += "\r\n";
    return out;
}

void concatPrintJSONArray(json &jsonArray, std::string_view flag, std::string_view value, std::string_view size)
{
    if (!jsonArray.is_array())
        jsonArray = json::array();
    json record = json::object();
    record["flag"] = std::string(flag);
    record["value"] = std::string(value);
    if (!size.empty())
        record["size"] = std::string(size);
    jsonArray.push_back(std::move(record));
}

} // namespace ktv
