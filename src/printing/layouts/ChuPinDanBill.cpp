/*
 * Turns a production ticket's fetch reply into a ChuPinDanBill, and supplies two text helpers used
 * by the layouts. chuPinPrintSet takes the worker's stored settings for the job's printer and lays
 * the reply's non-empty printer fields over them. readChuPinDanBill takes those settings, copies
 * the bill's values and item rows, and computes the texts every copy shares. Several bill-wide
 * values come from the first item: the order taker, the refunder, the order round, the refund or
 * gift flag and the runner. utf8Prefix and withoutFullWidthSpaces work on raw UTF-8 bytes.
 */
#include "printing/layouts/ChuPinDanBill.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/PrintText.h"


namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// An empty reply value leaves the stored setting in place, so the reply cannot clear a field.
void replaceIfSet(std::string &field, const json &detail, std::string_view key)
{
    std::string value = GetJsonValue(detail, key);
    if (!value.empty())
        field = std::move(value);
}

ChuPinItem readItem(const json &item)
{
    ChuPinItem i;
    i.FoodName = GetJsonValue(item, "FoodName");
    i.Quantity = GetJsonValue(item, "Quantity");
    i.Unit = GetJsonValue(item, "Unit");
    i.Amount = GetJsonValue(item, "Amount");
    i.Price = GetJsonValue(item, "Price");
    i.Note = GetJsonValue(item, "Note");
    i.F_TaoCanFlag = GetJsonValue(item, "F_TaoCanFlag");
    i.F_TaoCanChild = GetJsonValue(item, "F_TaoCanChild");
    i.F_TaoCanName = GetJsonValue(item, "F_TaoCanName");
    return i;
}

} // namespace

TPrintSet chuPinPrintSet(std::string_view printerId, const json &detail, const LayoutPrinter &printer)
{
    TPrintSet set;
    // With no entry for the id, a default-constructed TPrintSet is used.
    if (const TPrintSet *found = printer.findPrintSet(printerId))
        set = *found;
    // The cloud may route one ticket differently from the printer's standing
    // settings (another name, more copies, another split mode).
    replaceIfSet(set.PrinterName, detail, "PrinterName");
    replaceIfSet(set.PrinterNumber, detail, "PrinterNumber");
    replaceIfSet(set.PrinterFirstName, detail, "PrinterFirstName");
    replaceIfSet(set.PrinterFirstMode, detail, "PrinterFirstMode");
    replaceIfSet(set.PrinterSecondName, detail, "PrinterSecondName");
    replaceIfSet(set.PrinterSecondMode, detail, "PrinterSecondMode");
    return set;
}

tl::expected<ChuPinDanBill, std::string> readChuPinDanBill(const json &detail, TPrintSet printSet, bool reprint,
                                                           const LayoutPrinter &printer, const Clock &clock)
{
    ChuPinDanBill b;
    b.printSet = std::move(printSet);
    b.networkPrinter = printer.isNetworkPrinter();

    b.RoomName = GetJsonValue(detail, "RoomName");
    b.MT_No = GetJsonValue(detail, "MT_No");
    b.PrintNo = GetJsonValue(detail, "PrintNo");
    b.KeRenShu = GetJsonValue(detail, "KeRenShu");
    b.TotalQuantity = GetJsonValue(detail, "TotalQuantity");
    b.Total = GetJsonValue(detail, "Total");
    b.Input = GetJsonValue(detail, "child[0].Input");
    b.TuiDanRen = GetJsonValue(detail, "child[0].TuiDanRen");
    b.F_LuoDanCi = GetJsonValue(detail, "child[0].F_LuoDanCi");
    // A missing or non-array "child" leaves items empty.
    if (const json *child = findJsonMember(detail, "child"); child && child->is_array())
        for (const json &item : *child)
            b.items.push_back(readItem(item));

    const std::string firstQuantity = GetJsonValue(detail, "child[0].Quantity");
    long long quantity = 0;
    // Only the first item's quantity is checked here; other items' quantities stay unparsed text.
    if (!parseDecimal(firstQuantity, quantity))
        return tl::unexpected("first item quantity \"" + firstQuantity + "\" is not an integer");
    const bool gift = GetJsonValue(detail, "child[0].F_Flag") == "F";
    // Refund wins over gift for the mark, but the label follows the gift flag alone. With quantity
    // -1 and F_Flag "F", flagText is "退单" and orderLabel is "赠送人: ".
    if (quantity < 0)
        b.flagText = "退单";
    else if (gift)
        b.flagText = "赠送";
    b.orderLabel = gift ? "赠送人: " : "落单人: ";

    // Only PrinterFontSize "1" selects the larger pair, "3"/"1". Any other value gives "2"/"0".
    const bool large = b.printSet.PrinterFontSize == "1";
    b.bigSize = large ? "3" : "2";
    b.smallSize = large ? "1" : "0";
    // Paper width "1" moves the columns from 280/340/430 to 260/270/340.
    if (printer.PrinterZhiZhangKuanDu == "1") {
        b.column1 = 260;
        b.column2 = 270;
        b.column3 = 340;
    }
    if (reprint)
        b.reprintMark = "(补打)";

    b.DingFangRen = GetJsonValue(detail, "DingFangRen");
    // Booker "A" with FanFangRen "B" gives "A/B". An empty booker with "B" gives "/B".
    if (const std::string fan = GetJsonValue(detail, "FanFangRen"); !fan.empty())
        b.DingFangRen += "/" + fan;
    b.bookerText = "订台人：" + b.DingFangRen;
    b.printTime = getPrintTime(GetJsonValue(detail, "Date"), clock);
    b.timeText = "时间: " + b.printTime;

    // The runner named on the item is the one who actually carries it.
    b.runner = GetJsonValue(detail, "child[0].F_TransClerk");
    // The bill-level clerk is used only when the first item names none.
    if (b.runner.empty())
        b.runner = GetJsonValue(detail, "F_TransClerk");
    return b;
}

// Counts each lead byte as one character and skips the continuation bytes after it. Example:
// "红烧肉abc" with n = 4 stops at byte 10 and gives "红烧肉a". A shorter text comes back whole, and n =
// 0 gives "".
std::string utf8Prefix(std::string_view text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        // Continuation bytes belong to the character just started.
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return std::string(text.substr(0, i));
}

std::string withoutFullWidthSpaces(std::string_view text)
{
    static constexpr std::string_view kSpace = "\u3000";
    std::string out;
    out.reserve(text.size());
    // Scans byte by byte. Each 3-byte U+3000 sequence is skipped, and every other byte is copied,
    // so multi-byte characters pass through intact.
    for (std::size_t pos = 0; pos < text.size();) {
        if (text.substr(pos, kSpace.size()) == kSpace) {
            pos += kSpace.size();
            continue;
        }
        out.push_back(text[pos++]);
    }
    return out;
}

} // namespace ktv
