/*
 * Turns a number and a spreadsheet format code into the text a cell shows. NumberFormat splits the
 * code at unquoted semicolons and tokenizes each section into Items once. format then picks a
 * section by the value's sign and zero, and sends it to formatDate when it holds date, AM/PM or
 * elapsed items, to General rendering when it holds General or '@', and otherwise to
 * formatPlainNumber. It falls back to generalNumberText when a form is not shown. Rounding goes
 * through significantDigits, which keeps 15 significant digits, and fixedDigits, which rounds
 * those digits half away from zero.
 */
#include "sheets/CellFormat.h"

#include <QDate>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace ktv {

namespace {

// The value's 15 significant digits and the decimal exponent of the first:
// the precision the spreadsheet programs keep and show.
struct Digits {
    std::string digits; // 15 characters
    int exponent = 0;
};

// %.14e prints one digit, the point, fourteen digits, then e and the exponent; the digits before
// 'e' are the 15 rounded significant digits. 1234.5 prints 1.23450000000000e+03, giving digits
// "123450000000000" and exponent 3.
Digits significantDigits(double absValue)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.14e", absValue);
    const std::string_view text(buffer);
    Digits d;
    d.digits.reserve(15);
    std::size_t i = 0;
    for (; i < text.size() && text[i] != 'e'; ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i])))
            d.digits.push_back(text[i]);
    // atoi reads the signed exponent after 'e', so "-05" gives -5.
    d.exponent = i < text.size() ? std::atoi(buffer + i + 1) : 0;
    return d;
}

// Add one to a decimal digit string ("199" -> "200", "99" -> "100").
void incrementDigits(std::string &digits)
{
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    // This is reached only when every digit was 9 and has become 0, so the carry adds a leading
    // digit.
    digits.insert(digits.begin(), '1');
}

// The absolute value with exactly `decimals` digits after the point, rounded
// half away from zero on its 15 significant digits: integer and fraction.
std::pair<std::string, std::string> fixedDigits(double absValue, int decimals)
{
    std::string scaled; // the value times 10^decimals, as an integer
    if (absValue != 0) {
        const Digits d = significantDigits(absValue);
        // keep counts the significant digits at or above the last shown place. 0.0456 has exponent
        // -2, so with 2 decimals keep is 1: scaled is "4", and the next digit 5 rounds it to "5",
        // which shows as 0.05.
        const int keep = d.exponent + 1 + decimals;
        if (keep <= 0) {
            // When keep is 0, the first significant digit sits just below the last place and alone
            // decides rounding up to one unit; lower values round to 0. 0.006 with 2 decimals
            // gives scaled "1", which shows as 0.01.
            scaled = keep == 0 && d.digits[0] >= '5' ? "1" : "0";
        } else if (keep >= static_cast<int>(d.digits.size())) {
            // When more places are needed than there are significant digits, zeros are appended:
            // 1e20 with 0 decimals gives 1 followed by 20 zeros.
            scaled = d.digits + std::string(keep - d.digits.size(), '0');
        } else {
            scaled = d.digits.substr(0, keep);
            if (d.digits[keep] >= '5')
                incrementDigits(scaled);
        }
    } else {
        scaled = "0";
    }
    // Padding leaves at least one integer digit before the decimals are split off. Trimming
    // trailing fraction zeros is left to the caller.
    if (static_cast<int>(scaled.size()) <= decimals)
        scaled.insert(0, decimals + 1 - scaled.size(), '0');
    std::string integer = scaled.substr(0, scaled.size() - decimals);
    const std::size_t firstNonZero = integer.find_first_not_of('0');
    integer = firstNonZero == std::string::npos ? "0" : integer.substr(firstNonZero);
    return {integer, scaled.substr(scaled.size() - decimals)};
}

// A comma goes before each digit whose count of remaining digits is a multiple of three, so
// "1234567" gives "1,234,567".
std::string groupThousands(const std::string &integer)
{
    std::string out;
    for (std::size_t i = 0; i < integer.size(); ++i) {
        if (i > 0 && (integer.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(integer[i]);
    }
    return out;
}

// Used to drop the minus from a number that rounds to all zeros, so -0.001 under "0.00" shows as
// 0.00.
bool hasNonZeroDigit(const std::string &text)
{
    return text.find_first_of("123456789") != std::string::npos;
}

// One part of a format section: text shown as it is, or a code the value
// fills in ('0' '#' '?' '.' ',' '%' 'E', a run of date letters, AM/PM,
// an elapsed-time bracket, General or '@').
struct Item {
    enum Kind { literal, code, date, ampm, elapsed, general };
    Kind kind = literal;
    std::string text; // the literal; for code the character (E with its sign)
    char letter = 0;  // date and elapsed: y m d h s a
    int count = 0;    // date and elapsed: run length
};

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word)
{
    // word must already be lowercase, because only the text side is folded.
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

// Scans one section left to right, each branch consuming its own characters. addLiteral merges
// adjacent literal pieces, so quoted text, escapes and plain characters next to one another form
// one Item.
std::vector<Item> tokenize(std::string_view s)
{
    std::vector<Item> items;
    auto addLiteral = [&](std::string_view text) {
        if (!items.empty() && items.back().kind == Item::literal)
            items.back().text += text;
        else
            items.push_back({Item::literal, std::string(text)});
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A quote with no closing quote takes the rest of the section as literal text.
        if (c == '"') {
            const std::size_t end = s.find('"', i + 1);
            addLiteral(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1));
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (c == '\\' && i + 1 < s.size()) {
            addLiteral(s.substr(i + 1, 1));
            i += 2;
        } else if (c == '_' && i + 1 < s.size()) {
            // Room for the width of a character: a space here.
            addLiteral(" ");
            i += 2;
        } else if (c == '*' && i + 1 < s.size()) {
            i += 2; // fill to the column width: nothing in a text
        } else if (c == '[') {
            // An unclosed bracket takes the rest of the section.
            const std::size_t end = s.find(']', i);
            const std::string_view inside = s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1);
            i = end == std::string_view::npos ? s.size() : end + 1;
            if (!inside.empty() && inside[0] == '$') {
                // Currency and locale: "[$¥-804]" shows "¥".
                addLiteral(inside.substr(1, inside.find('-') == std::string_view::npos ? std::string_view::npos
                                                                                       : inside.find('-') - 1));
            } else if (!inside.empty()) {
                const char e = static_cast<char>(std::tolower(static_cast<unsigned char>(inside[0])));
                // Only a bracket holding one repeated letter h, m or s becomes an elapsed item,
                // with the run length as its minimum width: "[hh]" gives letter h and count 2.
                if ((e == 'h' || e == 'm' || e == 's') &&
                    inside.find_first_not_of(inside[0]) == std::string_view::npos)
                    items.push_back({Item::elapsed, {}, e, static_cast<int>(inside.size())});
                // Colours and conditions change nothing in a text.
            }
        } else if (startsWithNoCase(s, i, "am/pm")) {
            // Matched in any case and stored in one spelling, so formatDate compares against
            // "AM/PM" only.
            items.push_back({Item::ampm, "AM/PM"});
            i += 5;
        } else if (startsWithNoCase(s, i, "a/p")) {
            items.push_back({Item::ampm, "A/P"});
            i += 3;
        } else if (startsWithNoCase(s, i, "general")) {
            items.push_back({Item::general});
            i += 7;
        } else if (c == '@') {
            items.push_back({Item::general});
            ++i;
        } else if (lower == 'y' || lower == 'm' || lower == 'd' || lower == 'h' || lower == 's' ||
                   (lower == 'a' && startsWithNoCase(s, i, "aaa"))) {
            std::size_t end = i;
            while (end < s.size() && std::tolower(static_cast<unsigned char>(s[end])) == lower)
                ++end;
            items.push_back({Item::date, {}, lower, static_cast<int>(end - i)});
            i = end;
        } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
            items.push_back({Item::code, std::string(s.substr(i, 2))});
            i += 2;
        } else if (c == '0' || c == '#' || c == '?' || c == '.' || c == ',' || c == '%' || c == '/') {
            items.push_back({Item::code, std::string(1, c)});
            ++i;
        } else {
            // Other characters (spaces, "-", "(", "年" as UTF-8 bytes) show as
            // they are.
            std::size_t end = i + 1;
            // UTF-8 continuation bytes (10xxxxxx) stay with their lead byte, so a multibyte
            // character is never split.
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
                ++end;
            addLiteral(s.substr(i, end - i));
            i = end;
        }
    }
    return items;
}

// A backslash escape outside quotes is copied together with its next character, so an escaped
// semicolon stays in its section. The result has at least one section, which is empty for an empty
// code.
std::vector<std::string> splitSections(std::string_view code)
{
    std::vector<std::string> sections(1);
    bool quoted = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"')
            quoted = !quoted;
        if (!quoted && c == '\\' && i + 1 < code.size()) {
            sections.back() += code.substr(i, 2);
            ++i;
            continue;
        }
        if (!quoted && c == ';')
            sections.emplace_back();
        else
            sections.back().push_back(c);
    }
    return sections;
}

std::string twoDigits(int n)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", n);
    return buffer;
}

const std::array<const char *, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
// kDays and kChineseDays are indexed by QDate::dayOfWeek() - 1, which runs from Monday as 1 to
// Sunday as 7.
const std::array<const char *, 7> kDays{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const std::array<const char *, 7> kChineseDays{"一", "二", "三", "四", "五", "六", "日"};

std::optional<std::string> formatDate(double value, const std::vector<Item> &items, bool date1904)
{
    // Out of range returns nullopt, so format shows the value as General text instead.
    if (value < 0 || value > 2958465.999999) // beyond 9999-12-31
        return std::nullopt;
    // Shown seconds are rounded, as the spreadsheet programs show a time.
    long long totalSeconds = std::llround(value * 86400.0);
    const long long serialDay = totalSeconds / 86400;
    const long long secondOfDay = totalSeconds % 86400;
    QDate date;
    // With 1904 dates, serial 0 is 1904-01-01. Otherwise serial 1 is 1900-01-01 and serial 59 is
    // 1900-02-28, while both 60 and 61 give 1900-03-01.
    if (date1904)
        date = QDate(1904, 1, 1).addDays(serialDay);
    else
        // Day 60 is the leap day 1900 never had; later days count from it.
        date = serialDay >= 61 ? QDate(1899, 12, 30).addDays(serialDay) : QDate(1899, 12, 31).addDays(serialDay);
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const int second = static_cast<int>(secondOfDay % 60);

    // An AM/PM item anywhere in the section puts every hour item on the 12-hour clock.
    bool twelveHour = false;
    for (const Item &item : items)
        twelveHour = twelveHour || item.kind == Item::ampm;

    // "m" is the minute right after an hour or right before a second.
    auto isMinute = [&](std::size_t at) {
        // Looks back past literals to the nearest date or elapsed item, then forward the same way;
        // any other item ends the search. In "h:mm" the m follows h across the literal ':' and is
        // a minute. In "yyyy/m/d" the '/' codes stop both searches, so m is a month.
        for (std::size_t j = at; j-- > 0;) {
            if (items[j].kind == Item::date || items[j].kind == Item::elapsed)
                return items[j].letter == 'h';
            if (items[j].kind != Item::literal)
                break;
        }
        for (std::size_t j = at + 1; j < items.size(); ++j) {
            if (items[j].kind == Item::date || items[j].kind == Item::elapsed)
                return items[j].letter == 's';
            if (items[j].kind != Item::literal)
                break;
        }
        return false;
    };

    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        switch (item.kind) {
        case Item::literal:
            out += item.text;
            break;
        case Item::code:
            // A number placeholder in a date ("0" of "ss.0") is not
            // supported; the separators show as they are.
            if (item.text == "." || item.text == "," || item.text == "/")
                out += item.text;
            break;
        case Item::general:
            break;
        case Item::ampm:
            out += item.text == "AM/PM" ? (hour < 12 ? "AM" : "PM") : (hour < 12 ? "A" : "P");
            break;
        case Item::elapsed: {
            // Elapsed units count from serial zero, not from the start of the day: serial 1.5
            // under "[h]" shows 36.
            const long long whole = item.letter == 'h' ? totalSeconds / 3600
                                  : item.letter == 'm' ? totalSeconds / 60
                                                       : totalSeconds;
            std::string text = std::to_string(whole);
            if (static_cast<int>(text.size()) < item.count)
                text.insert(0, item.count - text.size(), '0');
            out += text;
            break;
        }
        case Item::date:
            switch (item.letter) {
            case 'y':
                // One or two y show the last two digits of the year; three or more show the full
                // year.
                out += item.count <= 2 ? twoDigits(date.year() % 100) : std::to_string(date.year());
                break;
            case 'm':
                // A run of three or more m is always a month. mmm shows three letters, mmmmm the
                // initial, and mmmm or six or more the full name.
                if (item.count <= 2 && isMinute(i))
                    out += item.count == 1 ? std::to_string(minute) : twoDigits(minute);
                else if (item.count == 1)
                    out += std::to_string(date.month());
                else if (item.count == 2)
                    out += twoDigits(date.month());
                else if (item.count == 3)
                    out += std::string(kMonths[date.month() - 1]).substr(0, 3);
                else if (item.count == 5)
                    out += kMonths[date.month() - 1][0];
                else
                    out += kMonths[date.month() - 1];
                break;
            case 'd':
                // dddd and longer runs show the full weekday name.
                if (item.count == 1)
                    out += std::to_string(date.day());
                else if (item.count == 2)
                    out += twoDigits(date.day());
                else if (item.count == 3)
                    out += std::string(kDays[date.dayOfWeek() - 1]).substr(0, 3);
                else
                    out += kDays[date.dayOfWeek() - 1];
                break;
            case 'a':
                // aaa shows the Chinese weekday character; aaaa and longer runs put the literal
                // prefix before it.
                out += (item.count >= 4 ? std::string("星期") : std::string()) + kChineseDays[date.dayOfWeek() - 1];
                break;
            case 'h': {
                int h = hour;
                // The 12-hour clock maps hour 0 to 12 and hour 13 to 1.
                if (twelveHour)
                    h = hour % 12 == 0 ? 12 : hour % 12;
                out += item.count == 1 ? std::to_string(h) : twoDigits(h);
                break;
            }
            case 's':
                out += item.count == 1 ? std::to_string(second) : twoDigits(second);
                break;
            }
            break;
        }
    }
    return out;
}

// A number section: literal text, then the number, then literal text, with
// '%' anywhere. Nullopt for a form this reader does not show (fractions,
// text between the digits).
std::optional<std::string> formatPlainNumber(double value, bool showSign, const std::vector<Item> &items)
{
    auto isPlaceholder = [](const Item &item) {
        return item.kind == Item::code && item.text != "%";
    };
    // first and last bound the run of number codes. Percent signs may sit outside the run and
    // still scale the value. With no placeholder, first stays items.size().
    std::size_t first = items.size(), last = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (isPlaceholder(items[i])) {
            first = std::min(first, i);
            last = i;
        }
    int percents = 0;
    for (const Item &item : items)
        percents += item.kind == Item::code && item.text == "%";

    std::string prefix, suffix;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        const bool before = i < first;
        const bool after = first == items.size() || i > last;
        // Only codes are allowed inside the run, so a literal between digits, as in "0-0", refuses
        // the form.
        if (!before && !after) {
            if (item.kind != Item::code)
                return std::nullopt;
            continue;
        }
        const std::string text = item.kind == Item::literal ? item.text
                               : item.kind == Item::code    ? item.text
                                                            : std::string();
        if (item.kind == Item::code && item.text != "%")
            return std::nullopt;
        (before ? prefix : suffix) += text;
    }
    if (first == items.size())
        return prefix + suffix; // a section of text only ("-" for zero)

    // The number's form.
    std::string intCodes, fracCodes, expCodes, expSign;
    int part = 0; // 0 integer, 1 fraction, 2 exponent
    bool point = false;
    // Codes before the first '.' form the integer part, codes after it the fraction, and codes
    // after an E code the exponent. A second '.' is ignored.
    for (std::size_t i = first; i <= last; ++i) {
        const std::string &c = items[i].text;
        if (c == "/")
            return std::nullopt;
        if (c == ".") {
            if (part == 0) {
                part = 1;
                point = true;
            }
        } else if (c.size() == 2) {
            part = 2;
            expSign = c.substr(1);
        } else if (c != "%") {
            (part == 0 ? intCodes : part == 1 ? fracCodes : expCodes) += c;
        }
    }
    // Commas after the last digit of the integer part divide by a thousand.
    int thousands = 0;
    // Trailing commas count only when there is no point and no exponent. "#,##0,," leaves intCodes
    // "#,##0" and thousands 2, dividing by a million, and the inner comma still turns on grouping.
    while (!point && expSign.empty() && !intCodes.empty() && intCodes.back() == ',') {
        intCodes.pop_back();
        ++thousands;
    }
    const bool grouped = intCodes.find(',') != std::string::npos;
    // minInt counts the '0' codes, which are the integer digits always shown, padded with zeros.
    int minInt = 0;
    for (char c : intCodes)
        minInt += c == '0';
    std::string fracPlaces;
    for (char c : fracCodes)
        if (c == '0' || c == '#' || c == '?')
            fracPlaces.push_back(c);
    const int maxFrac = static_cast<int>(fracPlaces.size());
    // minFrac reaches the last '0' or '?' place, so "0.0#" shows at least one and at most two
    // decimals.
    const int minFrac = static_cast<int>(fracPlaces.find_last_of("0?") == std::string::npos
                                             ? 0
                                             : fracPlaces.find_last_of("0?") + 1);

    // Each % multiplies by 100 and each trailing comma divides by 1000; the sign is applied only
    // at the end.
    double scaled = std::fabs(value) * std::pow(100.0, percents) / std::pow(1000.0, thousands);
    std::string exponentText;
    if (!expSign.empty()) {
        // The exponent puts one digit before the point. If rounding the mantissa to the shown
        // decimals reaches 10, the exponent is raised: 9.996 under "0.00E+00" becomes 1.00E+01.
        int exponent = scaled == 0 ? 0 : static_cast<int>(std::floor(std::log10(scaled)));
        double mantissa = scaled / std::pow(10.0, exponent);
        if (fixedDigits(mantissa, maxFrac).first == "10") {
            ++exponent;
            mantissa = scaled / std::pow(10.0, exponent);
        }
        scaled = mantissa;
        std::string digits = std::to_string(std::abs(exponent));
        int minExp = 0;
        for (char c : expCodes)
            minExp += c == '0';
        if (static_cast<int>(digits.size()) < minExp)
            digits.insert(0, minExp - digits.size(), '0');
        // A negative exponent always shows '-'. A positive exponent shows '+' only for an E+ code.
        exponentText = std::string("E") + (exponent < 0 ? "-" : expSign == "+" ? "+" : "") + digits;
    }
    auto [integer, fraction] = fixedDigits(scaled, maxFrac);
    while (static_cast<int>(fraction.size()) > minFrac && fraction.back() == '0')
        fraction.pop_back();
    // With no '0' integer code, a zero integer part is dropped, so "#.00" shows 0.5 as .50.
    if (integer == "0" && minInt == 0)
        integer.clear();
    if (static_cast<int>(integer.size()) < minInt)
        integer.insert(0, minInt - integer.size(), '0');
    if (grouped)
        integer = groupThousands(integer);
    std::string number = integer + (point ? "." + fraction : std::string()) + exponentText;
    if (showSign && value < 0 && hasNonZeroDigit(integer + fraction))
        number.insert(0, "-");
    return prefix + number + suffix;
}

} // namespace

// Ids with no case of their own, such as 0, 12 and 13, give General.
std::string builtinNumberFormat(int id)
{
    switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"¥\"#,##0;\"¥\"\\-#,##0";
    case 6: return "\"¥\"#,##0;[Red]\"¥\"\\-#,##0";
    case 7: return "\"¥\"#,##0.00;\"¥\"\\-#,##0.00";
    case 8: return "\"¥\"#,##0.00;[Red]\"¥\"\\-#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 14: return "yyyy/m/d";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "yyyy/m/d h:mm";
    case 27: case 28: case 29: case 30: case 31: case 34: case 35: case 36:
    case 50: case 51: case 52: case 53: case 54: case 57: case 58:
        // The Chinese locale's date ids.
        return id == 30 ? "m-d-yy" : "yyyy\"年\"m\"月\"d\"日\"";
    case 32: case 33: case 55: case 56:
        return "h\"时\"mm\"分\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    default: return "General";
    }
}

// Shows up to 15 significant digits with trailing zeros dropped. Exponents from -9 to 14 use plain
// notation and others use scientific notation. 0.1+0.2 gives 0.3, 1e15 gives 1E+15, and 1.5e-10
// gives 1.5E-10.
std::string generalNumberText(double value)
{
    if (!std::isfinite(value))
        return "#NUM!";
    if (value == 0)
        return "0";
    const Digits d = significantDigits(std::fabs(value));
    std::string digits = d.digits;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out = value < 0 ? "-" : "";
    const int e = d.exponent;
    if (e >= 15 || e < -9) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        out += std::string("E") + (e < 0 ? "-" : "+") + twoDigits(std::abs(e));
    } else if (e >= 0) {
        // 1234.5 has exponent 3, so four digits go before the point. For 1200, the digits "12" get
        // two zeros appended.
        if (static_cast<int>(digits.size()) <= e + 1)
            out += digits + std::string(e + 1 - digits.size(), '0');
        else
            out += digits.substr(0, e + 1) + "." + digits.substr(e + 1);
    } else {
        out += "0." + std::string(-e - 1, '0') + digits;
    }
    return out;
}

struct NumberFormat::Parsed {
    std::vector<std::vector<Item>> sections;
};

// The code is parsed once here, so repeated format calls reuse the same items.
NumberFormat::NumberFormat(const std::string &code)
{
    auto parsed = std::make_shared<Parsed>();
    for (const std::string &section : splitSections(code))
        parsed->sections.push_back(tokenize(section));
    m_parsed = std::move(parsed);
}

std::string NumberFormat::format(double value, bool date1904) const
{
    if (!std::isfinite(value))
        return "#NUM!";
    const auto &sections = m_parsed->sections;
    // A negative number takes the second section without its sign, zero the
    // third; otherwise the first, which shows a minus itself.
    const std::vector<Item> *items = &sections[0];
    bool showSign = true;
    // An empty second or third section does not take effect. "#,##0;(#,##0)" shows -5 as (5),
    // because the second section supplies the parentheses and no minus.
    if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
        items = &sections[1];
        showSign = false;
    } else if (value == 0 && sections.size() >= 3 && !sections[2].empty()) {
        items = &sections[2];
    }

    // An empty section counts as General.
    bool isDate = false, isGeneral = items->empty();
    for (const Item &item : *items) {
        isDate = isDate || item.kind == Item::date || item.kind == Item::ampm || item.kind == Item::elapsed;
        isGeneral = isGeneral || item.kind == Item::general;
    }
    if (isDate) {
        if (auto text = formatDate(value, *items, date1904))
            return *text;
        // A date out of range shows as General text, sign included.
        return generalNumberText(value);
    }
    if (isGeneral) {
        // Text around a General number ("General\"件\"") shows around it.
        std::string out;
        // In a negative section General shows the magnitude, because that section supplies its own
        // sign text.
        for (const Item &item : *items)
            out += item.kind == Item::general  ? generalNumberText(showSign ? value : std::fabs(value))
                 : item.kind == Item::literal ? item.text
                                              : std::string();
        return out;
    }
    if (auto text = formatPlainNumber(value, showSign, *items))
        return *text;
    return generalNumberText(value);
}

std::string formatNumber(double value, const std::string &formatCode, bool date1904)
{
    // The code is parsed again on each call. Keeping a NumberFormat avoids reparsing when one code
    // formats many values.
    return NumberFormat(formatCode).format(value, date1904);
}

} // namespace ktv
