/*
 * Builds member card receipts. concatChongZhiDan first checks that this terminal has its own
 * printer and that the job was not already printed, then works out the copy count. It then fills a
 * MemberBill (time card or stored value, consumption or recharge, in a room or not), and
 * memberLines turns the detail into receipt lines. The BillReader collects errors from number and
 * time reads, and its state is checked only after all lines are built. The title comes from
 * chongZhiDanTitle, and appendReceiptCopies repeats the lines once per copy.
 */
#include "printing/layouts/ChongZhiDan.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintJob.h"
#include "printing/PrintText.h"
#include "printing/layouts/ReceiptLayout.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

bool isSet(const std::string &value)
{
    // A value counts only when it is neither empty nor exactly "0".
    return !value.empty() && value != "0";
}

// Holds what concatChongZhiDan has worked out about the bill, so memberLines can choose its labels
// and fields.
struct MemberBill {
    std::string part; // "time" or "detail"
    bool timeCard = false;
    bool consumption = false;
    bool inRoom = false;

    std::string value(const json &detail, std::string_view key) const
    {
        // Reads under the part's prefix; for example, part "time" with key "Recharge" reads
        // "time.Recharge".
        return GetJsonValue(detail, part + "." + std::string(key));
    }
};

ReceiptLines memberLines(const MemberBill &bill, const json &detail, BillReader &reader)
{
    ReceiptLines lines;
    lines.push_back(fieldLine("    流水号：" + bill.value(detail, "BillOrderNo")));
    lines.push_back(fieldLine("  会员卡号：" + reader.text(detail, "VCM_CardNo")));
    lines.push_back(fieldLine("  会员类别：" + reader.text(detail, "VCT_Name")));
    lines.push_back(fieldLine("    持卡人：" + reader.text(detail, "VCM_GuestName")));
    lines.push_back(fieldLine("会员手机号：" + reader.text(detail, "VCM_MobileNo")));

    // The labels default to recharge wording, and a consumption switches them by whether a room is
    // named.
    const char *amountLabel = "  充值金额：";
    const char *freeLabel = "  赠送金额：";
    if (bill.consumption) {
        amountLabel = bill.inRoom ? "  本金消费：" : "  本金减扣：";
        freeLabel = bill.inRoom ? "  赠金消费：" : "  赠金减扣：";
    }
    lines.push_back(fieldLine(amountLabel + bill.value(detail, "Recharge")));
    if (bill.timeCard)
        lines.push_back(fieldLine("可抵扣次数：" + bill.value(detail, "Count")));
    // The free amount is always read from "detail.Free", even for a time card whose other fields
    // come from "time".
    if (const std::string free = reader.text(detail, "detail.Free"); isSet(free))
        lines.push_back(fieldLine(freeLabel + free));
    if (const std::string note = bill.value(detail, "Note"); !note.empty())
        lines.push_back(fieldLine("      备注：" + note));

    // The secondary card block prints only when "free.Free" is set.
    if (const std::string secondary = reader.text(detail, "free.Free"); isSet(secondary)) {
        lines.push_back(centredLine("---------------副卡赠送---------------"));
        lines.push_back(fieldLine("  副卡号：" + reader.text(detail, "free.No")));
        lines.push_back(fieldLine("赠送金额：" + secondary));
    }

    const json *drinks = findJsonMember(detail, "freeFood");
    if (drinks && drinks->is_array() && !drinks->empty()) {
        lines.push_back(centredLine("---------------赠送酒水---------------"));
        bool first = true;
        for (const json &drink : *drinks) {
            const std::string text = reader.text(drink, "Quantity") + reader.text(drink, "FD_DanWei") + "*" +
                                     reader.text(drink, "FD_Name");
            // The later drinks line up under the first one's name.
            lines.push_back(fieldLine((first ? "赠送酒水：" : "          ") + text));
            first = false;
        }
        if (const std::string to = reader.text(detail, "FreeTo"); !to.empty())
            lines.push_back(fieldLine("  赠送到：" + to));
        if (const std::string store = reader.text(detail, "SWM_No"); !store.empty())
            lines.push_back(fieldLine("存酒单号：" + store));
    }

    lines.push_back(centredLine("---------------会员信息---------------"));
    if (bill.timeCard) {
        // For example, 500 paid minus 120 redeemed leaves 380, and the counts are worked out the
        // same way.
        const double money = reader.number(detail, "VCM_CK_PayMoney") - reader.number(detail, "VCM_CK_HeXiaoMoney");
        const double times = reader.number(detail, "VCM_CK_PayCiShu") - reader.number(detail, "VCM_CK_HeXiaoCiShu");
        lines.push_back(fieldLine("  剩余金额：" + roundFloat(money)));
        lines.push_back(fieldLine("  剩余次数：" + roundFloat(times)));
    } else {
        // The shown balance is the principal plus the card gift.
        const double balance = reader.number(detail, "VCM_YueE_BenJin") + reader.number(detail, "VCM_YueE_KaZeng");
        lines.push_back(fieldLine("  卡内金额：" + roundFloat(balance)));
        lines.push_back(fieldLine("  卡内积分：" + reader.text(detail, "VCM_YueE_JiFen")));
    }

    const json *payments = findJsonMember(detail, "pay");
    if (payments && payments->is_array() && !payments->empty()) {
        std::string joined;
        for (const json &pay : *payments) {
            // Payments are joined as "name amount" pairs separated by commas.
            if (!joined.empty())
                joined += ",";
            joined += reader.text(pay, "Name") + " " + reader.text(pay, "Amount");
        }
        lines.push_back(fieldLine("  支付方式：" + joined));
    }

    const std::string room = bill.value(detail, "RoomName");
    if (bill.consumption) {
        if (!room.empty())
            lines.push_back(fieldLine("  消费房台：" + room));
    } else {
        // A card sold in one branch and topped up in another: both are named.
        const std::string soldAt = reader.text(detail, "ShouKaMenDian");
        const std::string rechargedAt = reader.text(detail, "ChongZhiMenDian");
        // The two stores are compared as text, so when both are empty neither line prints.
        if (soldAt != rechargedAt) {
            lines.push_back(fieldLine("  售卡门店：" + soldAt));
            lines.push_back(fieldLine("  充值门店：" + rechargedAt));
        }
        // For a recharge the room line always prints, even when the room is empty.
        lines.push_back(fieldLine("  充值房台：" + room));
        lines.push_back(fieldLine("  业务经理：" + reader.text(detail, "VCM_SaleClerkName")));
    }
    if (const std::string clerk = reader.text(detail, "InputClerk"); !clerk.empty())
        lines.push_back(fieldLine("    操作员：" + clerk));
    lines.push_back(fieldLine("  打印时间：" + reader.printTime(detail)));
    return lines;
}

} // namespace

std::string chongZhiDanTitle(std::string_view part, std::string_view billOrderNo, std::string_view roomName)
{
    if (part == "time")
        return "次卡充值单";
    // Consumption slips are numbered "XF..." by the cloud.
    if (billOrderNo.find("XF") != std::string_view::npos)
        return roomName.empty() ? "会员余额减扣单" : "会员消费单";
    return "会员充值单";
}

tl::expected<DanJuResult, std::string> concatChongZhiDan(std::string_view, const PrintJobId &id, const json &detail,
                                                         const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatChongZhiDan", printSet);

    // Member slips belong to the counter that has its own printer. The job
    // is not held here for the rest of the run: the cloud keeps it on its
    // unprinted list for the terminal that can print it.
    const json &own = context.sysset.Print;
    // An empty Print object counts as having no printer, the same as a missing one.
    if (!own.is_object() || own.empty()) {
        result.outcome = DanJuOutcome::NotForThisTerminal;
        result.reason = kChongZhiDanNotHere;
        return result;
    }
    // This check runs only after the terminal check has passed.
    if (refuseAlreadyPrinted(result, "会员充值单已打印,放弃打印", id, detail, context))
        return result;

    // A reprint replaces one lost slip, not the whole set.
    const long long setting = id.flags().Reprint ? 1 : context.sysset.nVipRechargePrintCount;
    auto copies = receiptCopies(setting, "nVipRechargePrintCount");
    if (!copies)
        return tl::unexpected(copies.error());

    MemberBill bill;
    // A time card is recognised by a non-empty "time.BillOrderNo".
    bill.timeCard = !GetJsonValue(detail, "time.BillOrderNo").empty();
    bill.part = bill.timeCard ? "time" : "detail";
    const std::string billOrderNo = bill.value(detail, "BillOrderNo");
    const std::string room = bill.value(detail, "RoomName");
    // A time card is never a consumption, even when its number contains "XF".
    bill.consumption = !bill.timeCard && billOrderNo.find("XF") != std::string::npos;
    bill.inRoom = !room.empty();

    BillReader reader(context.clock);
    const ReceiptLines lines = memberLines(bill, detail, reader);
    // Any failed read while building the lines fails the whole receipt here.
    if (!reader.ok())
        return tl::unexpected(reader.error());

    ReceiptFrame frame;
    // The reprint mark is appended after the title.
    frame.title = chongZhiDanTitle(bill.part, billOrderNo, room) + reprintMark(id);
    frame.bodySize = receiptBodySize(printSet);
    appendReceiptCopies(result.content, *copies, frame, lines);
    return result;
}

} // namespace ktv
