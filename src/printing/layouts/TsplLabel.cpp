#include "printing/layouts/TsplLabel.h"

#include "foundation/JsonValue.h"

#include <charconv>
#include <cmath>

namespace ktv {

namespace {

constexpr std::string_view kEol = "\r\n";

// A command ends at CR LF, so a setting or a bill text carrying one would
// start a command of its own on the printer: line breaks become blanks.
// Other control characters (and DEL) are dropped, as in every printed text:
// the label printer would take ESC or GS sequences as commands.
std::string oneLine(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            out.push_back(' ');
        else if (b >= 0x20 && b != 0x7F)
            out.push_back(c);
    }
    return out;
}

// Inside a quoted TSPL string a double quote is written \["]; a bare one
// would end the string and let the rest of the item name run as commands.
std::string quotedContent(std::string_view text)
{
    std::string out = "\"";
    for (char c : oneLine(text)) {
        if (c == '"')
            out += "\\[\"]";
        else
            out.push_back(c);
    }
    out += '"';
    return out;
}

// Plain decimal, no exponent, no trailing zeros: 20, 52.5.
std::string decimal(double v)
{
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

} // namespace

tl::expected<TsplLabel, std::string> TsplLabel::fromSettings(const nlohmann::ordered_json &tagPrinter)
{
    const std::string top = GetJsonValue(tagPrinter, "top");
    double y = 0;
    if (!top.empty()) {
        auto [ptr, ec] = std::from_chars(top.data(), top.data() + top.size(), y);
        if (ec != std::errc() || ptr != top.data() + top.size() || !std::isfinite(y))
            return tl::unexpected("label top \"" + top + "\" is not a number");
    }
    return TsplLabel(GetJsonValue(tagPrinter, "width"), GetJsonValue(tagPrinter, "height"),
                     GetJsonValue(tagPrinter, "left"), y);
}

TsplLabel::TsplLabel(std::string width, std::string height, std::string left, double top)
    : m_width(oneLine(width)), m_height(oneLine(height)), m_left(oneLine(left)), m_y(top)
{
}

std::vector<std::string> TsplLabel::header() const
{
    const std::string eol(kEol);
    return {
        "SIZE " + m_width + " mm," + m_height + " mm" + eol,
        "GAP 2 mm,0 mm" + eol,
        "SPEED 4" + eol,
        "DENSITY 8" + eol,
        "DIRECTION 0" + eol,
        "CLS" + eol,
    };
}

std::string TsplLabel::text(std::string_view lineText, bool doubleHeight)
{
    if (!m_first)
        m_y += !m_lastDouble ? 30 : (doubleHeight ? 50 : 52);
    m_first = false;
    m_lastDouble = doubleHeight;
    return "TEXT " + m_left + "," + decimal(m_y) + ",\"TSS24.BF2\",0,1," + (doubleHeight ? "2" : "1") + "," +
           quotedContent(lineText) + std::string(kEol);
}

std::string TsplLabel::print()
{
    return "PRINT 1,1" + std::string(kEol);
}

} // namespace ktv
