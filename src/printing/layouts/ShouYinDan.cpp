/*
 * Builds four cashier slips on one shared receipt frame: credit recovery, refund, gift and timing
 * change. Each builder takes the job's print setting, starts its result with receiptResult, and
 * pushes ready-made lines into a ReceiptLines while one BillReader reads the detail. The reader
 * keeps going past a bad value and finish checks it once, so a failed read returns only the error
 * and the built lines are dropped. The same lines then become every copy through
 * appendReceiptCopies. Only the gift and timing-change slips take their copy count from a setting,
 * and only the timing-change slip refuses an already printed job.
 */
#include "printing/layouts/ShouYinDan.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/ChuPinDanBill.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintText.h"
#include "printing/layouts/ReceiptLayout.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The item columns of the standard master bill, so the cashier's slips line
// up with the bills printed on the same printer.
struct ItemColumns {
    // Default columns, used unless the printer's PrinterBillSize is "1"; the item name is cut to
    // nameLength before it goes in the first column.
    std::size_t nameLength = 12;
    int quantity = 302;
    int price = 362;
    int amount = 440;
};

// PrinterBillSize "1" gives the wider set, with one more name character and every column further
// right; any other value, empty included, gives the defaults.
ItemColumns itemColumns(const LayoutPrinter &printer)
{
    if (printer.PrinterBillSize == "1")
        return {13, 382, 472, 560};
    return {};
}

// Credit recovery table: date, room, bill, payment way, amount.
constexpr int kRoomColumn = 100;
constexpr int kBillColumn = 200;
constexpr int kPayWayColumn = 360;
constexpr int kAmountColumn = 460;
// Second text of a member payment line.
constexpr int kMemberColumn = 250;
// Item remarks and time-charge notes sit under the item name.
constexpr int kRemarkColumn = 60;
constexpr int kTimeNoteColumn = 50;

// The printer's own split line wins; an empty setting falls back to the shared receipt dashes.
std::string splitLine(const LayoutPrinter &printer)
{
    return printer.PrinterSplitLine.empty() ? receiptDashes() : printer.PrinterSplitLine;
}

// Without a printer setting the solid line is 21 heavy rule characters, built afresh on each call.
std::string solidLine(const LayoutPrinter &printer)
{
    if (!printer.PrinterSolidLine.empty())
        return printer.PrinterSolidLine;
    std::string line;
    for (int i = 0; i < 21; ++i)
        line += "━";
    return line;
}

// A missing or non-array member yields a static empty array, so the callers' loops run zero times
// and the returned reference stays valid.
const json &arrayMember(const json &detail, std::string_view key)
{
    static const json empty = json::array();
    const json *found = findJsonMember(detail, key);
    return found && found->is_array() ? *found : empty;
}

// Adds the separator only when both parts are present: "辣" and "少冰" give "辣/少冰", "辣" and "" give
// "辣", and two empties give "", which prints no remark line.
std::string joinNonEmpty(const std::string &a, const std::string &b, std::string_view separator)
{
    if (a.empty() || b.empty())
        return a + b;
    return a + std::string(separator) + b;
}

// Whether a gift item's remark names who gave it.
enum class GiftLine { Shown, Omitted };

// The items of a cashier bill between two split lines; under each item who
// sold it (flower items), who gave it, or its flavour and note.
void appendItemTable(ReceiptLines &lines, const json &detail, const LayoutPrinter &printer, GiftLine giftLine)
{
    const ItemColumns c = itemColumns(printer);
    lines.push_back(fieldLine(splitLine(printer)));
    // The header names only quantity and amount; this table shows no price.
    lines.push_back(columnsLine("项目名称", {{c.quantity, "数量"}, {c.amount, "金额"}}));
    for (const json &item : arrayMember(detail, "child")) {
        // Quantity and amount are copied as the item's text, not parsed, so the item table itself
        // adds no read failure.
        lines.push_back(columnsLine(utf8Prefix(GetJsonValue(item, "FoodName"), c.nameLength),
                                    {{c.quantity, GetJsonValue(item, "ShuLiang")},
                                     {c.amount, GetJsonValue(item, "JinE")}}));
        std::string remark;
        // An item counts as a gift when F_Flag is "F" or F_FreeType holds anything.
        const bool gift = GetJsonValue(item, "F_Flag") == "F" || !GetJsonValue(item, "F_FreeType").empty();
        // Remark precedence: a salesperson always wins, even on a gift; next the giver, if gifts
        // are shown; otherwise flavour and note. With GiftLine::Omitted a gift falls through to
        // its flavour and note.
        if (const std::string clerk = GetJsonValue(item, "F_HuaDanClerk"); !clerk.empty())
            remark = "推销人:" + clerk;
        else if (gift && giftLine == GiftLine::Shown)
            remark = GetJsonValue(item, "F_InputClerk") + "赠";
        else
            remark = joinNonEmpty(GetJsonValue(item, "KouWei"), GetJsonValue(item, "Note"), "/");
        if (!remark.empty())
            lines.push_back(subLine({{kRemarkColumn, remark}}));
    }
    lines.push_back(fieldLine(splitLine(printer)));
}

// Closes the refund and gift slips with the print time, the operator and an empty field for the
// signature.
void appendSignature(ReceiptLines &lines, const json &detail, BillReader &reader)
{
    lines.push_back(fieldLine("打印时间：" + reader.printTime(detail)));
    lines.push_back(fieldLine("  操作员：" + reader.text(detail, "CaoZuoRen")));
    lines.push_back(fieldLine("    签字："));
}

// The one place a builder's reads are judged: any error the reader holds fails the job and no copy
// is added; otherwise the same lines are appended copies times.
tl::expected<DanJuResult, std::string> finish(DanJuResult result, int copies, ReceiptFrame frame,
                                              const ReceiptLines &lines, const BillReader &reader)
{
    if (!reader.ok())
        return tl::unexpected(reader.error());
    appendReceiptCopies(result.content, copies, frame, lines);
    return result;
}

// Adds the job's reprint mark to the title and sizes the body from the job's print setting.
ReceiptFrame frameFor(std::string title, const PrintJobId &id, const TPrintSet *printSet)
{
    ReceiptFrame frame;
    frame.title = std::move(title) + reprintMark(id);
    frame.bodySize = receiptBodySize(printSet);
    return frame;
}

} // namespace

// Always one copy and no already-printed check.
tl::expected<DanJuResult, std::string> concatHuiShouDan(std::string_view, const PrintJobId &id, const json &detail,
                                                        const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatHuiShouDan", printSet);
    BillReader reader(context.clock);
    ReceiptLines lines;
    lines.push_back(fieldLine("挂帐人:" + reader.text(detail, "ClerkName")));
    lines.push_back(fieldLine("回收日期:" + reader.time(detail, "F_GuaZhangHuiShouDate", kDate)));
    lines.push_back(columnsLine("挂帐日期", {{kRoomColumn, "房台"},
                                             {kBillColumn, "主单"},
                                             {kPayWayColumn, "回收方式"},
                                             {kAmountColumn, "金额"}}));
    // Amounts are printed as their text but summed through reader.number, whose failures finish
    // reports; with 12.5 and 30 the total line shows roundFloat(42.5).
    double total = 0;
    for (const json &bill : arrayMember(detail, "master")) {
        lines.push_back(columnsLine(reader.time(bill, "MT_Date", kShortDate),
                                    {{kRoomColumn, reader.text(bill, "R_Name")},
                                     {kBillColumn, reader.text(bill, "MT_No")},
                                     {kPayWayColumn, reader.text(bill, "payway.PW_Name")},
                                     {kAmountColumn, reader.text(bill, "Amount")}}));
        total += reader.number(bill, "Amount");
        lines.push_back(fieldLine("　　订房人:" + reader.text(bill, "DingFangRen")));
    }
    lines.push_back(columnsLine("--合计:", {{kAmountColumn, roundFloat(total)}}));

    const json &members = arrayMember(detail, "vip");
    // The member block appears only when "vip" holds at least one card; each card takes three
    // lines.
    if (!members.empty()) {
        lines.push_back(centredLine("---------------会员支付---------------"));
        for (const json &card : members) {
            lines.push_back(columnsLine(reader.text(card, "TypeName") + " " + reader.text(card, "CardNo"),
                                        {{kMemberColumn, "  持卡人：" + reader.text(card, "GuestName")}}));
            lines.push_back(columnsLine("本金支付：" + reader.text(card, "BenJin"),
                                        {{kMemberColumn, "卡赠支付：" + reader.text(card, "KaZeng")}}));
            lines.push_back(fieldLine("  卡余额：" + reader.text(card, "Balance") + "(" + "本金：" +
                                      reader.text(card, "RechargeBalance") + ";" + "卡赠：" +
                                      reader.text(card, "FreeBalance") + ")"));
        }
    }
    lines.push_back(fieldLine("打印时间:" + reader.printTime(detail)));
    return finish(std::move(result), 1, frameFor("挂帐回收单", id, printSet), lines, reader);
}

// One copy of the refunded items, gifts naming their giver; no already-printed check.
tl::expected<DanJuResult, std::string> concatTuiDan(std::string_view, const PrintJobId &id, const json &detail,
                                                    const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatTuiDan", printSet);
    BillReader reader(context.clock);
    ReceiptLines lines;
    lines.push_back(fieldLine("主单号：" + reader.text(detail, "MT_No")));
    lines.push_back(fieldLine("房台：" + reader.text(detail, "RoomName")));
    lines.push_back(fieldLine("订房人：" + reader.text(detail, "DingFangRen")));
    appendItemTable(lines, detail, context.printer, GiftLine::Shown);
    appendSignature(lines, detail, reader);
    return finish(std::move(result), 1, frameFor("收银退单", id, printSet), lines, reader);
}

tl::expected<DanJuResult, std::string> concatZengSongDan(std::string_view, const PrintJobId &id, const json &detail,
                                                         const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatZengSongDan", printSet);
    // The copy setting is checked before anything is read, so a bad setting fails the job even
    // when the detail is fine.
    auto copies = receiptCopies(context.sysset.nShouYinDaYinZengSongDanCiShu, "nShouYinDaYinZengSongDanCiShu");
    if (!copies)
        return tl::unexpected(copies.error());
    BillReader reader(context.clock);
    ReceiptLines lines;
    lines.push_back(fieldLine("主单号：" + reader.text(detail, "MT_No")));
    lines.push_back(fieldLine("房  台：" + reader.text(detail, "RoomName")));
    lines.push_back(fieldLine("订房人：" + reader.text(detail, "DingFangRen")));
    lines.push_back(fieldLine("赠送人：" + reader.text(detail, "F_InputClerk")));
    // Every item here is a gift and the giver is named above.
    appendItemTable(lines, detail, context.printer, GiftLine::Omitted);
    appendSignature(lines, detail, reader);
    return finish(std::move(result), *copies, frameFor("赠送单", id, printSet), lines, reader);
}

// Refuses an already printed job before looking at the copies setting, so a refusal succeeds
// whatever that setting holds.
tl::expected<DanJuResult, std::string> concatShouYinGaiJiShiDan(std::string_view, const PrintJobId &id,
                                                                const json &detail, const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult("concatShouYinGaiJiShiDan", printSet);
    if (refuseAlreadyPrinted(result, "更换计时单已打印,放弃打印", id, detail, context))
        return result;
    auto copies =
        receiptCopies(context.sysset.nLiangFanGengHuanJiShiDanDaYinCiShu, "nLiangFanGengHuanJiShiDanDaYinCiShu");
    if (!copies)
        return tl::unexpected(copies.error());

    // Columns come from the same printer setting as the item table of the other slips.
    const ItemColumns c = itemColumns(context.printer);
    BillReader reader(context.clock);
    ReceiptLines lines;
    lines.push_back(fieldLine("房台号：" + reader.text(detail, "RoomName")));
    lines.push_back(fieldLine("订房人：" + reader.text(detail, "DingFangRen")));
    lines.push_back(fieldLine("营业日期：" + reader.time(detail, "MT_Date", kDate)));
    lines.push_back(fieldLine("  主单号：" + reader.text(detail, "MT_No")));
    lines.push_back(fieldLine("开台时间：" + reader.time(detail, "MT_CheckInDateTime", kFullTime)));
    lines.push_back(fieldLine("结束时间：" + reader.time(detail, "MT_JiShiEndTime", kFullTime)));
    lines.push_back(fieldLine("  更换人：" + reader.text(detail, "GengGaiRen")));
    lines.push_back(fieldLine("更换时间：" + reader.time(detail, "GengGaiShiJian", kFullTime)));
    lines.push_back(fieldLine(solidLine(context.printer)));
    lines.push_back(centredLine("包房消费信息"));
    // The price column carries the duration here, as this table has no price.
    lines.push_back(columnsLine("项目", {{c.price, "时长"}, {c.amount, "金额"}}));
    double total = 0;
    for (const json &charge : arrayMember(detail, "data")) {
        // Each charge takes two lines: its comment alone, then its note, duration and amount
        // beneath it.
        lines.push_back(fieldLine(reader.text(charge, "MTTP_Comment")));
        lines.push_back(subLine({{kTimeNoteColumn, reader.text(charge, "MTTP_Note")},
                                 {c.price, reader.text(charge, "MTTP_ShiChang")},
                                 {c.amount, reader.text(charge, "MTTP_JinE")}}));
        // Only the amounts are summed; with 60 and 45.5 the footer shows 房费合计: followed by
        // roundFloat(105.5).
        total += reader.number(charge, "MTTP_JinE");
    }
    lines.push_back(fieldLine(splitLine(context.printer)));
    lines.push_back(fieldLine("房费合计:" + roundFloat(total)));
    lines.push_back(fieldLine("打印时间：" + reader.printTime(detail)));
    lines.push_back(fieldLine("  收银员：" + reader.text(detail, "F_SettleClerk")));
    return finish(std::move(result), *copies, frameFor("更换计时单", id, printSet), lines, reader);
}

} // namespace ktv
