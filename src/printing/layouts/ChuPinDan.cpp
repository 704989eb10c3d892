/*
 * Builds the content array of a production ticket job. concatChuPinDan resolves the logical
 * printer with chuPinPrintSet, returns early for a bill already printed, reads the copy count and
 * then reads the bill once. For each copy it picks a title and a mode: buildFenKaiChuPinTicket
 * handles modes "1" and "2", and buildChuPinTicket handles every other mode. Split tickets go to
 * the venue format when the printer has format options, and to the built-in default layout
 * otherwise. All tickets append to the one result.content, and the first failure ends the whole
 * job.
 */
#include "printing/layouts/ChuPinDan.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/layouts/FenKaiChuPinFormat.h"
#include "printing/PrintJob.h"
#include "printing/PrintLine.h"
#include "printing/PrintText.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The ruler drawn between sections on both ticket forms.
const std::string kDashes(42, '-');

std::string starTitle(const std::string &title)
{
    return "***** " + title + " *****";
}

// The closing lines every receipt-form ticket shares.
void appendFooter(ContentLines &add, const ChuPinDanBill &b)
{
    // With a runner, the runner's line comes first and the time goes on a new line. Without one,
    // only the time is printed. Both end with a feed and a cut, so each ticket is torn off
    // separately.
    if (!b.runner.empty())
        add("text", "传菜人：" + b.runner)("textNewLine", b.timeText);
    else
        add("text", b.timeText);
    add("line", 6)("cut", "");
}

void appendDefaultFenKaiTicket(json &content, const ChuPinDanBill &b, const FenKaiTicket &t)
{
    // t.item always points into b.items, set by buildFenKaiChuPinTicket, so it stays valid while b
    // does.
    const ChuPinItem &item = *t.item;
    ContentLines add(content);
    add("align", 1)("textSize", 2)("text", starTitle(t.title))("line", 1);
    add("text", b.printSet.PrinterName + b.reprintMark);
    // A flagged bill gets its mark centred at size 2, such as "[退单]". Both branches end with one
    // line feed, so the room line always starts on a fresh line.
    if (!b.flagText.empty())
        add("line", 1)("align", 1)("textSize", 2)("text", "[" + b.flagText + "]")("line", 1);
    else
        add("line", 1);
    add("align", 0)("textSize", b.bigSize)("text", "房台:" + b.RoomName)("textSize", b.smallSize);
    add("lineGap", 70)("line", 1);
    // Unlike the ordinary ticket, the serial here is the ticket's own, for example "PrintNo-3" or
    // "PrintNo-3-2", not the bill's PrintNo.
    add("text", "主单: " + b.MT_No)("location", b.column1)("text", "流水号: " + t.serial);
    add("textNewLine", b.bookerText)("location", b.column1)("text", "  人数: " + b.KeRenShu);
    add("textNewLine", b.orderLabel + b.Input);
    if (!b.TuiDanRen.empty())
        add("location", b.column1)("text", "退单人：" + b.TuiDanRen);
    add("textNewLine", kDashes);
    // The name is printed whole at the big size, with full-width spaces removed. It is not cut to
    // 14 characters as in the listing.
    add("textSize", b.bigSize)("textNewLine", "品名：" + withoutFullWidthSpaces(item.FoodName));
    add("textNewLine", "数量：" + t.quantity);
    add("textSize", b.smallSize)("textNewLine", "金额：" + t.amount);
    if (!item.Note.empty())
        add("textNewLine", item.Note);
    if (!item.F_TaoCanName.empty())
        add("textNewLine", "套餐主项：" + item.F_TaoCanName);
    add("textNewLine", kDashes)("line", 1)("align", 0);
    appendFooter(add, b);
}

// Only the venue-format path can fail; the default layout always succeeds. An options value that
// is absent, not an array, or empty falls back to the default.
tl::expected<void, std::string> appendFenKaiTicket(json &content, const ChuPinDanBill &b, const FenKaiTicket &t)
{
    const json &options = b.printSet.PrinterFenKaiChuPinGeShiOptions;
    if (options.is_array() && !options.empty())
        return appendFenKaiFormatTicket(content, b, t);
    appendDefaultFenKaiTicket(content, b, t);
    return {};
}

} // namespace

// Lays out the header, a three-column listing of every item in b.items, the bill's totals and the
// shared footer.
void buildChuPinTicket(json &content, const ChuPinDanBill &b, const std::string &title)
{
    ContentLines add(content);
    add("align", 1)("textSize", 2)("text", starTitle(title))("line", 1)("text", b.printSet.PrinterName + b.reprintMark);
    if (!b.flagText.empty())
        add("line", 1)("align", 1)("textSize", 2)("text", "[" + b.flagText + "]");
    add("line", 1)("align", 0)("textSize", b.bigSize)("text", "房台:" + b.RoomName)("textSize", b.smallSize);
    add("lineGap", 70)("line", 1);
    add("text", "主单: " + b.MT_No)("location", b.column1)("text", "流水号: " + b.PrintNo);
    add("textNewLine", b.bookerText)("location", b.column1)("text", "人  数: " + b.KeRenShu);
    add("textNewLine", b.orderLabel + b.Input);
    // A refunder's name takes the slot. The order round shows only when there is no refunder and
    // the round is neither empty nor "0".
    if (!b.TuiDanRen.empty())
        add("location", b.column1)("text", "退单人：" + b.TuiDanRen);
    else if (!b.F_LuoDanCi.empty() && b.F_LuoDanCi != "0")
        add("location", b.column1)("text", "落单次：" + b.F_LuoDanCi);
    add("textNewLine", kDashes)("line", 1)("text", "品名")("location", b.column2)("text", "数量");
    add("location", b.column3)("text", "金额")("textNewLine", kDashes);
    for (const ChuPinItem &item : b.items) {
        // Longer names would run into the quantity column.
        add("line", 1)("text", utf8Prefix(item.FoodName, 14))("location", b.column2)("text", item.Quantity + item.Unit);
        add("location", b.column3)("text", item.Amount);
        if (!item.Note.empty())
            add("line", 1)("location", 60)("text", item.Note);
    }
    // The totals are the bill's own TotalQuantity and Total, not sums of the listed items.
    add("textNewLine", kDashes)("line", 1)("text", "合计:")("location", b.column2)("text", b.TotalQuantity);
    add("location", b.column3)("text", b.Total)("textNewLine", kDashes)("line", 1)("align", 0);
    appendFooter(add, b);
}

tl::expected<void, std::string> buildFenKaiChuPinTicket(json &content, const ChuPinDanBill &b, const std::string &title,
                                                        std::string_view mode)
{
    // Any mode other than "2" is treated as one ticket per item.
    const bool perUnit = mode == "2";
    int itemNo = 0;
    for (const ChuPinItem &item : b.items) {
        // The set meal itself is not made anywhere; its dishes are, and
        // each of them names the set meal.
        if (item.isSetMealHead())
            continue;
        // Only printed items are numbered. With items [head, dish A, dish B] the serials are
        // PrintNo-1 and PrintNo-2.
        ++itemNo;
        FenKaiTicket t;
        t.title = title;
        t.mode = std::string(mode);
        t.item = &item;
        const std::string itemSerial = b.PrintNo + "-" + std::to_string(itemNo);
        // In mode "1" the item's full quantity and amount go on one ticket.
        if (!perUnit) {
            t.serial = itemSerial;
            t.quantity = item.Quantity + item.Unit;
            t.amount = item.Amount;
            if (auto done = appendFenKaiTicket(content, b, t); !done)
                return done;
            continue;
        }
        long long quantity = 0;
        if (!parseDecimal(item.Quantity, quantity))
            return tl::unexpected("quantity \"" + item.Quantity + "\" of " + item.FoodName + " is not an integer");
        const bool refund = quantity < 0;
        // Example: Quantity "-3", Unit "份", Price "20" gives three tickets, serials "P-2-1" to
        // "P-2-3", each showing "-1份" and amount "20". A quantity of 0 gives no ticket but still
        // uses up an item number.
        const long long units = refund ? -quantity : quantity;
        // The limit is checked before any ticket of this item is appended.
        if (units > kMaxFenKaiTickets)
            return tl::unexpected("quantity \"" + item.Quantity + "\" of " + item.FoodName +
                                  " is too large for one ticket per unit");
        t.quantity = (refund ? "-1" : "1") + item.Unit;
        t.amount = item.Price;
        for (long long unit = 1; unit <= units; ++unit) {
            t.serial = itemSerial + "-" + std::to_string(unit);
            if (auto done = appendFenKaiTicket(content, b, t); !done)
                return done;
        }
    }
    return {};
}

tl::expected<DanJuResult, std::string> concatChuPinDan(std::string_view billType, const PrintJobId &id,
                                                       const json &detail, const DanJuContext &context)
{
    (void)billType;
    const PrintJobFlags &flags = id.flags();
    // The logical printer comes from the job's "PFS_ID", with the reply's printer fields laid over
    // it.
    TPrintSet printSet = chuPinPrintSet(id.member("PFS_ID"), detail, context.printer);

    DanJuResult result;
    result.layout = "concatChuPinDan";
    result.ZiTiDaXiao = printSet.PrinterFontSize;

    // The cloud hands out a ticket again when a confirmation was lost; the
    // kitchen must not make the order twice. Asked-for reprints still print.
    if (refuseAlreadyPrinted(result, "出品单已打印,放弃打印", id, detail, context))
        return result;

    // The outcome is set before the copy count is read. An empty or non-positive count therefore
    // returns Print with empty content: nothing is printed, but the job counts as done.
    result.outcome = DanJuOutcome::Print;
    long long copies = 0;
    // An empty PrinterNumber is not parsed and leaves copies at 0.
    if (!printSet.PrinterNumber.empty() && !parseDecimal(printSet.PrinterNumber, copies))
        return tl::unexpected("copies \"" + printSet.PrinterNumber + "\" is not an integer");
    if (copies < 1)
        return result;
    if (copies > kMaxChuPinCopies)
        return tl::unexpected("copies \"" + printSet.PrinterNumber + "\" is more than a printer is set to print");

    // The bill is read only once there is something to print, so a bad first quantity fails only a
    // job with at least one copy. printSet is moved in here and not used again.
    auto bill = readChuPinDanBill(detail, std::move(printSet), flags.Reprint, context.printer, context.clock);
    if (!bill)
        return tl::unexpected(bill.error());

    for (long long copy = 1; copy <= copies; ++copy) {
        std::string title;
        std::string mode;
        // Copy 1 uses the First settings and copy 2 the Second. Copies 3 and later keep an empty
        // title and mode, so each gets an ordinary ticket titled "*****  *****".
        if (copy == 1) {
            title = bill->printSet.PrinterFirstName;
            mode = bill->printSet.PrinterFirstMode;
        } else if (copy == 2) {
            title = bill->printSet.PrinterSecondName;
            mode = bill->printSet.PrinterSecondMode;
        }
        if (mode == "1" || mode == "2") {
            if (auto done = buildFenKaiChuPinTicket(result.content, *bill, title, mode); !done)
                return tl::unexpected(done.error());
        } else {
            buildChuPinTicket(result.content, *bill, title);
        }
    }
    return result;
}

} // namespace ktv
