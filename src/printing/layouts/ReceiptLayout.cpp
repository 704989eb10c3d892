/*
 * Shared helpers for the smaller receipts. BillReader turns bill values into printed text and
 * keeps the first value that fails to read, so a builder can fill all of its lines and check once.
 * The line makers build ReceiptLine values. appendReceiptCopies writes every copy as commands in
 * the content array, with appendReceiptLine doing each body line. The printer lookup, body size,
 * copies check, reprint mark and starting result set up that frame.
 */
#include "printing/layouts/ReceiptLayout.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "foundation/TimeConv.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintJob.h"
#include "printing/PrintLine.h"
#include "printing/PrintText.h"

#include <cmath>
#include <cstdint>

namespace ktv {

using json = nlohmann::ordered_json;

std::string formatUnixTime(std::string_view seconds, const char *pattern)
{
    std::int64_t value = 0;
    if (!parseDecimal(seconds, value))
        return {};
    // The cloud's times are 32-bit Unix seconds, like every other time the
    // terminal prints.
    return UnixDateToDateTime(std::int32_t(std::uint32_t(value)))
        .toString(QString::fromUtf8(pattern))
        .toStdString();
}

// On failure `out` is left untouched, which is why callers can rely on their own initial value.
bool parseAmount(std::string_view text, double &out)
{
    double value = 0;
    if (!parseDecimal(text, value) || !std::isfinite(value))
        return false;
    out = value;
    return true;
}

// Pads the fraction that roundFloat gives to two digits: "15" becomes "15.00" and "15.5" becomes
// "15.50".
std::string formatMoney(double amount)
{
    std::string text = roundFloat(amount);
    const auto dot = text.find('.');
    if (dot == std::string::npos)
        return text + ".00";
    text.append(2 - (text.size() - dot - 1), '0');
    return text;
}

std::string BillReader::text(const json &object, std::string_view key) const
{
    return GetJsonValue(object, key);
}

void BillReader::fail(std::string reason)
{
    // Only the first reason is kept, so error() names the first bad key even when later values
    // fail too.
    if (m_error.empty())
        m_error = std::move(reason);
}

std::string BillReader::money(const json &object, std::string_view key)
{
    const std::string value = GetJsonValue(object, key);
    if (value.empty())
        return {};
    double amount = 0;
    // A bad amount prints as empty and reading goes on; the builder learns of it only through
    // ok().
    if (!parseAmount(value, amount)) {
        fail(std::string(key) + " \"" + value + "\" is not a number");
        return {};
    }
    return formatMoney(amount);
}

std::string BillReader::time(const json &object, std::string_view key, const char *pattern)
{
    const std::string value = GetJsonValue(object, key);
    // "0" is the cloud's "not yet" (a hostess still on duty, open-ended
    // timing): a 1970 date would only puzzle the staff.
    if (value.empty() || value == "0")
        return {};
    std::string shown = formatUnixTime(value, pattern);
    if (shown.empty())
        fail(std::string(key) + " \"" + value + "\" is not a Unix time");
    return shown;
}

// An empty value is still handed to getPrintTime, which then prints the current time rather than
// failing.
std::string BillReader::printTime(const json &object, std::string_view key)
{
    const std::string value = GetJsonValue(object, key);
    std::string shown = getPrintTime(value, m_clock);
    if (shown.empty())
        fail(std::string(key) + " \"" + value + "\" is not a Unix time");
    return shown;
}

double BillReader::number(const json &object, std::string_view key)
{
    const std::string value = GetJsonValue(object, key);
    if (value.empty())
        return 0;
    double amount = 0;
    // On a bad value the failure is recorded and 0 is returned, because parseAmount leaves
    // `amount` at its initial 0.
    if (!parseAmount(value, amount))
        fail(std::string(key) + " \"" + value + "\" is not a number");
    return amount;
}

std::string BillReader::yiMingXingMing(const json &object) const
{
    return GetJsonValue(object, "C_YiMing") + "/" + GetJsonValue(object, "C_XingMing");
}

ReceiptLine fieldLine(std::string text)
{
    ReceiptLine l;
    l.text = std::move(text);
    return l;
}

ReceiptLine centredLine(std::string text)
{
    ReceiptLine l;
    l.text = std::move(text);
    l.centred = true;
    return l;
}

ReceiptLine sizedLine(std::string size, std::string text)
{
    ReceiptLine l;
    l.text = std::move(text);
    l.size = std::move(size);
    return l;
}

ReceiptLine columnsLine(std::string first, std::vector<ReceiptCell> cells)
{
    ReceiptLine l;
    l.text = std::move(first);
    l.cells = std::move(cells);
    return l;
}

ReceiptLine subLine(std::vector<ReceiptCell> cells)
{
    ReceiptLine l;
    l.cells = std::move(cells);
    l.subLine = true;
    return l;
}

const std::string &receiptDashes()
{
    // The dashed line is built once, on the first call, and shared afterwards.
    static const std::string dashes(42, '-');
    return dashes;
}

void appendReceiptLine(json &content, const ReceiptLine &line, bool first, const std::string &bodySize)
{
    ContentLines add(content);
    // A QR line prints only its code, centred at 300 dots with the alignment put back; its text,
    // size and cells are ignored.
    if (!line.qrCode.empty()) {
        add("line", 1)("align", 1);
        concatPrintJSONArray(content, "qrCode", line.qrCode, "300");
        add("align", 0);
        return;
    }
    if (!line.size.empty())
        add("textSize", line.size);
    if (line.centred)
        add("align", 1);
    // A sub-line opens with a bare "line", and writes its text only when there is some.
    if (line.subLine) {
        add("line", 1);
        if (!line.text.empty())
            add("text", line.text);
    } else {
        add(first ? "text" : "textNewLine", line.text);
    }
    for (const ReceiptCell &cell : line.cells)
        add("location", cell.location)("text", cell.text);
    if (line.centred)
        add("align", 0);
    // The size is restored only when it differs from the body size, which saves a redundant
    // command.
    if (!line.size.empty() && line.size != bodySize)
        add("textSize", bodySize);
}

void appendReceiptCopies(json &content, int copies, const ReceiptFrame &frame, const ReceiptLines &lines)
{
    ContentLines add(content);
    for (int copy = 1; copy <= copies; ++copy) {
        // Example: 3 copies with firstCopyLine 2 put the copy line on copies 2 and 3. A single
        // copy never gets one, and 0 copies write nothing.
        if (copies > 1 && copy >= frame.firstCopyLine)
            add("textSize", 2)("align", 1)("text", getPrintCountName(copy))("line", 1);
        add("align", 1)("textSize", 3)("text", frame.title)("line", 2)("lineGap", frame.lineGap);
        add("align", 0)("textSize", frame.bodySize);
        // Reset for every copy, so each copy's first body line follows the title's "line" 2 as
        // plain "text".
        bool first = true;
        for (const ReceiptLine &line : lines) {
            appendReceiptLine(content, line, first, frame.bodySize);
            first = false;
        }
        add("line", frame.closingLines)("cut", "");
    }
}

const TPrintSet *receiptPrintSet(const PrintJobId &id, const LayoutPrinter &printer)
{
    // The printer named by "PFS_ID" wins; otherwise the worker's first printer is used, or null
    // when the worker has none.
    if (const TPrintSet *named = printer.findPrintSet(id.member("PFS_ID")))
        return named;
    return printer.FPrintSets.empty() ? nullptr : &printer.FPrintSets.front();
}

std::string receiptBodySize(const TPrintSet *printSet)
{
    return printSet && printSet->PrinterFontSize == "1" ? "1" : "0";
}

// Example: -1 gives 0, 99 gives 99, and 100 fails. The check runs before the cast, so the int
// always holds the setting.
tl::expected<int, std::string> receiptCopies(long long setting, std::string_view what)
{
    if (setting > kMaxReceiptCopies)
        return tl::unexpected("too many copies: " + std::string(what) + " is " + std::to_string(setting));
    return setting < 0 ? 0 : int(setting);
}

std::string reprintMark(const PrintJobId &id)
{
    return id.flags().Reprint ? "(补打)" : "";
}

DanJuResult receiptResult(std::string_view layout, const TPrintSet *printSet)
{
    DanJuResult result;
    result.outcome = DanJuOutcome::Print;
    result.layout = layout;
    // Without a print set the font setting stays empty.
    result.ZiTiDaXiao = printSet ? printSet->PrinterFontSize : std::string();
    return result;
}

} // namespace ktv
