#include "printing/layouts/ShouYinZhuanFangDan.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintText.h"
#include "printing/layouts/ReceiptLayout.h"
#include "printing/layouts/StandardBillParts.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The bill as the receipt prints it, every number and time already read, so
// a bad value fails the job before the first copy is laid out.
struct ZhuanFangBill {
    std::vector<BillItemGroup> groups;
    std::vector<RoomTimeEntry> roomTime;
    std::string date, checkIn, timedEnd, transferTime, printTime;
};

tl::expected<ZhuanFangBill, std::string> readZhuanFangBill(const json &detail, const DanJuContext &context)
{
    ZhuanFangBill b;
    auto groups = groupBillItems(detail, context.sysset.sHuaDanTiHuanMing);
    if (!groups)
        return tl::unexpected(groups.error());
    b.groups = std::move(*groups);
    auto roomTime = readRoomTime(detail);
    if (!roomTime)
        return tl::unexpected(roomTime.error());
    b.roomTime = std::move(*roomTime);

    // Opening and end read as on the standard bill (the business date is on
    // the line above); the transfer carries its date, since it may happen
    // after midnight of the business day.
    if (auto times = readBillTimes(detail, {{"MT_Date", kDate, &b.date},
                                            {"MT_CheckInDateTime", "HH:mm", &b.checkIn},
                                            {"MT_JiShiEndTime", "HH:mm", &b.timedEnd},
                                            {"TransferTime", kMinute, &b.transferTime}});
        !times)
        return tl::unexpected(times.error());
    const std::string printTime = billField(detail, "Print_Time");
    b.printTime = getPrintTime(printTime, context.clock);
    if (b.printTime.empty())
        return tl::unexpected("Print_Time \"" + printTime + "\" is not a time");
    // Checked here too, so a bad fee fails before any copy.
    if (auto fee = billAmount(detail, "FlowerFee"); !fee)
        return tl::unexpected(fee.error());
    return b;
}

tl::expected<void, std::string> appendCopy(BillLines &lines, int copies, int copy, const std::string &title,
                                           const ZhuanFangBill &b, const json &detail, const DanJuContext &context)
{
    const StandardColumns c = standardColumns(context.printer);
    auto v = [&](const char *key) { return billField(detail, key); };

    if (copies > 1)
        lines.size(2).align(1).text(getPrintCountName(copy)).line();
    appendBillTitle(lines, context.sysset, title);
    // The room the guests are in now; the old one is named in the header.
    appendRoomLine(lines, c, "房台号：" + v("NewRoomName"), "");
    appendHeaderLine(lines, c, "营业日期：" + b.date, "  主单号：" + v("MT_No"));
    appendHeaderLine(lines, c, "开台时间：" + b.checkIn, "结束时间：" + b.timedEnd);
    appendHeaderLine(lines, c, "  转台人：" + v("ZhuanTaiRen"), "  挂账人：" + v("GuaZhangRen"));
    appendHeaderLine(lines, c, "转出房台：" + v("OldRoomName"), "转房规则：" + v("TransferRule"));
    appendHeaderLine(lines, c, "转房时间：" + b.transferTime, "");

    if (!b.roomTime.empty())
        appendRoomInfoBlock(lines, c, b.roomTime, "房费合计:");
    std::vector<const BillItemGroup *> groups;
    for (const BillItemGroup &g : b.groups)
        groups.push_back(&g);
    const ItemGroupSums sums = appendItemGroups(lines, c, groups, 0, v("FlowerFee"));
    if (auto done = appendReceiptTotals(lines, c, context.sysset, detail, sums); !done)
        return done;
    appendReceiptMemberPayments(lines, c, detail);
    lines.line().text("打印时间：" + b.printTime);
    lines.line().text("  收银员：" + v("F_SettleClerk"));
    // Unlike the pay-now receipt, the transfer slip keeps the signature line
    // whether or not the bill runs on credit: the cashier files it signed.
    lines.line().text("挂账人签字：");
    lines.line(7).cut();
    return {};
}

} // namespace

tl::expected<DanJuResult, std::string> concatShouYinZhuanFangDan(std::string_view, const PrintJobId &id,
                                                                 const json &detail, const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatShouYinZhuanFangDan", printSet);
    if (refuseAlreadyPrinted(result, "收银转房单已打印,放弃打印", id, detail, context))
        return result;
    auto copies = receiptCopies(context.sysset.nLiangFanZhuanFangDanDaYinCiShu, "nLiangFanZhuanFangDanDaYinCiShu");
    if (!copies)
        return tl::unexpected(copies.error());
    auto bill = readZhuanFangBill(detail, context);
    if (!bill)
        return tl::unexpected(bill.error());

    const std::string title = "转房单" + reprintMark(id);
    BillLines lines(result.content, context.printer, BillLines::Mode::Plain);
    for (int copy = 1; copy <= *copies; ++copy)
        if (auto done = appendCopy(lines, *copies, copy, title, *bill, detail, context); !done)
            return tl::unexpected(done.error());
    return result;
}

} // namespace ktv
