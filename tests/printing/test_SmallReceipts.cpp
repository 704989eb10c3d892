// The field receipts (room transfer, staff meal, table ticket, beauty
// ticket, singer song order, tip) through the bill-type dispatch. The bills
// are the demo venue's (V08 room, order MT20240501008, times at 2024-05-01
// 18:00 venue time); the clock stands at 18:30:05 for the print times the
// cloud leaves out.
#include "ReceiptGolden.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/ConcatDanJu.h"
#include "printing/layouts/ReceiptLayout.h"
#include "printing/layouts/SmallReceipts.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using json = nlohmann::ordered_json;

namespace {

// Returns a copy of the demo bill for a type from one static table, parsed once. json::at throws
// for a type that is not in the table. Times of 1714557600 print as 18:00 venue time.
json bill(const std::string &type)
{
    static const json bills = json::parse(R"({
"03": {"MT_No": "MT20240501008", "ReserverClerk": "王经理", "OldRoomName": "V08豪华包", "NewRoomName": "V12至尊包",
       "OperateClerk": "赵收银", "OperateTime": "1714557600"},
"04": {"TypeName": "员工晚餐", "BillOrderNo": "YG0501003", "BM_Name": "营销一部", "C_YiMing": "小雪", "C_XingMing": "刘雪",
       "Amount": "15", "YGJC_JiaJinE": "5", "YGJC_Time": "1714557600"},
"13": {"TPD_BillOrderNo": "TP0501011", "BM_Name": "营销一部", "C_YiMing": "小雪", "C_XingMing": "刘雪", "R_Name": "V08豪华包",
       "MT_No": "MT20240501008", "Amount": "300", "TPD_HuaDanJinE": "198", "TPD_ST_BeginTime": "1714546800",
       "TPD_EndTime": "1714557600", "TPD_ShiChang": "3", "InputClerk": "赵收银", "TPD_DateTime": "1714557600",
       "TPD_EndFlag": "0", "PL_TradeNo": "WX20240501"},
"14": {"TypeName": "新娘妆", "MRXY_BillOrderNo": "MR0501002", "BM_Name": "化妆部", "C_YiMing": "小雅", "C_XingMing": "周雅",
       "Amount": "180", "MRXY_Time": "1714557600"},
"19": {"R_Name": "V08豪华包", "OldRoomName": "", "TransferTime": "", "GSDG_KeRen": "王先生", "GSGQ_GeQuMing": "月亮代表我的心",
       "GSDG_JinE": "88", "C_YiMing": "阿杰", "C_XingMing": "李杰", "GSDG_BeiZhu": "祝王总生日快乐！",
       "GSDG_DateTime": "1714557600", "GSDG_YiChangFlag": "0", "Print_Time": "1714559400"},
"21": {"R_Name": "V08豪华包", "DSD_YiMing": "王先生", "Amount": "200", "C_YiMing": "阿杰", "C_XingMing": "李杰",
       "DSD_Type": "1", "Last_ModifyTime": "1714557600"}
})");
    return bills.at(type);
}

// Job id JSON in key order ID, Hand, Reprint, dumped compactly. Empty strings mean the flag is
// off.
std::string jobId(const char *reprint = "", const char *hand = "")
{
    return json{{"ID", "J1"}, {"Hand", hand}, {"Reprint", reprint}}.dump();
}

// merge_patch follows JSON Merge Patch: a member set to null is removed from the bill, as the
// PL_TradeNo row in TitlesFollowTheBill relies on.
json patched(const std::string &type, const json &patch)
{
    json detail = bill(type);
    detail.merge_patch(patch);
    return detail;
}

// Fixture with the clock fixed at 2024-05-01 18:30:05, one cashier print set at font size "0", and
// one copy for each receipt type except the second table-ticket count, which is two.
class SmallReceipts : public ::testing::Test {
protected:
    SmallReceipts() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        printer.PrinterMode = "1";
        TPrintSet cashier;
        cashier.PrinterID = "PFS001";
        cashier.PrinterFontSize = "0";
        printer.FPrintSets = {cashier};
        sysset.sHuaDanTiHuanMing = "花单";
        sysset.nYuanGongCanDaYinCiShu = 1;
        sysset.nTaiPiaoDaYinCiShu = 1;
        // CopiesFollowTheirSettings shows this count applies to temporary table tickets and
        // nTaiPiaoDaYinCiShu to ordinary ones.
        sysset.nTaiPiaoDaYinCiShuLinShi = 2;
        sysset.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu = 1;
    }

    // Builds through the bill-type dispatch with this fixture's settings, sink and clock. Content
    // is checked for renderability only on success.
    tl::expected<DanJuResult, std::string> build(const std::string &type, const json &detail,
                                                  const std::string &id = jobId())
    {
        auto result = concatDanJu(type, id, detail, DanJuContext{sysset, printer, &sink, clock});
        if (result)
            expectRenderable(result->content);
        return result;
    }

    // Expects a printed result. On failure it returns an empty string, so the golden comparison
    // also fails visibly.
    std::string golden(const std::string &type, const json &detail, const std::string &id = jobId())
    {
        auto result = build(type, detail, id);
        EXPECT_TRUE(result) << result.error();
        if (!result)
            return {};
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        return renderRecords(result->content);
    }

    TSysset sysset;
    LayoutPrinter printer;
    RecordingDebugSink sink;
    ManualClock clock;
};

// Opening records of the title block: centered, text size 3.
const char *kHead = "align|1\ntextSize|3\n";

} // namespace

TEST_F(SmallReceipts, RoomTransferGolden)
{
    // Bill 03 carries no Print_Time, so the print time is the clock's 18:30:05. OperateTime
    // 1714557600 prints as 18:00:00.
    EXPECT_EQ(golden("03", bill("03")), expandDashes(R"(align|1
textSize|3
text|转房台单
line|2
lineGap|70
align|0
textSize|0
text|  主单号: MT20240501008
textNewLine|  订房人: 王经理
textNewLine|  原房台: V08豪华包
textNewLine|  现房台: V12至尊包
textNewLine|  操作员: 赵收银
textNewLine|转台时间: 2024-05-01 18:00:00
textNewLine|<dashes>
textNewLine|打印时间:2024-05-01 18:30:05
line|6
cut|
)"));
}

TEST_F(SmallReceipts, StaffMealGoldenAndItsSurchargeLine)
{
    // The title "就餐小票" is followed by the record gap and a left alignment that every staff meal
    // shares.
    const std::string top = std::string(kHead) + "text|就餐小票\nline|2\nlineGap|70\nalign|0\n";
    // At font 0 the surcharge of 5 is printed as its own size-3 line "加价5元", and the amount gets
    // two decimals, "15.00".
    EXPECT_EQ(golden("04", bill("04")), top + R"(textSize|0
text|     项目：员工晚餐
textNewLine|   流水号：YG0501003
textNewLine|     组别：营销一部
textNewLine|艺名/姓名：小雪/刘雪
textNewLine|     金额：15.00
textSize|3
textNewLine|     加价5元
textSize|0
textNewLine|     时间：2024年05月01日 18:00
line|7
cut|
)");

    struct Row {
        const char *name;
        const char *fontSize;
        json patch;
        const char *expectedBody; // between the title block and "line|7"
    };
    // At font 1 the surcharge stays at size 1 and is indented wider. A zero surcharge and an empty
    // serial drop their lines. 12.345 rounds to 12.35. Empty amount and time print as bare labels.
    const Row rows[] = {
        {"larger print: size 1 and the wider label", "1", json::object(),
         "textSize|1\ntext|     项目：员工晚餐\ntextNewLine|   流水号：YG0501003\ntextNewLine|     组别：营销一部\n"
         "textNewLine|艺名/姓名：小雪/刘雪\ntextNewLine|     金额：15.00\ntextSize|1\ntextNewLine|           加价5元\n"
         "textNewLine|     时间：2024年05月01日 18:00\n"},
        {"no surcharge, no serial, amount with cents", "0",
         json{{"YGJC_JiaJinE", "0"}, {"BillOrderNo", ""}, {"Amount", "12.345"}},
         "textSize|0\ntext|     项目：员工晚餐\ntextNewLine|     组别：营销一部\ntextNewLine|艺名/姓名：小雪/刘雪\n"
         "textNewLine|     金额：12.35\ntextNewLine|     时间：2024年05月01日 18:00\n"},
        {"an empty amount and time print empty", "0", json{{"YGJC_JiaJinE", ""}, {"Amount", ""}, {"YGJC_Time", ""}},
         "textSize|0\ntext|     项目：员工晚餐\ntextNewLine|   流水号：YG0501003\ntextNewLine|     组别：营销一部\n"
         "textNewLine|艺名/姓名：小雪/刘雪\ntextNewLine|     金额：\ntextNewLine|     时间：\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The font size is read from the cashier print set and reported back as ZiTiDaXiao.
        printer.FPrintSets[0].PrinterFontSize = row.fontSize;
        auto result = build("04", patched("04", row.patch));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->ZiTiDaXiao, row.fontSize);
        EXPECT_EQ(renderRecords(result->content), top + row.expectedBody + "line|7\ncut|\n");
    }
}

TEST_F(SmallReceipts, TableTicketGolden)
{
    // TPD_ShiChang "3" prints as "3小时". The 300 amount is shown as 300.00 for both the fee and the
    // total, while the flower amount 198 is printed as given.
    EXPECT_EQ(golden("13", bill("13")), std::string(kHead) + R"(text|上岗凭证
line|2
lineGap|70
align|0
textSize|0
text|   流水号：TP0501011
textNewLine|     组别：营销一部
textNewLine|艺名/姓名：小雪/刘雪
textNewLine|房台/主单：V08豪华包/MT20240501008
textNewLine|   工时费：300.00
textNewLine| 花单金额：198
textNewLine| 上岗时间：2024年05月01日 15:00
textNewLine| 下岗时间：2024年05月01日 18:00
textNewLine| 计时时长：3小时
textNewLine|     金额：300.00
textNewLine|   操作员：赵收银
textNewLine|     时间：2024年05月01日 18:00
line|7
cut|
)");

    // Still on duty: the cloud sends "0", which must not print as 1970.
    const std::string onDuty = golden("13", patched("13", {{"TPD_EndTime", "0"}}));
    // The end-time label must still appear, only empty.
    EXPECT_NE(onDuty.find("textNewLine| 下岗时间：\n"), std::string::npos) << onDuty;
    EXPECT_EQ(onDuty.find("1970"), std::string::npos) << onDuty;
}

TEST_F(SmallReceipts, SongOrderAndTipGoldens)
{
    // A refunded song moved with its room.
    const json moved = patched("19", {{"OldRoomName", "V03"}, {"TransferTime", "1714556400"}, {"GSDG_YiChangFlag", "2"}});
    EXPECT_EQ(golden("19", moved), expandDashes(std::string(kHead) + R"(text|点歌转台单-退款
line|2
lineGap|120
align|0
textSize|0
text|       房台号：V08豪华包
textNewLine|     原房台号：V03
textNewLine|     转台时间：2024-05-01 17:40:00
textNewLine|<dashes>
textNewLine|     客人昵称：王先生
textNewLine|     歌曲名称：月亮代表我的心
textNewLine|         金额：88
textNewLine|歌手艺名/姓名：阿杰/李杰
textNewLine|   客人祝福语：祝王总生日快乐！
textNewLine|     点歌时间：2024-05-01 18:00:00
textNewLine|     打印时间：2024-05-01 18:30:00
line|7
cut|
)"));

    // Bill 21 has no Print_Time, so the clock's 18:30:05 appears, unlike bill 19's own 1714559400
    // (18:30:00). DSD_Type "1" titles it "歌手打赏单".
    EXPECT_EQ(golden("21", bill("21")), expandDashes(std::string(kHead) + R"(text|歌手打赏单
line|2
lineGap|120
align|0
textSize|0
text|       房台号：V08豪华包
textNewLine|     客人昵称：王先生
textNewLine|         金额：200
textNewLine|歌手艺名/姓名：阿杰/李杰
textNewLine|<dashes>
textNewLine|     打赏时间：2024-05-01 18:00:00
textNewLine|     打印时间：2024-05-01 18:30:05
line|7
cut|
)"));
}

TEST_F(SmallReceipts, TitlesFollowTheBill)
{
    struct Row {
        const char *name;
        const char *type;
        json patch;
        const char *reprint;
        const char *title;
    };
    // End flags 1, 2 and 3 give sign-in, balance refund and forfeit titles, and any other flag
    // reads as on duty. A missing or empty PL_TradeNo adds "(线下)", the temporary key adds "(临时)",
    // and a reprint appends "(补打)" last.
    const Row rows[] = {
        {"table ticket paid online", "13", json::object(), "", "上岗凭证"},
        {"sign-in paid at the counter", "13", json{{"TPD_EndFlag", "1"}, {"PL_TradeNo", ""}}, "", "签到凭证(线下)"},
        {"temporary balance refund", "13", json{{"TPD_EndFlag", "2"}, {kTemporaryTicketKey, "1"}}, "",
         "余额退还凭证(临时)"},
        {"forfeit, temporary, offline, reprint", "13",
         json{{"TPD_EndFlag", "3"}, {kTemporaryTicketKey, "1"}, {"PL_TradeNo", nullptr}}, "1",
         "余额充公凭证(临时)(线下)(补打)"},
        {"unknown end flag reads as on duty", "13", json{{"TPD_EndFlag", "9"}}, "", "上岗凭证"},
        {"song order", "19", json::object(), "", "歌手点歌单"},
        {"refunded song order", "19", json{{"GSDG_YiChangFlag", "2"}}, "", "歌手点歌单-退款"},
        {"other anomaly is no refund", "19", json{{"GSDG_YiChangFlag", "1"}}, "", "歌手点歌单"},
        {"staff tip", "21", json{{"DSD_Type", "0"}}, "", "员工打赏单"},
        {"tip of no known kind", "21", json{{"DSD_Type", ""}}, "1", "打赏单(补打)"},
        {"room transfer reprint", "03", json::object(), "1", "转房台单(补打)"},
        {"beauty ticket", "14", json::object(), "", "美容小票"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto result = build(row.type, patched(row.type, row.patch), jobId(row.reprint));
        ASSERT_TRUE(result) << result.error();
        // The title follows the size-3 record (after the copy line, if any).
        const std::string out = renderRecords(result->content);
        // Copy lines use text size 2, so the first size-3 text record is the title even when
        // copies are printed.
        const std::string marker = "textSize|3\ntext|";
        const auto at = out.find(marker);
        ASSERT_NE(at, std::string::npos) << out;
        const auto from = at + marker.size();
        EXPECT_EQ(out.substr(from, out.find('\n', from) - from), row.title);
    }
}

TEST_F(SmallReceipts, CopiesFollowTheirSettings)
{
    struct Row {
        const char *name;
        const char *type;
        // Member pointer into TSysset, so each row can change one setting.
        std::int32_t TSysset::*setting; // null: the type prints one copy
        std::int32_t value;
        json patch;
        const char *reprint;
        std::size_t copies;
    };
    // Zero or negative copies print nothing but still count as Print. A beauty reprint is cut to
    // one copy, while a meal reprint keeps its setting. Each table-ticket row changes the count
    // its ticket does not use, which shows that count is ignored.
    const Row rows[] = {
        {"no copies: nothing, still finished", "04", &TSysset::nYuanGongCanDaYinCiShu, 0, json::object(), "", 0},
        {"negative counts as none", "14", &TSysset::nHuaZhuangMeiFaXiaoPiaoDaYinCiShu, -2, json::object(), "", 0},
        {"three beauty tickets", "14", &TSysset::nHuaZhuangMeiFaXiaoPiaoDaYinCiShu, 3, json::object(), "", 3},
        {"a beauty reprint is one copy", "14", &TSysset::nHuaZhuangMeiFaXiaoPiaoDaYinCiShu, 3, json::object(), "1",
         1},
        {"a meal reprint keeps the setting", "04", &TSysset::nYuanGongCanDaYinCiShu, 2, json::object(), "1", 2},
        {"temporary table ticket", "13", &TSysset::nTaiPiaoDaYinCiShu, 1, json{{kTemporaryTicketKey, "1"}}, "", 2},
        {"ordinary table ticket", "13", &TSysset::nTaiPiaoDaYinCiShuLinShi, 5, json::object(), "", 1},
        {"song orders print once", "19", nullptr, 0, json::object(), "", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // All counts are reset before each row, because a row changes only its own setting.
        sysset.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu = 1;
        sysset.nYuanGongCanDaYinCiShu = 1;
        sysset.nTaiPiaoDaYinCiShu = 1;
        sysset.nTaiPiaoDaYinCiShuLinShi = 2;
        if (row.setting)
            sysset.*row.setting = row.value;
        auto result = build(row.type, patched(row.type, row.patch), jobId(row.reprint));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        // Pieces are the content split at each cut, one per copy.
        const auto pieces = cutPieces(result->content);
        ASSERT_EQ(pieces.size(), row.copies);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            // Several copies each start with their copy line; one copy has none.
            const bool copyLine = pieces[k].rfind("textSize|2\nalign|1\ntext|***** 第", 0) == 0;
            EXPECT_EQ(copyLine, row.copies > 1) << pieces[k];
        }
        if (row.copies == 3) {
            EXPECT_EQ(pieces[2].substr(0, pieces[2].find("line|1\n")),
                      "textSize|2\nalign|1\ntext|***** 第三联 *****\n");
        }
    }
    // The error reports the count, 100 here, so kMaxReceiptCopies is one less.
    sysset.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu = kMaxReceiptCopies + 1;
    auto tooMany = build("14", bill("14"));
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().find("too many copies: nHuaZhuangMeiFaXiaoPiaoDaYinCiShu is 100"), std::string::npos) << tooMany.error();
}

TEST_F(SmallReceipts, BadTimesAndAmountsFailNamingTheMember)
{
    struct Row {
        const char *type;
        const char *key;
        const char *value;
        const char *reason;
    };
    // Times must be whole Unix seconds, so "1714557600.5" fails. "nan" and "180元" are not numbers.
    // The reason must be the entire message after the dispatch prefix.
    const Row rows[] = {
        {"03", "OperateTime", "2024-05-01 18:00", "OperateTime \"2024-05-01 18:00\" is not a Unix time"},
        {"03", "Print_Time", "今天", "Print_Time \"今天\" is not a Unix time"},
        {"04", "Amount", "十五", "Amount \"十五\" is not a number"},
        {"04", "YGJC_Time", "1714557600.5", "YGJC_Time \"1714557600.5\" is not a Unix time"},
        {"13", "TPD_EndTime", "x", "TPD_EndTime \"x\" is not a Unix time"},
        {"13", "Amount", "nan", "Amount \"nan\" is not a number"},
        {"14", "Amount", "180元", "Amount \"180元\" is not a number"},
        {"19", "GSDG_DateTime", "now", "GSDG_DateTime \"now\" is not a Unix time"},
        {"21", "Last_ModifyTime", "-", "Last_ModifyTime \"-\" is not a Unix time"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.key);
        const std::string id = jobId();
        auto result = build(row.type, patched(row.type, {{row.key, row.value}}), id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "concatDanJu(billType:" + std::string(row.type) + " id:" + id + ")异常:" + row.reason);
    }
}

TEST_F(SmallReceipts, AlreadyPrintedBillsAreRefusedWithTheirGuardText)
{
    struct Row {
        const char *type;
        const char *guard;
    };
    const Row rows[] = {
        {"03", "转房台单已打印,放弃打印"}, {"04", "就餐单已打印,放弃打印"},     {"13", "台票已打印,放弃打印"},
        {"14", "美容小票已打印,放弃打印"}, {"19", "歌手点歌单已打印,放弃打印"}, {"21", "打赏单已打印,放弃打印"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        const std::size_t before = sink.always().size();
        // Flag "1" marks the bill as already printed by the cloud.
        const json detail = patched(row.type, {{"Flag", "1"}});
        auto refused = build(row.type, detail);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
        // A refusal prints nothing and writes one record: '4' followed by JSON holding the type's
        // guard text and the bill.
        EXPECT_TRUE(refused->content.empty());
        ASSERT_EQ(sink.always().size(), before + 1);
        const std::string kept = sink.always()[before];
        EXPECT_EQ(kept[0], '4');
        const json record = json::parse(kept.substr(1));
        EXPECT_EQ(record["Exception"], row.guard);
        EXPECT_EQ(record["RESULT"], detail);

        // Asked for again by hand, or as a reprint: printed.
        for (const std::string &id : {jobId("", "1"), jobId("1", "")}) {
            auto again = build(row.type, detail, id);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(again->outcome, DanJuOutcome::Print);
            EXPECT_FALSE(again->content.empty());
        }
        EXPECT_EQ(sink.always().size(), before + 1);
    }
}
