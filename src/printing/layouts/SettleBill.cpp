/*
 * Lays out the pay-now, leaving and deposit receipts of a checkout bill as printer content.
 * concatSettleBill checks the job id, picks the receipt's title and copy count from the detail and
 * the venue settings, and refuses a receipt already printed. readSettleBill then reads every
 * group, time and amount up front, so a bad value fails the job before any line exists. Only then
 * does appendCopy write each copy, in order, through the one BillLines bound to result.content, so
 * all copies share a single content array.
 */
#include "printing/layouts/SettleBill.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintText.h"
#include "printing/layouts/StandardBillParts.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// Title and copy count, chosen together by settleBillKind; copies comes straight from a venue
// setting and is bounded only in concatSettleBill.
struct SettleBillKind {
    std::string title;
    int copies = 0;
};

SettleBillKind settleBillKind(const json &detail, const TSysset &sysset)
{
    // Any IsDeposit other than "1", a missing one included, makes a payment receipt: IsChekOut "1"
    // gives 离台收款单, anything else 即付款单, both with nImmePayPrintCount copies.
    if (GetJsonValue(detail, "IsDeposit") != "1") {
        const bool leaving = GetJsonValue(detail, "IsChekOut") == "1";
        return {leaving ? "离台收款单" : "即付款单", sysset.nImmePayPrintCount};
    }
    // A deposit keeps the cloud's DepositTitle when one is given; only an empty one falls back to
    // 预收押金单.
    std::string title = GetJsonValue(detail, "DepositTitle");
    if (title.empty())
        title = "预收押金单";
    return {title, sysset.nYuShouYaJinDanDaYinCiShu};
}

struct SettleBillData {
    std::vector<BillItemGroup> groups;
    std::vector<RoomTimeEntry> roomTime;
    std::string date, checkIn;
    double vipDiscount = 0;
};

// Reads in a fixed order and returns the first failure unchanged, so later members are not read
// once one fails.
tl::expected<SettleBillData, std::string> readSettleBill(const json &detail, const TSysset &sysset)
{
    SettleBillData d;
    auto groups = groupBillItems(detail, sysset.sHuaDanTiHuanMing);
    if (!groups)
        return tl::unexpected(groups.error());
    d.groups = std::move(*groups);
    auto roomTime = readRoomTime(detail);
    if (!roomTime)
        return tl::unexpected(roomTime.error());
    d.roomTime = std::move(*roomTime);
    auto date = billTime(detail, "MT_Date", "yyyy-MM-dd");
    if (!date)
        return tl::unexpected(date.error());
    d.date = std::move(*date);
    auto checkIn = billTime(detail, "CheckInDate", "HH:mm");
    if (!checkIn)
        return tl::unexpected(checkIn.error());
    d.checkIn = std::move(*checkIn);
    auto vipDiscount = billAmount(detail, "VipDiscount");
    if (!vipDiscount)
        return tl::unexpected(vipDiscount.error());
    d.vipDiscount = *vipDiscount;
    // The fee is checked here too, so a bad one fails before any copy.
    if (auto fee = billAmount(detail, "FlowerFee"); !fee)
        return tl::unexpected(fee.error());
    return d;
}

tl::expected<void, std::string> appendCopy(BillLines &lines, const SettleBillKind &kind, int copy,
                                           const std::string &reprintMark, const SettleBillData &d, const json &detail,
                                           const DanJuContext &context)
{
    const TSysset &sysset = context.sysset;
    const StandardColumns c = standardColumns(context.printer);
    auto v = [&](const char *key) { return GetJsonValue(detail, key); };

    // The copy line from getPrintCountName heads a copy only when more than one is printed; with
    // copies 3, copies 1, 2 and 3 are each headed.
    if (kind.copies > 1)
        lines.align(1).size(2).text(getPrintCountName(copy)).line();
    appendBillTitle(lines, sysset, kind.title + reprintMark);
    appendRoomLine(lines, c, "房台号：" + v("RoomName"), "订房人：" + v("DingFangRen"));
    appendHeaderLine(lines, c, "  主单号：" + v("MT_No"), "流水号：" + v("BillOrderNo"));
    appendHeaderLine(lines, c, "营业日期：" + d.date, "转出房：" + v("TransToRoomName"));
    appendHeaderLine(lines, c, "开台时间：" + d.checkIn, "落单人：" + v("F_InputClerk"));
    // Read once because it decides both the header line here and the signature block at the end.
    const std::string credit = v("GuaZhangRen");
    if (!credit.empty())
        appendHeaderLine(lines, c, "挂账人：" + credit, "");
    if (const std::string transfer = v("ZhuanFangXinXi"); !transfer.empty())
        lines.line().text("换房信息：" + transfer);

    if (!d.roomTime.empty())
        appendRoomInfoBlock(lines, c, d.roomTime, "房费合计:");
    // appendItemGroups takes pointers; they point into d, which outlives the call.
    std::vector<const BillItemGroup *> groups;
    for (const BillItemGroup &g : d.groups)
        groups.push_back(&g);
    const ItemGroupSums sums = appendItemGroups(lines, c, groups, 0, v("FlowerFee"));
    // A totals failure stops this copy half written; concatSettleBill then returns only the error,
    // so the partial content is never handed back.
    if (auto done = appendReceiptTotals(lines, c, sysset, detail, sums); !done)
        return done;
    appendReceiptMemberPayments(lines, c, detail);
    // The line prints the detail's own text; the parsed value only decides whether it appears, so
    // 0 or a negative discount prints nothing.
    if (d.vipDiscount > 0)
        lines.line().text("会员优惠金额：" + v("VipDiscount"));
    lines.line().text("打印时间：" + getPrintTime(v("Print_Time"), context.clock));
    lines.line().text("  收银员：" + v("F_SettleClerk"));
    // The signature block appears only on credit bills; kind.title never carries the reprint mark,
    // so the title check below also holds for a reprinted 即付款单.
    if (!credit.empty()) {
        lines.line().text("挂账人签字：");
        // Paid now on credit while the room stays open: a second person
        // approves it.
        if (kind.title == "即付款单")
            lines.line(2).text("挂账审核人：");
    }
    lines.line(7).cut();
    return {};
}

} // namespace

tl::expected<DanJuResult, std::string> concatSettleBill(std::string_view billType, const PrintJobId &id,
                                                        const json &detail, const DanJuContext &context)
{
    (void)billType;
    // The Reprint flag is looked up in the id, so an id that is not an object fails before a line
    // is written.
    const json &idJson = id.value();
    if (!idJson.is_object())
        return tl::unexpected(std::string("job id is not a JSON object"));
    const std::string reprintMark = GetJsonValue(idJson, "Reprint") == "1" ? "(补打)" : "";
    const SettleBillKind kind = settleBillKind(detail, context.sysset);

    DanJuResult result;
    result.layout = "concatSettleBill";
    // Checked before the copies limit, so a refused receipt returns success with the refusal even
    // under a bad copies setting; outcome stays as refuseAlreadyPrinted left it.
    if (refuseAlreadyPrinted(result, kind.title + "已打印,放弃打印", id, detail, context))
        return result;
    result.outcome = DanJuOutcome::Print;
    // Only the upper bound is checked: a setting of 100 fails with a message, while 0 or less runs
    // the copy loop zero times and leaves the content empty.
    if (kind.copies > kMaxSettleBillCopies)
        return tl::unexpected("copies " + std::to_string(kind.copies) + " of " + kind.title +
                              " is more than a receipt is printed");
    auto data = readSettleBill(detail, context.sysset);
    if (!data)
        return tl::unexpected(data.error());

    BillLines lines(result.content, context.printer, BillLines::Mode::Plain);
    // Copies are numbered from 1 so getPrintCountName gets 1 for the first.
    for (int copy = 1; copy <= kind.copies; ++copy)
        if (auto done = appendCopy(lines, kind, copy, reprintMark, *data, detail, context); !done)
            return tl::unexpected(done.error());
    return result;
}

} // namespace ktv
