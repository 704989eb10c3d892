/*
 * Implements BillLines: every method appends flag and value records to the shared content array
 * and returns *this, so calls chain. In Compact mode, size and align remember the last value
 * written and skip repeats, and size also maps codes for large-bill printers. cut clears that
 * memory so the next bill writes them again. text and separator track the last text, so a repeated
 * separator is written once.
 */
#include "printing/layouts/BillLines.h"

#include "printing/PrintLine.h"

namespace ktv {

using json = nlohmann::ordered_json;

std::string masterBillSizeCode(std::string_view code, bool largeBill)
{
    // An empty code becomes "0" before mapping, so empty and "0" compare equal when compacting.
    std::string c = code.empty() ? std::string("0") : std::string(code);
    if (!largeBill)
        return c;
    // The bound printer's paper is wider: the regular sizes would leave the
    // bill looking empty, so each is printed one step larger.
    if (c == "0")
        return "121";
    if (c == "1")
        return "2";
    if (c == "3")
        return "5";
    // Codes outside the map pass through; for example, "2" stays "2" on a large printer.
    return c;
}

BillLines::BillLines(json &content, const LayoutPrinter &printer, Mode mode)
    : m_content(content), m_printer(printer), m_mode(mode)
{
}

BillLines &BillLines::record(std::string_view flag, std::string_view value)
{
    concatPrintJSONArray(m_content, flag, value);
    return *this;
}

BillLines &BillLines::size(std::string_view code)
{
    // Plain mode writes each size as given and does not remember it.
    if (m_mode == Mode::Plain)
        return record("textSize", code.empty() ? std::string_view("0") : code);
    std::string mapped = masterBillSizeCode(code, largeBill());
    // On a large printer, size("") followed by size("0") both give "121", so the second write is
    // skipped.
    if (m_size && *m_size == mapped)
        return *this;
    record("textSize", mapped);
    m_size = std::move(mapped);
    return *this;
}

BillLines &BillLines::align(int alignment)
{
    // Plain mode still records the alignment but never skips writing it.
    if (m_mode == Mode::Compact && m_alignment && *m_alignment == alignment)
        return *this;
    m_alignment = alignment;
    return record("align", std::to_string(alignment));
}

BillLines &BillLines::text(std::string_view value)
{
    // Any text, even an empty one, clears the separator mark, so a following separator is written
    // again.
    m_lastText = std::string(value);
    m_lastTextWasSeparator = false;
    return record("text", value);
}

BillLines &BillLines::line(int count)
{
    return record("line", std::to_string(count));
}

BillLines &BillLines::location(int x)
{
    return record("location", std::to_string(x));
}

BillLines &BillLines::lineGap(int gap)
{
    return record("lineGap", std::to_string(gap));
}

BillLines &BillLines::qrCode(std::string_view value, int pixels)
{
    // The pixel size goes into the same record as a second value.
    concatPrintJSONArray(m_content, "qrCode", value, std::to_string(pixels));
    return *this;
}

BillLines &BillLines::pair(std::string_view left, int x, std::string_view right)
{
    if (left.empty() && right.empty())
        return *this;
    line();
    if (!left.empty())
        text(left);
    if (!right.empty())
        location(x).text(right);
    return *this;
}

BillLines &BillLines::centred(std::string_view value)
{
    return line().align(1).text(value).align(0);
}

BillLines &BillLines::separator(const std::string &rule)
{
    if (m_lastTextWasSeparator && m_lastText && *m_lastText == rule)
        return *this;
    line().align(0).text(rule);
    m_lastTextWasSeparator = true;
    return *this;
}

BillLines &BillLines::cut()
{
    record("cut", "");
    // Forgetting the size and alignment makes the next bill write them again.
    m_size.reset();
    m_alignment.reset();
    m_lastText.reset();
    m_lastTextWasSeparator = false;
    return *this;
}

} // namespace ktv
