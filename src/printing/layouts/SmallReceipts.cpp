/*
 * Builds six small receipts from tables: each Field row names a label, a member and a Format, and
 * fieldLines turns the rows into receipt lines in table order. A FieldReceipt adds what else
 * differs per receipt: layout name, refusal message, line gap and closing lines. buildFieldReceipt
 * runs the shared steps in a fixed order: refuse an already printed job, check the copies setting,
 * read every field through one BillReader, fail if any read failed, then append the same lines as
 * each copy. The public builders only choose the title and which setting gives the copies.
 */
#include "printing/layouts/SmallReceipts.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/PrintJob.h"
#include "printing/layouts/ReceiptLayout.h"

#include <span>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// How fieldLines turns one Field into text; the last three push their own line or none, so the
// row's label and suffix are not used.
enum class Format {
    Text,          // the member as it stands
    Money,         // two decimals
    Time,          // Unix seconds, "YYYY-MM-DD HH:MM:SS"
    ChineseMinute, // Unix seconds, "YYYY年MM月DD日 HH:MM"
    PrintTime,     // getPrintTime: now when not given
    YiMing,        // "C_YiMing/C_XingMing"
    RoomAndBill,   // "R_Name/MT_No"
    HuaDanAmount,  // the label carries the venue's word for a flower bill
    MealMarkup,    // the staff meal's surcharge line, see fieldLines
    Dashes,        // the dashed line
};

// A row prints as label, then value, then suffix; YiMing, RoomAndBill and Dashes rows ignore key
// and read fixed members or nothing.
struct Field {
    std::string_view label;
    std::string_view key;
    Format format = Format::Text;
    // Printed only when this member is not empty.
    std::string_view onlyWith = {};
    std::string_view suffix = {};
};

constexpr Field kZhuanFangDan[] = {
    {"  主单号: ", "MT_No"},
    {"  订房人: ", "ReserverClerk"},
    {"  原房台: ", "OldRoomName"},
    {"  现房台: ", "NewRoomName"},
    {"  操作员: ", "OperateClerk"},
    {"转台时间: ", "OperateTime", Format::Time},
    {"", "", Format::Dashes},
    {"打印时间:", "Print_Time", Format::PrintTime},
};

// BillOrderNo appears only when set, and the markup row only when the surcharge is neither empty
// nor "0".
constexpr Field kJiuCanDan[] = {
    {"     项目：", "TypeName"},
    {"   流水号：", "BillOrderNo", Format::Text, "BillOrderNo"},
    {"     组别：", "BM_Name"},
    {"艺名/姓名：", "", Format::YiMing},
    {"     金额：", "Amount", Format::Money},
    {"", "YGJC_JiaJinE", Format::MealMarkup},
    {"     时间：", "YGJC_Time", Format::ChineseMinute},
};

// The flower-bill amount row takes its leading word from the venue's sHuaDanTiHuanMing; the
// duration row adds 小时 after the value.
constexpr Field kTaiPiaoDan[] = {
    {"   流水号：", "TPD_BillOrderNo"},
    {"     组别：", "BM_Name"},
    {"艺名/姓名：", "", Format::YiMing},
    {"房台/主单：", "", Format::RoomAndBill},
    {"   工时费：", "Amount", Format::Money},
    {"金额：", "TPD_HuaDanJinE", Format::HuaDanAmount},
    {" 上岗时间：", "TPD_ST_BeginTime", Format::ChineseMinute},
    {" 下岗时间：", "TPD_EndTime", Format::ChineseMinute},
    {" 计时时长：", "TPD_ShiChang", Format::Text, {}, "小时"},
    {"     金额：", "Amount", Format::Money},
    {"   操作员：", "InputClerk"},
    {"     时间：", "TPD_DateTime", Format::ChineseMinute},
};

constexpr Field kMeiRongDan[] = {
    {"     项目：", "TypeName"},
    {"   流水号：", "MRXY_BillOrderNo"},
    {"     组别：", "BM_Name"},
    {"艺名/姓名：", "", Format::YiMing},
    {"     金额：", "Amount", Format::Money},
    {"     时间：", "MRXY_Time", Format::ChineseMinute},
};

// The original room, transfer time and a dashed line appear only when OldRoomName is set, which is
// also what makes concatDianGeDan title the slip 点歌转台单.
constexpr Field kDianGeDan[] = {
    {"       房台号：", "R_Name"},
    {"     原房台号：", "OldRoomName", Format::Text, "OldRoomName"},
    {"     转台时间：", "TransferTime", Format::Time, "OldRoomName"},
    {"", "", Format::Dashes, "OldRoomName"},
    {"     客人昵称：", "GSDG_KeRen"},
    {"     歌曲名称：", "GSGQ_GeQuMing"},
    {"         金额：", "GSDG_JinE"},
    {"歌手艺名/姓名：", "", Format::YiMing},
    {"   客人祝福语：", "GSDG_BeiZhu"},
    {"     点歌时间：", "GSDG_DateTime", Format::Time},
    {"     打印时间：", "Print_Time", Format::PrintTime},
};

constexpr Field kDaShangDan[] = {
    {"       房台号：", "R_Name"},
    {"     客人昵称：", "DSD_YiMing"},
    {"         金额：", "Amount"},
    {"歌手艺名/姓名：", "", Format::YiMing},
    {"", "", Format::Dashes},
    {"     打赏时间：", "Last_ModifyTime", Format::Time},
    {"     打印时间：", "Print_Time", Format::PrintTime},
};

// What differs between the field receipts besides their fields.
struct FieldReceipt {
    std::string_view layout;
    // The message handed to refuseAlreadyPrinted when the job is refused.
    std::string_view guard;
    std::span<const Field> fields;
    // Frame defaults: only kZhuanFang changes closingLines, to 6, and only kDianGe and kDaShang
    // widen lineGap, to 120.
    int lineGap = 70;
    int closingLines = 7;
};

const FieldReceipt kZhuanFang{"concatZhuanFangDan", "转房台单已打印,放弃打印", kZhuanFangDan, 70, 6};
const FieldReceipt kJiuCan{"concatJiuCanDan", "就餐单已打印,放弃打印", kJiuCanDan};
const FieldReceipt kTaiPiao{"concatTaiPiaoDan", "台票已打印,放弃打印", kTaiPiaoDan};
const FieldReceipt kMeiRong{"concatMeiRongDan", "美容小票已打印,放弃打印", kMeiRongDan};
// Song orders and tips are read across the room: wider line spacing.
const FieldReceipt kDianGe{"concatDianGeDan", "歌手点歌单已打印,放弃打印", kDianGeDan, 120};
const FieldReceipt kDaShang{"concatDaShangDan", "打赏单已打印,放弃打印", kDaShangDan, 120};

// Rows run in table order; a row whose onlyWith member reads empty is dropped before its value is
// read, so that value is never checked.
ReceiptLines fieldLines(std::span<const Field> fields, const json &detail, BillReader &reader,
                        const std::string &bodySize, const TSysset &sysset)
{
    ReceiptLines lines;
    for (const Field &f : fields) {
        if (!f.onlyWith.empty() && reader.text(detail, f.onlyWith).empty())
            continue;
        std::string value;
        switch (f.format) {
        case Format::Text: value = reader.text(detail, f.key); break;
        case Format::Money: value = reader.money(detail, f.key); break;
        case Format::Time: value = reader.time(detail, f.key, kFullTime); break;
        case Format::ChineseMinute: value = reader.time(detail, f.key, kChineseMinute); break;
        case Format::PrintTime: value = reader.printTime(detail, f.key); break;
        case Format::YiMing: value = reader.yiMingXingMing(detail); break;
        case Format::RoomAndBill:
            value = reader.text(detail, "R_Name") + "/" + reader.text(detail, "MT_No");
            break;
        case Format::HuaDanAmount:
            // The label is led by the venue's word: with sHuaDanTiHuanMing "花单" the line reads "
            // 花单金额：" followed by the member's text.
            lines.push_back(fieldLine(" " + sysset.sHuaDanTiHuanMing + std::string(f.label) +
                                      reader.text(detail, f.key)));
            continue;
        case Format::MealMarkup: {
            const std::string markup = reader.text(detail, f.key);
            // Only an empty or exactly "0" surcharge is left out; "15" prints 加价15元.
            if (markup.empty() || markup == "0")
                continue;
            // The surcharge must catch the eye: double size on the regular
            // print; the larger print is bold already and keeps its size,
            // its wider label lining the amount up with the fields.
            if (bodySize == "1")
                lines.push_back(sizedLine("1", "           加价" + markup + "元"));
            else
                lines.push_back(sizedLine("3", "     加价" + markup + "元"));
            continue;
        }
        case Format::Dashes: lines.push_back(fieldLine(receiptDashes())); continue;
        }
        // Plain rows end here; the cases above that continue never reach this line.
        lines.push_back(fieldLine(std::string(f.label) + value + std::string(f.suffix)));
    }
    return lines;
}

// The refusal comes before the copies check, so a refused job succeeds even when its copies
// setting is bad.
tl::expected<DanJuResult, std::string> buildFieldReceipt(const FieldReceipt &kind, const std::string &title,
                                                         long long copiesSetting, std::string_view copiesName,
                                                         const PrintJobId &id, const json &detail,
                                                         const DanJuContext &context)
{
    const TPrintSet *printSet = receiptPrintSet(id, context.printer);
    DanJuResult result = receiptResult(kind.layout, printSet);
    if (refuseAlreadyPrinted(result, kind.guard, id, detail, context))
        return result;

    auto copies = receiptCopies(copiesSetting, copiesName);
    if (!copies)
        return tl::unexpected(copies.error());

    ReceiptFrame frame;
    frame.title = title + reprintMark(id);
    frame.bodySize = receiptBodySize(printSet);
    frame.lineGap = kind.lineGap;
    frame.closingLines = kind.closingLines;

    BillReader reader(context.clock);
    // Built once and reused for every copy; the error check follows the whole table, so every
    // field is read before the job fails.
    const ReceiptLines lines = fieldLines(kind.fields, detail, reader, frame.bodySize, context.sysset);
    if (!reader.ok())
        return tl::unexpected(reader.error());
    appendReceiptCopies(result.content, *copies, frame, lines);
    return result;
}

} // namespace

tl::expected<DanJuResult, std::string> concatZhuanFangDan(std::string_view, const PrintJobId &id,
                                                          const json &detail, const DanJuContext &context)
{
    // Fixed at one copy, with no venue setting.
    return buildFieldReceipt(kZhuanFang, "转房台单", 1, "copies", id, detail, context);
}

tl::expected<DanJuResult, std::string> concatJiuCanDan(std::string_view, const PrintJobId &id, const json &detail,
                                                       const DanJuContext &context)
{
    return buildFieldReceipt(kJiuCan, "就餐小票", context.sysset.nYuanGongCanDaYinCiShu, "nYuanGongCanDaYinCiShu", id,
                             detail, context);
}

tl::expected<DanJuResult, std::string> concatTaiPiaoDan(std::string_view, const PrintJobId &id, const json &detail,
                                                        const DanJuContext &context)
{
    // TPD_EndFlag picks the title: "1" 签到凭证, "2" 余额退还凭证, "3" 余额充公凭证, anything else, missing
    // included, 上岗凭证.
    const std::string endFlag = GetJsonValue(detail, "TPD_EndFlag");
    std::string title = "上岗凭证";
    if (endFlag == "1")
        title = "签到凭证";
    else if (endFlag == "2")
        title = "余额退还凭证";
    else if (endFlag == "3")
        title = "余额充公凭证";
    // A temporary ticket is both marked in the title and printed with its own copies setting: flag
    // "2", temporary and no PL_TradeNo give 余额退还凭证(临时)(线下) in nTaiPiaoDaYinCiShuLinShi copies.
    const bool temporary = GetJsonValue(detail, kTemporaryTicketKey) == "1";
    if (temporary)
        title += "(临时)";
    // Paid at the counter rather than through the online payment.
    if (GetJsonValue(detail, "PL_TradeNo").empty())
        title += "(线下)";
    if (temporary)
        return buildFieldReceipt(kTaiPiao, title, context.sysset.nTaiPiaoDaYinCiShuLinShi, "nTaiPiaoDaYinCiShuLinShi",
                                 id, detail, context);
    return buildFieldReceipt(kTaiPiao, title, context.sysset.nTaiPiaoDaYinCiShu, "nTaiPiaoDaYinCiShu", id, detail,
                             context);
}

// A reprint prints exactly one copy; any other job uses nHuaZhuangMeiFaXiaoPiaoDaYinCiShu.
tl::expected<DanJuResult, std::string> concatMeiRongDan(std::string_view, const PrintJobId &id, const json &detail,
                                                        const DanJuContext &context)
{
    // A reprint replaces one lost slip, not the whole set.
    const long long copies = id.flags().Reprint ? 1 : context.sysset.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu;
    return buildFieldReceipt(kMeiRong, "美容小票", copies, "nHuaZhuangMeiFaXiaoPiaoDaYinCiShu", id, detail, context);
}

tl::expected<DanJuResult, std::string> concatDianGeDan(std::string_view, const PrintJobId &id, const json &detail,
                                                       const DanJuContext &context)
{
    // With OldRoomName set and GSDG_YiChangFlag "2" the title becomes 点歌转台单-退款; always one copy.
    std::string title = GetJsonValue(detail, "OldRoomName").empty() ? "歌手点歌单" : "点歌转台单";
    if (GetJsonValue(detail, "GSDG_YiChangFlag") == "2")
        title += "-退款";
    return buildFieldReceipt(kDianGe, title, 1, "copies", id, detail, context);
}

tl::expected<DanJuResult, std::string> concatDaShangDan(std::string_view, const PrintJobId &id, const json &detail,
                                                        const DanJuContext &context)
{
    const std::string type = GetJsonValue(detail, "DSD_Type");
    // DSD_Type "1" gives 歌手打赏单, "0" gives 员工打赏单, any other value 打赏单; always one copy.
    const char *title = type == "1" ? "歌手打赏单" : type == "0" ? "员工打赏单" : "打赏单";
    return buildFieldReceipt(kDaShang, title, 1, "copies", id, detail, context);
}

} // namespace ktv
