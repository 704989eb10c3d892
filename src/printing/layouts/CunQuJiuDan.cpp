/*
 * Lays out liquor deposit and withdrawal receipts. The job's "Flag" chooses which: "0" for
 * deposit, "1" for withdrawal. concatCunQuJiuDan picks the print set and returns early for a bill
 * already printed. It then fills one LiquorLayout from worker and system settings: font size,
 * paper width, ruler length, columns, title and copy count. Deposit items are grouped into
 * receipts by the sCunJiuDanDaYin mode, while a withdrawal puts all items on one receipt. Each
 * receipt is appended once per copy by appendReceipt, which starts a page with the full header at
 * every kCunJiuItemsPerPage items. One shared LiquorDates records the first unreadable date. It is
 * checked only after all content is built, and then the error replaces the result.
 */
#include "printing/layouts/CunQuJiuDan.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/ChuPinDanBill.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintJob.h"
#include "printing/PrintText.h"
#include "printing/layouts/ReceiptLayout.h"

#include <vector>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// Deposit rows are cut to this many characters, marks included. Withdrawal rows are not cut.
constexpr std::size_t kNameLength = 12;

// How one receipt is laid out on this worker's liquor paper.
struct LiquorLayout {
    // True for "Flag" "0", false for a withdrawal. Header, rows and title all branch on it.
    bool deposit = true;
    bool reprint = false;
    std::string sizeText; // "1": the larger print
    // True when the chosen paper setting is a positive integer.
    bool narrow = false;
    std::string dashes;
    // Positions passed to "location". A withdrawal never sets or uses expiryColumn.
    int quantityColumn = 0;
    int expiryColumn = 0;
    int copyColumn = 0;
    std::string title;
    // Each receipt is printed this many times. Above one, each copy is named next to the title.
    int copies = 0;
    std::string openedUnit; // "mm" or "瓶"
};

bool isSet(const std::string &value)
{
    // "0" counts as unset, so a date of "0" prints nothing and is not an error.
    return !value.empty() && value != "0";
}

bool opened(const json &item)
{
    return GetJsonValue(item, "OpenedFlag") == "1";
}

// Reads the dates of the bill; the first one that is not Unix seconds fails
// the whole job.
class LiquorDates {
public:
    // Returns "" for an unset value. An empty formatting result is taken as failure: it returns
    // "", and only the first such failure is kept. Example: StoreDate "abc" records "StoreDate
    // \"abc\" is not a Unix time".
    std::string show(const json &object, std::string_view key, const char *wide, const char *narrow, bool isNarrow)
    {
        const std::string value = GetJsonValue(object, key);
        if (!isSet(value))
            return {};
        std::string shown = formatUnixTime(value, isNarrow ? narrow : wide);
        if (shown.empty() && m_error.empty())
            m_error = std::string(key) + " \"" + value + "\" is not a Unix time";
        return shown;
    }
    const std::string &error() const { return m_error; }

private:
    std::string m_error;
};

std::string quantityText(const LiquorLayout &l, const json &item, std::string_view quantityKey)
{
    std::string text = GetJsonValue(item, quantityKey);
    // Narrow paper has no room for the unit after the quantity.
    if (l.narrow)
        return text;
    // Wide paper adds the unit: Quantity "2" with Unit "支" gives "2支". An opened bottle uses
    // openedUnit in place of Unit, for example "2mm".
    return text + (opened(item) ? l.openedUnit : GetJsonValue(item, "Unit"));
}

void appendTitle(ContentLines &add, const LiquorLayout &l, int copy)
{
    add("textSize", "1")("align", "0")("text", l.title);
    if (l.copies > 1)
        add("location", l.copyColumn)("text", getCunQuJiuPrintCountName(copy));
}

void appendSizeSwitch(ContentLines &add, const LiquorLayout &l)
{
    // The larger print switches to size 1 and draws a ruler; otherwise it switches to size 0 with
    // no ruler.
    if (l.sizeText == "1")
        add("textSize", "1")("textNewLine", l.dashes);
    else
        add("textSize", "0");
}

void appendDepositHeader(ContentLines &add, const LiquorLayout &l, const json &head, int copy, LiquorDates &dates)
{
    // The first lines before the size switch always print at size 1, set by appendTitle.
    appendTitle(add, l, copy);
    add("textNewLine", "存酒单号:" + GetJsonValue(head, "No"));
    add("textNewLine", "房台:" + GetJsonValue(head, "RoomName") + "  订位:" + GetJsonValue(head, "ReserverName"));
    appendSizeSwitch(add, l);
    add("textNewLine", "存酒客人:" + GetJsonValue(head, "GuestName") + "/" + GetJsonValue(head, "Mobile"));
    add("textNewLine", "存酒专员:" + GetJsonValue(head, "ClerkName"));
    add("textNewLine", "存酒吧台:" + GetJsonValue(head, "PrinterName") + "  " + GetJsonValue(head, "Note"));
    std::string confirmed = "确认人:" + GetJsonValue(head, "QueRenRen");
    // Narrow paper uses the shorter month-day-minute form. An unset or unreadable date drops the "
    // 时间:" part.
    if (const std::string when = dates.show(head, "StoreDate", kMinute, kMonthDayMinute, l.narrow); !when.empty())
        confirmed += " 时间:" + when;
    add("textNewLine", confirmed)("textNewLine", l.dashes);
    add("textNewLine", "存酒项目")("location", l.quantityColumn)("text", "数量");
    add("location", l.expiryColumn)("text", "到期")("textNewLine", l.dashes);
}

void appendWithdrawalHeader(ContentLines &add, const LiquorLayout &l, const json &head, int copy,
                            LiquorDates &dates)
{
    appendTitle(add, l, copy);
    // Unlike the deposit header, the mobile number is appended only when present, and there is no
    // expiry column.
    add("textNewLine",
        "取酒房:" + GetJsonValue(head, "TakeRoomName") + "  订房人:" + GetJsonValue(head, "TakeReserveName"));
    appendSizeSwitch(add, l);
    add("textNewLine", "取酒单号:" + GetJsonValue(head, "TakeNo"));
    add("textNewLine", "原存酒单号:" + GetJsonValue(head, "No"));
    std::string guest = "客人姓名:" + GetJsonValue(head, "GuestName");
    if (const std::string mobile = GetJsonValue(head, "Mobile"); !mobile.empty())
        guest += "/" + mobile;
    add("textNewLine", guest)("textNewLine", l.dashes);
    add("textNewLine", "申请服务员:" + GetJsonValue(head, "JingShouRen"));
    add("textNewLine", "取酒专员:" + GetJsonValue(head, "TakeClerk"));
    std::string confirmed = "确认人:" + GetJsonValue(head, "QueRenRen");
    if (const std::string when = dates.show(head, "TakeDate", kMinute, kMonthDayMinute, l.narrow); !when.empty())
        confirmed += " 时间:" + when;
    add("textNewLine", confirmed)("textNewLine", l.dashes);
    add("textNewLine", "取酒项目")("location", l.quantityColumn)("text", "数量")("textNewLine", l.dashes);
}

void appendItem(ContentLines &add, const LiquorLayout &l, const json &item, LiquorDates &dates)
{
    // Withdrawal rows show the name uncut, with no taken mark and no expiry.
    if (!l.deposit) {
        add("textNewLine", (opened(item) ? "[开]" : "") + GetJsonValue(item, "FoodName"));
        add("location", l.quantityColumn)("text", quantityText(l, item, "TakeQuantity"));
        return;
    }
    std::string name = GetJsonValue(item, "FoodName");
    if (opened(item))
        name = "[开]" + name;
    // On a reprint the guest sees which bottles were taken since.
    if (l.reprint && GetJsonValue(item, "State") == "1")
        name = "[已取]" + name;
    // The marks lead, so cutting to kNameLength drops the end of the name, never the marks:
    // "[已取][开]" plus the start of the name.
    add("textNewLine", utf8Prefix(name, kNameLength));
    add("location", l.quantityColumn)("text", quantityText(l, item, "Quantity"));
    if (const std::string expiry = dates.show(item, "ExpireDate", kDate, kMonthDay, l.narrow); !expiry.empty())
        add("location", l.expiryColumn)("text", expiry);
}

// One copy of one receipt: pages of eight items, each under the full header
// so a page torn off still says whose bottles they are.
void appendReceipt(json &content, const LiquorLayout &l, const json &head, const std::vector<const json *> &items,
                   int copy, LiquorDates &dates)
{
    ContentLines add(content);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A new page starts at every kCunJiuItemsPerPage-th item. Each page after the first is
        // preceded by a feed and cut, and each page begins with the full header.
        if (i % kCunJiuItemsPerPage == 0) {
            if (i > 0)
                add("line", 7)("cut", "");
            if (l.deposit)
                appendDepositHeader(add, l, head, copy, dates);
            else
                appendWithdrawalHeader(add, l, head, copy, dates);
        }
        appendItem(add, l, *items[i], dates);
    }
    // Every copy ends with a feed and cut, so copies tear apart.
    add("line", 7)("cut", "");
}

// Which items go on which deposit receipt.
std::vector<std::vector<const json *>> depositReceipts(const json &data, const std::string &mode)
{
    std::vector<std::vector<const json *>> receipts;
    // Mode "0": one receipt with every item. Mode "1": one receipt per item. Modes "2" and "3":
    // opened bottles each get a receipt, but only mode "2" adds a shared receipt for the closed
    // ones. Any other mode gives no receipts, and so empty content.
    if (mode == "0") {
        receipts.emplace_back();
        for (const json &item : data)
            receipts.back().push_back(&item);
    } else if (mode == "1") {
        for (const json &item : data)
            receipts.push_back({&item});
    } else if (mode == "2" || mode == "3") {
        std::vector<const json *> closed;
        for (const json &item : data)
            if (!opened(item))
                closed.push_back(&item);
        if (mode == "2" && !closed.empty())
            receipts.push_back(std::move(closed));
        // An opened bottle is measured and kept apart: it gets its own card.
        for (const json &item : data)
            if (opened(item))
                receipts.push_back({&item});
    }
    return receipts;
}

} // namespace

tl::expected<DanJuResult, std::string> concatCunQuJiuDan(std::string_view, const PrintJobId &id, const json &detail,
                                                         const DanJuContext &context)
{
    const LayoutPrinter &printer = context.printer;
    const TSysset &sysset = context.sysset;
    const TPrintSet *printSet = receiptPrintSet(id, printer);
    DanJuResult result = receiptResult("concatCunQuJiuDan", printSet);
    if (refuseAlreadyPrinted(result, "存取酒单已打印,放弃打印", id, detail, context))
        return result;

    // Any other flag returns the result with no content.
    const std::string flag = id.member("Flag");
    if (flag != "0" && flag != "1")
        return result;
    const json *data = findJsonMember(detail, "data");
    if (!data || !data->is_array() || data->empty())
        return result;

    LiquorLayout l;
    l.deposit = flag == "0";
    l.reprint = id.flags().Reprint;
    // A set CunJiuPrinter counts as the separate liquor printer.
    const bool ownPrinter = !printer.CunJiuPrinter.empty();
    // The separate liquor printer has its own paper and prints small.
    l.sizeText = l.deposit && ownPrinter ? "0" : printer.CunJiuFontSize;
    // A withdrawal on the separate printer reads the general paper width. Everything else reads
    // the liquor paper setting. Empty or "0" means wide paper.
    const std::string paperText =
        !l.deposit && ownPrinter ? printer.PrinterZhiZhangKuanDu : printer.CunJiuDanZhiZhang;
    long long paper = 0;
    if (!paperText.empty() && !parseDecimal(paperText, paper))
        return tl::unexpected("liquor paper setting \"" + paperText + "\" is not an integer");
    l.narrow = paper > 0;

    // The driver's larger font is wider than the receipt printer's.
    const bool largeDriverFont = printer.PrinterMode == "0" && l.sizeText == "1";
    // Example: PrinterMode "0", size "1", narrow paper gives 27 dashes. Any other PrinterMode on
    // wide paper gives 42.
    const std::size_t dashCount = largeDriverFont ? (l.narrow ? 27 : 36) : (l.narrow ? 31 : 42);
    l.dashes = std::string(dashCount, '-');
    if (l.deposit) {
        l.quantityColumn = l.narrow ? 250 : 310;
        l.expiryColumn = l.narrow ? 315 : 390;
        l.copyColumn = l.narrow ? 320 : 450;
    } else {
        l.quantityColumn = l.narrow ? 320 : 380;
        l.copyColumn = l.narrow ? 320 : 450;
    }
    l.openedUnit = sysset.sCunJiuKaiPingDanWei == "1" ? "mm" : "瓶";

    // The header fields and the renewal flag all come from the first data element.
    const json &head = data->front();
    if (l.deposit)
        l.title = sysset.CurrentName + (GetJsonValue(head, kCunJiuRenewalKey) == "1" ? "续存单" : "存酒卡");
    else
        l.title = sysset.CurrentName + "取酒单";
    if (l.reprint)
        l.title += "--补打";

    auto copies = l.deposit ? receiptCopies(sysset.nCunJiuDanDaYinCiShu, "nCunJiuDanDaYinCiShu")
                            : receiptCopies(sysset.nQuJiuDanDaYinCiShu, "nQuJiuDanDaYinCiShu");
    if (!copies)
        return tl::unexpected(copies.error());
    l.copies = *copies;

    std::vector<std::vector<const json *>> receipts;
    if (l.deposit) {
        receipts = depositReceipts(*data, sysset.sCunJiuDanDaYin);
    } else {
        receipts.emplace_back();
        for (const json &item : *data)
            receipts.back().push_back(&item);
    }

    LiquorDates dates;
    // The receipt loop is outside and the copy loop inside: two receipts with two copies print A1,
    // A2, B1, B2.
    for (const auto &items : receipts)
        for (int copy = 1; copy <= l.copies; ++copy)
            appendReceipt(result.content, l, head, items, copy, dates);
    // A bad date found anywhere discards all the content built.
    if (!dates.error().empty())
        return tl::unexpected(dates.error());
    return result;
}

} // namespace ktv
