/*
 * Prints the production summary slip. concatHuiZongDan picks the receipt print set, applies the
 * already-printed guard and checks the item list. It then works out the copy count, reads the bill
 * through readChuPinDanBill, and passes the rows from summaryLines to appendReceiptCopies inside a
 * frame titled with the summary name. summaryLines only arranges the bill's fields: a header, the
 * item table with notes, totals, the time and an optional payment QR code.
 */
#include "printing/layouts/HuiZongDan.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/ChuPinDanBill.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintJob.h"
#include "printing/layouts/ReceiptLayout.h"

#include <algorithm>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// Item names are cut to this many units as utf8Prefix counts them, so they stay clear of the
// quantity column.
constexpr std::size_t kNameLength = 14;
constexpr int kNoteColumn = 60;

ReceiptLines summaryLines(const ChuPinDanBill &b, const std::string &qr)
{
    const std::string &dashes = receiptDashes();
    ReceiptLines lines;
    // The bill's flag shows only when the bill has one, bracketed, centred and at size "2".
    if (!b.flagText.empty()) {
        ReceiptLine flag = sizedLine("2", "[" + b.flagText + "]");
        flag.centred = true;
        lines.push_back(flag);
    }
    lines.push_back(sizedLine(b.bigSize, "房台:" + b.RoomName));
    lines.push_back(columnsLine("主单: " + b.MT_No, {{b.column1, "人数: " + b.KeRenShu}}));
    lines.push_back(fieldLine(b.bookerText));
    std::vector<ReceiptCell> refunder;
    // The refunder's cell is added only when a refunder is named; otherwise the ordering line
    // stands alone.
    if (!b.TuiDanRen.empty())
        refunder.push_back({b.column1, "退单人：" + b.TuiDanRen});
    lines.push_back(columnsLine(b.orderLabel + b.Input, std::move(refunder)));
    lines.push_back(fieldLine(dashes));
    lines.push_back(columnsLine("品名", {{b.column2, "数量"}, {b.column3, "金额"}}));
    lines.push_back(fieldLine(dashes));
    for (const ChuPinItem &item : b.items) {
        // Longer names would run into the quantity column.
        lines.push_back(columnsLine(utf8Prefix(item.FoodName, kNameLength),
                                    {{b.column2, item.Quantity + item.Unit}, {b.column3, item.Amount}}));
        if (!item.Note.empty())
            lines.push_back(subLine({{kNoteColumn, item.Note}}));
    }
    lines.push_back(fieldLine(dashes));
    lines.push_back(columnsLine("合计:", {{b.column2, b.TotalQuantity}, {b.column3, b.Total}}));
    lines.push_back(fieldLine(dashes));
    lines.push_back(fieldLine(b.timeText));
    // The payment prompt and code appear only when the detail's "QR" member is non-empty.
    if (!qr.empty()) {
        lines.push_back(centredLine("扫下方二维码进行支付"));
        ReceiptLine code;
        code.qrCode = qr;
        lines.push_back(code);
    }
    return lines;
}

} // namespace

tl::expected<DanJuResult, std::string> concatHuiZongDan(std::string_view, const PrintJobId &id, const json &detail,
                                                        const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatHuiZongDan", printSet);
    if (refuseAlreadyPrinted(result, "汇总单已打印,放弃打印", id, detail, context))
        return result;

    // A summary without items is finished as printed, whatever the printer's
    // settings say.
    const json *items = findJsonMember(detail, "child");
    // This runs before the copies setting is read, so a bad setting cannot fail a summary that has
    // no items.
    if (!items || !items->is_array() || items->empty())
        return result;

    // A missing print set or an empty PrinterNumber gives one copy, and std::max raises 0 or a
    // negative count to 1. For example, "0" gives 1 copy and "3" gives 3.
    long long setting = 1;
    const std::string number = printSet ? printSet->PrinterNumber : std::string();
    if (!number.empty() && !parseDecimal(number, setting))
        return tl::unexpected("copies \"" + number + "\" is not an integer");
    auto copies = receiptCopies(std::max(setting, 1LL), "copies");
    if (!copies)
        return tl::unexpected(copies.error());

    const bool reprint = id.flags().Reprint;
    // Without a print set, the bill is read against a default TPrintSet.
    auto bill = readChuPinDanBill(detail, printSet ? *printSet : TPrintSet{}, reprint, context.printer,
                                  context.clock);
    if (!bill)
        return tl::unexpected(bill.error());
    // An empty print time means the detail's Date could not be read as Unix seconds, so the slip
    // fails instead of printing without a time.
    if (bill->printTime.empty())
        return tl::unexpected("Date \"" + GetJsonValue(detail, "Date") + "\" is not a Unix time");

    ReceiptFrame frame;
    frame.title = "出品汇总单" + bill->reprintMark;
    frame.bodySize = bill->smallSize;
    frame.closingLines = 6;
    frame.firstCopyLine = 2;
    appendReceiptCopies(result.content, *copies, frame, summaryLines(*bill, GetJsonValue(detail, "QR")));
    return result;
}

} // namespace ktv
