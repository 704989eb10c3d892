/*
 * Formats values for bill text: money amounts rounded to two decimals, Chinese copy labels for
 * copies one to ten, Unix times through the clock and time-conversion helpers, and the print
 * system's default printer name. The functions share no state. Only getPrintTime reads a clock,
 * and only getSystemDefaultPrinter queries Qt's printer info.
 */
#include "printing/PrintText.h"

#include "foundation/TimeConv.h"

#include <QPrinterInfo>

#include <array>
#include <charconv>
#include <cmath>

namespace ktv {

namespace {

// Indexed by n - 1 for n from 1 to 10.
constexpr std::array<std::string_view, 10> kNumerals{"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};

} // namespace

std::string roundFloat(double f)
{
    if (!std::isfinite(f))
        return "0";
    char buf[400];
    // Without a precision, to_chars gives the shortest fixed text that reads back as the same
    // double. The 400-byte buffer covers the longest such text of a finite double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (ec != std::errc())
        return "0";
    std::string text(buf, end);

    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.erase(0, 1);
    std::string whole = text;
    std::string fraction;
    if (auto dot = text.find('.'); dot != std::string::npos) {
        whole = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    // Only the third fraction digit decides, on the unsigned text, which gives halves away from
    // zero. For 2.675, the text "2.675" has fraction "675", so the digits "267" become "268" and
    // the result is "2.68".
    const bool roundUp = fraction.size() > 2 && fraction[2] >= '5';
    fraction.resize(2, '0');

    // The digits as one number in hundredths, rounded up with a carry.
    std::string digits = whole + fraction;
    if (roundUp) {
        int i = int(digits.size()) - 1;
        for (; i >= 0; --i) {
            if (digits[std::size_t(i)] == '9') {
                digits[std::size_t(i)] = '0';
            } else {
                ++digits[std::size_t(i)];
                break;
            }
        }
        // All digits were nines: 9.995 gives "999", which becomes "000", then "1000", then "10".
        if (i < 0)
            digits.insert(digits.begin(), '1');
    }
    whole = digits.substr(0, digits.size() - 2);
    fraction = digits.substr(digits.size() - 2);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    const std::size_t firstDigit = whole.find_first_not_of('0');
    whole = firstDigit == std::string::npos ? "0" : whole.substr(firstDigit);

    std::string out = whole;
    if (!fraction.empty())
        out += "." + fraction;
    // Prevents "-0": -0.001 rounds to "0" and stays unsigned.
    if (negative && out != "0")
        out.insert(out.begin(), '-');
    return out;
}

std::string getPrintCountName(int n)
{
    if (n < 1 || n > 10)
        return {};
    return "***** 第" + std::string(kNumerals[std::size_t(n - 1)]) + "联 *****";
}

std::string getCunQuJiuPrintCountName(int n)
{
    if (n < 1 || n > 10)
        return {};
    return "第" + std::string(kNumerals[std::size_t(n - 1)]) + "联";
}

std::string getPrintTime(std::string_view s, const Clock &clock)
{
    static const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    if (s.empty() || s == "0")
        return clock.now().toString(format).toStdString();
    std::int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // Trailing characters such as "12a", a leading '+', or a value beyond 64 bits give empty text.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return {};
    // The cloud's times are 32-bit Unix seconds.
    return UnixDateToDateTime(std::int32_t(std::uint32_t(seconds))).toString(format).toStdString();
}

std::string getSystemDefaultPrinter()
{
    // When no default is set, the first printer Qt lists is taken. When Qt lists no printers at
    // all, the result is empty.
    const QString name = QPrinterInfo::defaultPrinterName();
    if (!name.isEmpty())
        return name.toStdString();
    const QStringList all = QPrinterInfo::availablePrinterNames();
    return all.isEmpty() ? std::string() : all.front().toStdString();
}

} // namespace ktv
