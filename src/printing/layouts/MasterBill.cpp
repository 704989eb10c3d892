/*
 * Lays out a standard master bill job as one content array. concatMasterBill reads the job's flags
 * from the id, refuses a bill already printed, then parses the whole bill once through
 * readStandardMasterBill, so a bad amount or time fails the job before any line is written. For
 * each part the print mode plans, appendSheet writes a full slip: title, room line, header,
 * room-time block, item groups, totals, paid amounts, member payments, footer and cut. Each step
 * gets both the parsed bill and the raw detail: amounts used in arithmetic come from the parsed
 * values, while many shown amounts are the detail's text as sent.
 */
#include "printing/layouts/MasterBill.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/layouts/MasterBillPlan.h"
#include "printing/PrintText.h"
#include "printing/layouts/StandardBillParts.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The bill as every part of it reads it: amounts parsed once, so a bad
// number fails the job before anything is laid out.
struct StandardMasterBill {
    // True when the timing mode is "1". It switches the header to its timed form and adds the
    // room-time block and the room-fee total.
    bool timed = false;
    std::vector<BillItemGroup> groups;
    std::vector<RoomTimeEntry> roomTime;
    std::string date, checkIn, settle, timedEnd;
    // Each amount below is filled from one detail key by billAmount in readStandardMasterBill; the
    // zero initialisers matter only to a bill that is never read.
    double flowerTotal = 0, flowerSettled = 0;
    double diXiaoNei = 0, diXiaoWai = 0, willPay = 0, adjustment = 0, vipWillPay = 0;
    double disRate = 0, serviceMoney = 0, payedMoney = 0, needPay = 0, payedFlower = 0;
    double roomMoney = 0, roomDisMoney = 0, changYin = 0;
};

tl::expected<StandardMasterBill, std::string> readStandardMasterBill(const json &detail, const TSysset &sysset)
{
    StandardMasterBill b;
    // The "MT_JiShiMode" value wins; "R_JiFeiMode" is consulted only when it is empty.
    std::string mode = GetJsonValue(detail, "MT_JiShiMode");
    if (mode.empty())
        mode = GetJsonValue(detail, "R_JiFeiMode");
    b.timed = mode == "1";

    // The flower tab's display name is handed in so the grouping can tell the flower items apart.
    auto groups = groupBillItems(detail, sysset.sHuaDanTiHuanMing);
    if (!groups)
        return tl::unexpected(groups.error());
    b.groups = std::move(*groups);
    auto roomTime = readRoomTime(detail);
    if (!roomTime)
        return tl::unexpected(roomTime.error());
    b.roomTime = std::move(*roomTime);

    // Each entry names a key, a Qt date-time pattern and the member that receives the formatted
    // text; a failure aborts the read with its reason.
    if (auto times = readBillTimes(detail, {{"MT_Date", "yyyy-MM-dd", &b.date},
                                            {"CheckInDate", "HH:mm", &b.checkIn},
                                            {"SettleDate", "HH:mm", &b.settle},
                                            {"MT_JiShiEndTime", "HH:mm", &b.timedEnd}});
        !times)
        return tl::unexpected(times.error());

    // Pairing each key with the member it fills lets one loop parse all fifteen amounts and stop
    // at the first one that fails.
    struct AmountField {
        const char *key;
        double *out;
    };
    for (const AmountField &f :
         {AmountField{"MT_HuaDan_HeJi", &b.flowerTotal}, AmountField{"MT_HuaDan_YiJie", &b.flowerSettled},
          AmountField{"DiXiaoNei", &b.diXiaoNei}, AmountField{"DiXiaoWai", &b.diXiaoWai},
          AmountField{"WillPayMoney", &b.willPay}, AmountField{"AdjustmentAmount", &b.adjustment},
          AmountField{"VipWillPayMoney", &b.vipWillPay}, AmountField{"DisRate", &b.disRate},
          AmountField{"ServiceMoney", &b.serviceMoney}, AmountField{"PayedMoney", &b.payedMoney},
          AmountField{"NeedPay", &b.needPay}, AmountField{"PayedFlower", &b.payedFlower},
          AmountField{"MT_RoomMoney", &b.roomMoney}, AmountField{"MT_RoomDisMoney", &b.roomDisMoney},
          AmountField{"CY_JinE", &b.changYin}}) {
        auto v = billAmount(detail, f.key);
        if (!v)
            return tl::unexpected(v.error());
        *f.out = *v;
    }
    return b;
}

// Example: "MT_No" "A100" with "MT_BillTimes" "2" on "消费账单" gives "A100/2次". On the flower bill,
// on "员工内结单B", or when the count is blank or zero, the number stays "A100".
std::string masterBillNumber(const json &detail, const std::string &title)
{
    std::string number = GetJsonValue(detail, "MT_No");
    const std::string times = GetJsonValue(detail, "MT_BillTimes");
    // How many times the bill was printed for the guest matters only on the
    // bills the guest sees and pays by.
    if ((title == "消费账单" || title == "取消开台单" || title == "收款账单") && !isBlankOrZero(times))
        number += "/" + times + "次";
    return number;
}

// Two texts per header line. The untimed form shows settle time, transfer room and the people
// involved. The timed form shows the end time, minimum charge and room fee instead.
void appendHeader(BillLines &lines, const StandardColumns &c, const json &detail, const StandardMasterBill &b,
                  const MasterBillSheet &sheet)
{
    auto v = [&](const char *key) { return GetJsonValue(detail, key); };
    const std::string number = masterBillNumber(detail, sheet.title);
    appendHeaderLine(lines, c, "  主单号:" + number, "流水号:" + v("BillOrderNo"));
    if (!b.timed) {
        appendHeaderLine(lines, c, "营业日期:" + b.date, "带房人:" + v("DaiFangRen"));
        appendHeaderLine(lines, c, "开台时间:" + b.checkIn, "返房人:" + v("FanFangRen"));
        appendHeaderLine(lines, c, "结账时间:" + b.settle, "挂账人:" + v("GuaZhangRen"));
        appendHeaderLine(lines, c, "转出房台:" + v("TransToRoomName"), "房台费:" + v("LowLimitMoney"));
        const std::string priceName = v("MT_PriceName");
        // The price-scheme cell stays empty without a scheme name. The drink fee shows only when
        // the parsed "CY_JinE" is above 0, printed as the detail's text.
        appendHeaderLine(lines, c, priceName.empty() ? std::string() : "价格方案:" + priceName,
                         b.changYin > 0 ? "畅饮费:" + v("CY_JinE") : std::string());
    } else {
        appendHeaderLine(lines, c, "营业日期:" + b.date, "挂账人:" + v("GuaZhangRen"));
        appendHeaderLine(lines, c, "开台时间:" + b.checkIn, "结束时间:" + b.timedEnd);
        std::string room = "房费:" + v("MT_RoomMoney");
        // With "MT_RoomMoney" "300" and "MT_RoomDisMoney" "50", the cell reads "房费:300/" followed
        // by roundFloat(250), the fee after the discount.
        if (!isBlankOrZero(v("MT_RoomDisMoney")))
            room += "/" + roundFloat(b.roomMoney - b.roomDisMoney);
        appendHeaderLine(lines, c, "低消:" + v("LowLimitMoney"), room);
    }
    if (const std::string transfer = v("ZhuanFangXinXi"); !transfer.empty())
        lines.line().text("换房信息：" + transfer);
}

// Totals are printed at size 1 below a size-0 separator. A flower-only sheet shows just the flower
// total and stops there.
void appendTotals(BillLines &lines, const StandardColumns &c, const json &detail, const StandardMasterBill &b,
                  const MasterBillSheet &sheet, const TSysset &sysset)
{
    lines.size(0).separator(lines.printer().PrinterSplitLine);
    lines.size(1);
    if (sheet.part == BillPart::Flower) {
        lines.line().text(sysset.sHuaDanTiHuanMing + "合计：" + roundFloat(b.flowerTotal));
        return;
    }
    auto v = [&](const char *key) { return GetJsonValue(detail, key); };
    // The flower tab counts only where it is on the same paper.
    const double flower = sheet.part == BillPart::Both ? b.flowerTotal : 0;
    // Example: diXiaoNei 100, diXiaoWai 20 and a flower tab of 30 on a Both sheet give 150; on a
    // Consumption sheet the same bill gives 120.
    const double consumption = b.diXiaoNei + b.diXiaoWai + flower;
    const bool discount = b.disRate > 0 && b.disRate < 1;
    const bool shiShou = sysset.bXiaMenShiSHouMoShi && !isBlankOrZero(v("MT_ShiShouJianKouE"));
    const bool adjusted = !isBlankOrZero(v("AdjustmentAmount"));
    const bool service = b.serviceMoney > 0;
    // Example: willPay 120, adjustment -10 and flower 30 give 140. That differs from a consumption
    // of 150, so the receivable line is shown even with no discount, service fee or markdown.
    const double receivable = b.willPay + b.adjustment + flower;
    // Compared as printed, so binary noise in the sums cannot add a line.
    const bool showReceivable =
        discount || shiShou || adjusted || service || roundFloat(receivable) != roundFloat(consumption);
    std::string memberAmount;
    // The member amount is offered only on the guest's consumption bill, and only when the parsed
    // member amount is positive.
    if (sheet.title == "消费账单" && b.vipWillPay > 0)
        memberAmount = "会员金额：" + roundFloat(b.vipWillPay + flower + b.adjustment);

    if (b.timed)
        lines.line().text("房费合计：" + roundFloat(roomTimeTotal(b.roomTime)));
    const std::string consumptionText = "消费合计：" + roundFloat(consumption);
    const std::string gift = isBlankOrZero(v("ClerkFreeJinE")) ? std::string() : "赠送合计：" + v("ClerkFreeJinE");
    const int x = c.totalsSecond;
    // When the member amount is the only extra, it shares the consumption line and the rest of the
    // block is skipped.
    if (!memberAmount.empty() && gift.empty() && !discount && !shiShou && !adjusted && !service && !showReceivable) {
        lines.pair(consumptionText, x, memberAmount);
        return;
    }
    // Otherwise the consumption line and the four rows below are always written. Conditions only
    // blank their cells, so the column positions stay fixed.
    lines.pair(consumptionText, x, gift);
    if (discount)
        lines.pair("折扣金额：" + v("DisMoney"), x, "折扣经理：" + v("DiscountClerk"));
    lines.pair(shiShou ? "实收优惠：" + v("MT_ShiShouJianKouE") : std::string(), x,
               discount ? "  折扣率：" + roundFloat(b.disRate * 100) + "%" : std::string());
    lines.pair(adjusted ? "调整金额：" + v("AdjustmentAmount") : std::string(), x,
               service ? "  服务费：" + v("ServiceMoney") : std::string());
    lines.pair(showReceivable ? "应收金额：" + roundFloat(receivable) : std::string(), x, memberAmount);
}

// A settled bill (not a consumption bill) shows only the total actually received, and only when it
// carries both parts. A consumption bill shows paid and unpaid for its part, once anything of that
// part has been paid.
void appendPaid(BillLines &lines, const StandardColumns &c, const StandardMasterBill &b, const MasterBillSheet &sheet)
{
    const int x = c.totalsSecond;
    // Example: a flower total of 80 with 30 settled leaves 50 unpaid on the flower tab.
    const double openFlower = b.flowerTotal - b.flowerSettled;
    if (!sheet.consumptionBill) {
        if (sheet.part == BillPart::Both)
            lines.line().text("实收金额：" + roundFloat(b.payedMoney + b.payedFlower));
        return;
    }
    switch (sheet.part) {
    case BillPart::Flower:
        if (b.payedFlower != 0)
            lines.pair("已付金额：" + roundFloat(b.payedFlower), x, "未付金额：" + roundFloat(openFlower));
        break;
    case BillPart::Consumption:
        if (b.payedMoney != 0)
            lines.pair("已付金额：" + roundFloat(b.payedMoney), x, "未付金额：" + roundFloat(b.needPay));
        break;
    case BillPart::Both:
        if (b.payedMoney != 0 || b.payedFlower != 0)
            lines.pair("已付金额：" + roundFloat(b.payedMoney + b.payedFlower), x,
                       "未付金额：" + roundFloat(b.needPay + openFlower));
        break;
    }
}

void appendSheet(BillLines &lines, const MasterBillSheet &sheet, const StandardMasterBill &b, const json &detail,
                 const DanJuContext &context)
{
    const TSysset &sysset = context.sysset;
    const StandardColumns c = standardColumns(context.printer);
    auto v = [&](const char *key) { return GetJsonValue(detail, key); };

    appendBillTitle(lines, sysset, sheet.title + sheet.reprintMark);
    appendRoomLine(lines, c, "房台号:" + v("RoomName"), "订房人:" + v("DingFangRen"));
    appendHeader(lines, c, detail, b, sheet);

    // The room-time block belongs to the consumption side, so a flower-only sheet leaves it out.
    if (b.timed && sheet.part != BillPart::Flower)
        appendRoomInfoBlock(lines, c, b.roomTime, "房费总计:");

    // Groups are split by isFlower while keeping their order. The pointers refer into b.groups,
    // which lives for the whole call.
    std::vector<const BillItemGroup *> consumption, flower;
    for (const BillItemGroup &g : b.groups)
        (g.isFlower() ? flower : consumption).push_back(&g);
    const std::string flowerFee = v("FlowerFee");
    if (sheet.part != BillPart::Flower)
        (void)appendItemGroups(lines, c, consumption, 0, flowerFee);
    if (sheet.part != BillPart::Consumption && sheet.showFlowerItems)
        (void)appendItemGroups(lines, c, flower, 5, flowerFee);

    appendTotals(lines, c, detail, b, sheet, sysset);
    appendPaid(lines, c, b, sheet);
    if (sheet.part != BillPart::Flower)
        appendMasterMemberPayments(lines, c, detail);

    lines.separator(context.printer.PrinterSplitLine);
    lines.line().text("  备  注：" + v("MT_Note"));
    lines.line().text("  打印人：" + sysset.loginUserName);
    lines.line().text("打印时间：" + getPrintTime(v("Print_Time"), context.clock));
    // The signature line appears only on the receipt title and only when someone took the bill on
    // account.
    if (!v("GuaZhangRen").empty() && sheet.title == "收款账单")
        lines.line().text("挂账人签字：");
    // The payment QR code needs both an outstanding balance and a QR text; either one missing
    // prints no prompt.
    if (!isBlankOrZero(v("Balance")) && !v("QR").empty()) {
        lines.line().align(1).text("扫下方二维码进行支付");
        lines.line().qrCode(v("QR"), 300);
    }
    // Alignment is reset to left before the cut, so the next planned sheet starts from the
    // default.
    lines.line(7).align(0).cut();
}

} // namespace

tl::expected<DanJuResult, std::string> concatMasterBill(std::string_view billType, const PrintJobId &id,
                                                        const json &detail, const DanJuContext &context)
{
    (void)billType;
    // The flags are read from the id's members, so anything other than an object is rejected
    // before reading.
    const json &idJson = id.value();
    if (!idJson.is_object())
        return tl::unexpected(std::string("job id is not a JSON object"));
    const MasterBillJob job = readMasterBillJob(idJson);

    DanJuResult result;
    // The layout name is set before the guard so that a refused result still names this layout.
    result.layout = "concatMasterBill";
    // A bill handed out again after a lost confirmation must not reach the
    // guest twice; asked-for reprints still print.
    if (refuseAlreadyPrinted(result, kMasterBillPrintedText, id, detail, context))
        return result;
    result.outcome = DanJuOutcome::Print;

    // Parsing comes after the guard, so an already-printed bill is refused even when its amounts
    // would not parse.
    auto bill = readStandardMasterBill(detail, context.sysset);
    if (!bill)
        return tl::unexpected(bill.error());

    BillLines lines(result.content, context.printer, BillLines::Mode::Compact);
    for (const PlannedPart &planned : planMasterBillParts(job.printMode)) {
        // Only mode "11" plans a part with this flag. Its flower bill is dropped when the parsed
        // flower total is exactly 0, leaving just the consumption bill.
        if (planned.onlyWithFlowerTotal && bill->flowerTotal == 0)
            continue;
        appendSheet(lines, masterBillSheet(planned.part, detail, job, context.sysset), *bill, detail, context);
    }
    return result;
}

} // namespace ktv
