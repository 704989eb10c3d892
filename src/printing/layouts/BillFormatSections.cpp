/*
 * Lays out the sections of a custom bill format onto a BillLines writer. Each public entry point
 * walks a JSON array of options or groups, drops the ones that should not print, and writes line,
 * align, size, text and location records. appendMemberRows runs appendSumOptions once for each row
 * of an array. Every number read from the format goes through formatNumber, formatSize or
 * formatLocation. The first one that fails stops the section with a tl::unexpected message, which
 * the callers pass upward unchanged. The only state is the BillLines writer, whose last size and
 * alignment carry over from one call to the next.
 */
#include "printing/layouts/BillFormatSections.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/ChuPinDanBill.h"
#include "printing/layouts/StandardBillParts.h"

#include <algorithm>
#include <vector>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The widest footer padding that still leaves room for the footer itself.
constexpr long long kMaxFooterRightSpace = 40;

// A flag is on only when its field text is exactly "1"; any other text leaves it off.
bool isSet(const json &option, std::string_view key)
{
    return billField(option, key) == "1";
}

std::string optionSuffix(const json &option, std::string_view suffix)
{
    // Only options whose "suffix" flag is set take `suffix`, so every other option reads its bare
    // id.
    return isSet(option, "suffix") ? std::string(suffix) : std::string();
}

std::string optionName(const json &option)
{
    // Names an option in error messages as id(name); for example, id "QR" with an empty name gives
    // "QR()".
    return billField(option, "id") + "(" + billField(option, "name") + ")";
}

// A number of the format; `fallback` when it is empty.
tl::expected<long long, std::string> formatNumber(const json &option, std::string_view key, long long fallback)
{
    const std::string text = billField(option, key);
    // An empty field is not an error and yields `fallback`, which is how maxLength gets 0 (no
    // limit) and footerRightSpace gets 4.
    if (text.empty())
        return fallback;
    long long value = 0;
    if (!parseDecimal(text, value))
        return tl::unexpected("bill format: " + std::string(key) + " \"" + text + "\" of " + optionName(option) +
                              " is not a number");
    return value;
}

tl::expected<int, std::string> formatSize(const json &option, std::string_view key = "textSize")
{
    auto size = formatNumber(option, key, 0);
    if (!size)
        return tl::unexpected(size.error());
    // A size that parses is clamped rather than rejected: 5000 becomes 1000 and -7 becomes -1.
    return static_cast<int>(std::clamp<long long>(*size, -1, 1000));
}

tl::expected<int, std::string> formatLocation(const json &owner)
{
    const std::string text = billField(owner, "location");
    long long x = 0;
    // Unlike a size, a location has no fallback, and any value outside 0..10000 fails the section
    // instead of being clamped.
    if (!parseDecimal(text, x) || x < 0 || x > 10000)
        return tl::unexpected("bill format: location \"" + text + "\" of " + optionName(owner) + " is not a position");
    return static_cast<int>(x);
}

// The rule lines of the custom format always reset the size, so the line is
// as wide as the paper whatever was printed before it.
void rule(BillLines &lines, const std::string &text)
{
    // Alignment returns to 0 before the text, so a rule written after a centred title still starts
    // at the left edge.
    lines.line().align(0).size(0).text(text);
}

bool isFlowerGroup(std::string_view id)
{
    // These two ids mark the flower arrays, which keepGroup sends only to the flower part.
    return id == "花单数组" || id == "花单支付数组";
}

bool keepGroup(const json &group, BillPart part)
{
    const std::string id = billField(group, "id");
    const bool hidden = isSet(group, "hidden");
    switch (part) {
    case BillPart::Consumption: return !hidden && !isFlowerGroup(id);
    // The flower part ignores "hidden", so a hidden flower group is still kept here.
    case BillPart::Flower: return isFlowerGroup(id);
    case BillPart::Both: return !hidden;
    }
    // Reached only for a BillPart value outside the three cases, and such a group is dropped.
    return false;
}

bool named(const json &option, std::string_view name)
{
    // An option matches when either its id or its name equals `name`, so the special cases below
    // still apply when one of the two differs.
    return billField(option, "id") == name || billField(option, "name") == name;
}

tl::expected<void, std::string> appendTitle(BillLines &lines, const json &title)
{
    // A missing or hidden title is not an error and prints nothing.
    if (!title.is_object() || isSet(title, "hidden"))
        return {};
    auto size = formatSize(title);
    if (!size)
        return tl::unexpected(size.error());
    lines.line().align(1).size(*size).text(billFormatLabel(title));
    return {};
}

// One row of a table (or its header when `row` is null): the first column
// starts the line, the others go to their columns.
tl::expected<void, std::string> appendColumns(BillLines &lines, const json &columns, const json *row, const json *group)
{
    // The header uses each column's textSize and label, while a data row uses contentTextSize and
    // the row's value under the column's id.
    bool first = true;
    for (const json &column : columns) {
        // A non-object column is skipped without taking the "first" slot, so the first object
        // column still opens the line.
        if (!column.is_object())
            continue;
        const bool hidden = isSet(column, "hidden");
        auto size = formatSize(column, row ? "contentTextSize" : "textSize");
        if (!size)
            return tl::unexpected(size.error());
        std::string value;
        if (!row) {
            // A hidden column keeps its slot with empty text, and its "location" must still parse.
            value = hidden ? std::string() : billFormatLabel(column);
        } else if (!hidden) {
            const std::string id = billField(column, "id");
            // Gifts and similar groups show what was given, not its price.
            const bool money = id == "单价" || id == "金额";
            // Only the 单价 and 金额 columns are blanked, and only in data rows of a group that sets
            // moneyHidden; the header passes no group.
            if (!(money && group && isSet(*group, "moneyHidden"))) {
                auto maxLength = formatNumber(column, "maxLength", 0);
                if (!maxLength)
                    return tl::unexpected(maxLength.error());
                value = billField(*row, id);
                // A maxLength of 0 or less means no limit, and a positive one cuts the value with
                // utf8Prefix.
                if (*maxLength > 0)
                    value = utf8Prefix(value, static_cast<std::size_t>(*maxLength));
            }
        }
        // The first column opens a new left-aligned line, and each later column is placed on that
        // line at its own "location".
        if (first) {
            lines.line().align(0).size(*size).text(value);
            first = false;
        } else {
            auto x = formatLocation(column);
            if (!x)
                return tl::unexpected(x.error());
            lines.location(*x).size(*size).text(value);
        }
        // In data rows only, a "single" column ends its line with an empty line, so the columns
        // after it are placed on the next line.
        if (row && isSet(column, "single"))
            lines.line().text("");
    }
    return {};
}

tl::expected<void, std::string> appendFooter(BillLines &lines, const json &group, const json &detail)
{
    const json *footer = billArray(group, "footer");
    if (!footer)
        return {};
    std::string joined;
    std::optional<int> size;
    for (const json &option : *footer) {
        if (!option.is_object() || isSet(option, "hidden"))
            continue;
        const std::string value = billField(detail, billField(option, "id"));
        // Only the option's own detail value is tested here; hiddenLinkEmpty and hiddenLinkEqual
        // are not consulted.
        if (isSet(option, "hiddenLink") && isBlankOrZero(value))
            continue;
        // The first shown option sets the size of the whole footer line, and later options' sizes
        // are never read.
        if (!size) {
            auto s = formatSize(option);
            if (!s)
                return tl::unexpected(s.error());
            size = *s;
        } else {
            joined += "　　";
        }
        joined += billFormatLabel(option) + "：" + value;
    }
    // When no option was shown, the size is still unset and no line is written.
    if (!size)
        return {};
    auto space = formatNumber(group, "footerRightSpace", 4);
    if (!space)
        return tl::unexpected(space.error());
    // The default of 4 pads with four full-width spaces, while -1 or 41 fails the section instead
    // of being clamped.
    if (*space < 0 || *space > kMaxFooterRightSpace)
        return tl::unexpected("bill format: footerRightSpace of " + optionName(group) + " is out of range");
    for (long long i = 0; i < *space; ++i)
        joined += "　";
    lines.line().align(2).size(*size).text(joined);
    return {};
}

} // namespace

std::string billFormatLabel(const json &option)
{
    std::string alias = billField(option, "alias");
    return alias.empty() ? billField(option, "name") : alias;
}

bool billFormatOptionShows(const json &option, const json &values, std::string_view suffix)
{
    if (!isSet(option, "hiddenLink"))
        return true;
    const std::string sfx = optionSuffix(option, suffix);
    // The option's own value is read under its id plus the suffix, and every linked key takes the
    // same suffix.
    const std::string own = billField(values, billField(option, "id") + sfx);
    const json *empties = billArray(option, "hiddenLinkEmpty");
    const json *equals = billArray(option, "hiddenLinkEqual");
    const bool hasEmpties = empties && !empties->empty();
    const bool hasEquals = equals && !equals->empty();
    // With hiddenLink set but no key lists, the option hides exactly when its own value is blank
    // or zero.
    if (!hasEmpties && !hasEquals)
        return !isBlankOrZero(own);
    // `hide` starts true and any listed key can clear it; for example, one Empty key whose value
    // is "12" shows the option, whatever the Equal keys hold.
    bool hide = true;
    if (hasEmpties)
        for (const json &key : *empties)
            hide = hide && isBlankOrZero(billField(values, jsonText(key) + sfx));
    if (hasEquals)
        for (const json &key : *equals)
            hide = hide && billField(values, jsonText(key) + sfx) == own;
    return !hide;
}

tl::expected<void, std::string> appendSumOptions(BillLines &lines, const json &section, const json &values,
                                                 std::string_view suffix, const std::optional<std::string> &separator,
                                                 const TSysset &sysset)
{
    const json *options = billArray(section, "options");
    if (!options)
        return {};
    // Visibility is settled before anything prints, so the separator and the next-option
    // look-ahead only see options that will print.
    std::vector<const json *> visible;
    for (const json &option : *options)
        if (option.is_object() && !isSet(option, "hidden") && billFormatOptionShows(option, values, suffix))
            visible.push_back(&option);
    if (visible.empty())
        return {};
    if (separator)
        rule(lines, *separator);

    auto sharesLine = [](const json &option) {
        // The QR option never joins a line, even when its textNewLine flag is set.
        return isSet(option, "textNewLine") && billField(option, "id") != "QR";
    };
    // Holds the size of the last option that opened a line; an option placed beside it by location
    // does not change it.
    std::optional<int> previousStart;
    // Stays true only right after an option opens a line, so at most two options share a line and
    // a third textNewLine option starts a new one.
    bool lineOpen = false;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const json &option = *visible[i];
        const std::string id = billField(option, "id");
        const std::string label = billFormatLabel(option);
        auto size = formatSize(option);
        if (!size)
            return tl::unexpected(size.error());

        if (id == "QR") {
            const std::string qr = billField(values, "QR");
            // An empty QR value prints neither the label nor a code.
            if (!qr.empty()) {
                lines.line().align(1).size(*size).text(label);
                lines.line().align(1).qrCode(qr, 300).align(0);
            }
            // Nothing may be placed on the QR's line.
            lineOpen = false;
            continue;
        }

        std::string value = billField(values, id + optionSuffix(option, suffix));
        // The cashier falls back to the login user when the values lack one.
        if (named(option, "收银员") && value.empty())
            value = sysset.loginUserName;
        // The signature line is for a pen, never for a value.
        if (named(option, "挂账人签字"))
            value.clear();
        // The custom-content option prints only its label, with no colon or value.
        const std::string text = named(option, "自定义内容") ? label : label + ":" + value;

        // A sharing option is placed at the section's "location", adds no size record, and closes
        // the line.
        if (sharesLine(option) && lineOpen) {
            auto x = formatLocation(section);
            if (!x)
                return tl::unexpected(x.error());
            lines.location(*x).text(text);
            lineOpen = false;
            continue;
        }
        // A change of size between lines reads as a new block on paper; the
        // dashed line makes that deliberate.
        if (previousStart && *previousStart != *size)
            rule(lines, lines.printer().PrinterSplitLine);
        // For example, a size 1 option followed by a size 2 sharing option opens the line at size
        // 2, while previousStart records 1.
        int lineSize = *size;
        if (i + 1 < visible.size() && sharesLine(*visible[i + 1])) {
            auto next = formatSize(*visible[i + 1]);
            if (!next)
                return tl::unexpected(next.error());
            lineSize = std::max(lineSize, *next);
        }
        lines.line().align(0).size(lineSize).text(text);
        previousStart = *size;
        lineOpen = true;
    }
    return {};
}

tl::expected<void, std::string> appendDetailGroups(BillLines &lines, const json &section, const json &detail,
                                                   BillPart part)
{
    const json *groups = billArray(section, "groups");
    if (!groups)
        return {};
    // A group is kept only when the detail holds a non-empty array under the group's id.
    std::vector<const json *> kept;
    for (const json &group : *groups) {
        if (!group.is_object() || !keepGroup(group, part))
            continue;
        // An empty array has nothing to show; printing its heading alone
        // (the time charges of an untimed room) would only confuse.
        const json *rows = billArray(detail, billField(group, "id"));
        if (rows && !rows->empty())
            kept.push_back(&group);
    }
    if (kept.empty())
        return {};

    // The order is a solid rule, the optional title, the column header and a dashed rule, then the
    // groups.
    rule(lines, lines.printer().PrinterSolidLine);
    if (section.contains("title"))
        if (auto done = appendTitle(lines, section["title"]); !done)
            return done;
    const json *columns = billArray(section, "options");
    // When the section has no "options" array, an empty array is used, so the header and every row
    // write nothing.
    const json noColumns = json::array();
    if (auto done = appendColumns(lines, columns ? *columns : noColumns, nullptr, nullptr); !done)
        return done;
    rule(lines, lines.printer().PrinterSplitLine);

    for (const json *group : kept) {
        auto size = formatSize(*group);
        if (!size)
            return tl::unexpected(size.error());
        lines.line().align(1).size(*size).text(billFormatLabel(*group));
        // The lookup cannot be null or empty here, because `kept` only holds groups whose array
        // passed that check.
        for (const json &row : *billArray(detail, billField(*group, "id"))) {
            if (auto done = appendColumns(lines, columns ? *columns : noColumns, &row, group); !done)
                return done;
            const std::string note = billField(row, "备注");
            // A row's note goes out as a raw textNewLine record unless the group sets noteHidden.
            if (!note.empty() && !isSet(*group, "noteHidden"))
                lines.record("textNewLine", note);
        }
        // The footer reads from the whole detail, not from the group's rows.
        if (auto done = appendFooter(lines, *group, detail); !done)
            return done;
    }
    return {};
}

tl::expected<void, std::string> appendMemberRows(BillLines &lines, const json &section, const json &detail,
                                                 const TSysset &sysset)
{
    // The section's own "id" names the array of the detail that holds the rows.
    const json *rows = billArray(detail, billField(section, "id"));
    if (!rows || rows->empty())
        return {};
    rule(lines, lines.printer().PrinterSplitLine);
    if (section.contains("title"))
        if (auto done = appendTitle(lines, section["title"]); !done)
            return done;
    for (const json &row : *rows)
        if (auto done = appendSumOptions(lines, section, row, {}, std::nullopt, sysset); !done)
            return done;
    return {};
}

} // namespace ktv
