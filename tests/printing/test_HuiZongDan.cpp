// The summary ticket on the demo venue's order (V08 room, order
// MT20240501008 at 2024-05-01 18:00 venue time), printed for the logical
// printer the job names.
#include "ReceiptGolden.h"

#include "printing/layouts/ConcatDanJu.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using json = nlohmann::ordered_json;

namespace {

// Four items: two plain ones with a Note, a set menu (F_TaoCanFlag 1) and its child (F_TaoCanChild
// 1, priced 0). The totals line prints TotalQuantity and Total as given rather than summing the
// items. The refund test keeps only one item, at quantity -2, and still prints 9 and 636.
json summaryBill()
{
    return json::parse(R"J({"RoomName": "V08豪华包", "MT_No": "MT20240501008", "PrintNo": "0017", "DingFangRen": "王经理",
 "FanFangRen": "李娜", "KeRenShu": "6", "F_TransClerk": "", "TotalQuantity": "9", "Total": "636", "Date": "1714557600",
 "child": [
  {"FoodName": "青岛纯生啤酒", "Quantity": "6", "Unit": "瓶", "Price": "18", "Amount": "108", "Note": "冰镇",
   "F_TaoCanFlag": "0", "F_TaoCanChild": "0", "F_TaoCanName": "", "Input": "张小梅", "F_Flag": "", "F_LuoDanCi": "1"},
  {"FoodName": "果盘(大)", "Quantity": "1", "Unit": "份", "Price": "168", "Amount": "168", "Note": "不要西瓜",
   "F_TaoCanFlag": "0", "F_TaoCanChild": "0", "F_TaoCanName": "", "Input": "张小梅", "F_Flag": "", "F_LuoDanCi": "1"},
  {"FoodName": "欢唱套餐A", "Quantity": "1", "Unit": "套", "Price": "298", "Amount": "298", "Note": "",
   "F_TaoCanFlag": "1", "F_TaoCanChild": "0", "F_TaoCanName": "", "Input": "张小梅", "F_Flag": "", "F_LuoDanCi": "1"},
  {"FoodName": "芝华士12年", "Quantity": "1", "Unit": "瓶", "Price": "0", "Amount": "0", "Note": "",
   "F_TaoCanFlag": "1", "F_TaoCanChild": "1", "F_TaoCanName": "欢唱套餐A", "Input": "张小梅", "F_Flag": "",
   "F_LuoDanCi": "1"}],
 "QR": ""})J");
}

// The job id is passed as a JSON string. PFS_ID picks the print set whose copy count and font size
// apply, and a non-empty Reprint adds (补打) to the title, as the refund test shows.
std::string jobId(const char *printerId = "PFS002", const char *reprint = "")
{
    return json{{"GroupID", "S000017"}, {"PFS_ID", printerId}, {"MT_ID", "MT20240501008"}, {"Hand", ""},
                {"Reprint", reprint}}
        .dump();
}

// Each test gets a fresh fixture, so settings changed in one test never reach another. Within a
// test, settings persist across build calls.
class HuiZongDan : public ::testing::Test {
protected:
    // The ticket's time line comes from the bill's Date field, not from this clock. The goldens
    // print 18:00:00 rather than 18:30:05, and a Date that is not a number fails the build.
    HuiZongDan() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        printer.PrinterMode = "1";
        // The cashier set has five copies and font size 1, which gives the refund test five cut
        // pieces and ZiTiDaXiao "1".
        TPrintSet cashier;
        cashier.PrinterID = "PFS001";
        cashier.PrinterNumber = "5";
        cashier.PrinterFontSize = "1";
        // The kitchen set is the default job's printer, with one copy and font size 0, so
        // SummaryGolden gets one piece and ZiTiDaXiao "0". Tests edit FPrintSets[1] to change it,
        // so it must stay second.
        TPrintSet kitchen;
        kitchen.PrinterID = "PFS002";
        kitchen.PrinterName = "厨房";
        kitchen.PrinterNumber = "1";
        kitchen.PrinterFontSize = "0";
        // Order also matters for the first slot: a job naming a printer not in this list takes the
        // first set's settings, as the PFS009 row shows with five pieces.
        printer.FPrintSets = {cashier, kitchen};
    }

    // Renderability is checked only on success, so failing cases can go on to compare the error
    // text. The result is returned unchanged.
    tl::expected<DanJuResult, std::string> build(const json &detail, const std::string &id = jobId())
    {
        // Bill type "02" selects this summary layout. The sink pointer is where the
        // already-printed record goes.
        auto result = concatDanJu("02", id, detail, DanJuContext{sysset, printer, &sink, clock});
        if (result)
            expectRenderable(result->content);
        return result;
    }

    TSysset sysset;
    LayoutPrinter printer;
    // Shared by every build in a test, so its always() records accumulate across calls.
    RecordingDebugSink sink;
    ManualClock clock;
};

} // namespace

// Item columns 340 and 430 and the info column at 280 are the normal-paper positions. The set
// menu's child prints as its own row, and only items with a non-empty Note get the indented line
// at 60.
TEST_F(HuiZongDan, SummaryGolden)
{
    auto result = build(summaryBill());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    EXPECT_EQ(result->ZiTiDaXiao, "0");
    EXPECT_EQ(renderRecords(result->content), expandDashes(R"(align|1
textSize|3
text|出品汇总单
line|2
lineGap|70
align|0
textSize|0
textSize|2
text|房台:V08豪华包
textSize|0
textNewLine|主单: MT20240501008
location|280
text|人数: 6
textNewLine|订台人：王经理/李娜
textNewLine|落单人: 张小梅
textNewLine|<dashes>
textNewLine|品名
location|340
text|数量
location|430
text|金额
textNewLine|<dashes>
textNewLine|青岛纯生啤酒
location|340
text|6瓶
location|430
text|108
line|1
location|60
text|冰镇
textNewLine|果盘(大)
location|340
text|1份
location|430
text|168
line|1
location|60
text|不要西瓜
textNewLine|欢唱套餐A
location|340
text|1套
location|430
text|298
textNewLine|芝华士12年
location|340
text|1瓶
location|430
text|0
textNewLine|<dashes>
textNewLine|合计:
location|340
text|9
location|430
text|636
textNewLine|<dashes>
textNewLine|时间: 2024-05-01 18:00:00
line|6
cut|
)"));
}

// With three copies, only the second and third pieces start with a numbered copy line, so the copy
// marker appears exactly twice.
TEST_F(HuiZongDan, ThreeCopiesCarryTheCopyLineFromTheSecondOn)
{
    printer.FPrintSets[1].PrinterNumber = "3";
    auto result = build(summaryBill());
    ASSERT_TRUE(result) << result.error();
    const auto pieces = cutPieces(result->content);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].rfind("align|1\ntextSize|3\ntext|出品汇总单\n", 0), 0u) << pieces[0];
    EXPECT_EQ(pieces[1].rfind("textSize|2\nalign|1\ntext|***** 第二联 *****\nline|1\nalign|1\ntextSize|3\n", 0), 0u)
        << pieces[1];
    EXPECT_EQ(pieces[2].rfind("textSize|2\nalign|1\ntext|***** 第三联 *****\nline|1\n", 0), 0u) << pieces[2];
    // Apart from the copy line the copies are the same ticket.
    EXPECT_EQ(pieces[2].substr(pieces[2].find("align|1\ntextSize|3")), pieces[0]);
    EXPECT_EQ(occurrences(renderRecords(result->content), "***** 第"), 2u);
}

// Narrow paper moves the item columns to 270 and 340 and the info column to 260. A negative
// quantity adds a centred [退单] banner and puts the refund clerk beside the order taker. A
// non-empty QR adds a prompt and a size-300 code before the final feed.
TEST_F(HuiZongDan, RefundWithPaymentCodeOnNarrowPaperAndLargerPrint)
{
    printer.PrinterZhiZhangKuanDu = "1";
    json detail = summaryBill();
    // Keep only the beer, so the refund concerns a single item.
    detail["child"] = json::array({detail["child"][0]});
    detail["child"][0]["Quantity"] = "-2";
    detail["child"][0]["TuiDanRen"] = "刘主管";
    detail["QR"] = "https://pay.example/q/MT20240501008";
    auto result = build(detail, jobId("PFS001", "1"));
    ASSERT_TRUE(result) << result.error();
    // The cashier printer's five copies and larger print.
    EXPECT_EQ(result->ZiTiDaXiao, "1");
    const auto pieces = cutPieces(result->content);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], expandDashes(R"(align|1
textSize|3
text|出品汇总单(补打)
line|2
lineGap|70
align|0
textSize|1
textSize|2
align|1
text|[退单]
align|0
textSize|1
textSize|3
textNewLine|房台:V08豪华包
textSize|1
textNewLine|主单: MT20240501008
location|260
text|人数: 6
textNewLine|订台人：王经理/李娜
textNewLine|落单人: 张小梅
location|260
text|退单人：刘主管
textNewLine|<dashes>
textNewLine|品名
location|270
text|数量
location|340
text|金额
textNewLine|<dashes>
textNewLine|青岛纯生啤酒
location|270
text|-2瓶
location|340
text|108
line|1
location|60
text|冰镇
textNewLine|<dashes>
textNewLine|合计:
location|270
text|9
location|340
text|636
textNewLine|<dashes>
textNewLine|时间: 2024-05-01 18:00:00
align|1
textNewLine|扫下方二维码进行支付
align|0
line|1
align|1
qrCode|https://pay.example/q/MT20240501008|300
align|0
line|6
cut|
)"));
}

TEST_F(HuiZongDan, NothingToSumCopiesAndBadNumbers)
{
    struct Row {
        const char *name;
        const char *printerId;
        const char *copies;
        json patch;
        const char *error; // empty: builds
        std::size_t pieces;
    };
    // The empty-items rows show that items are checked before copies are read: even "两", which
    // fails in a later row, builds with zero pieces when there is nothing to print. Copies of 0 or
    // empty still print one copy, and 100 is rejected.
    const Row rows[] = {
        {"no items: nothing printed, still finished", "PFS002", "2", json{{"child", json::array()}}, "", 0},
        {"items missing altogether", "PFS002", "2", json{{"child", nullptr}}, "", 0},
        {"no items and a bad copies setting: still finished", "PFS002", "两", json{{"child", json::array()}}, "", 0},
        {"copies 0 still prints one", "PFS002", "0", json::object(), "", 1},
        {"no copies setting prints one", "PFS002", "", json::object(), "", 1},
        {"printer not on this worker: the first one's setting", "PFS009", "1", json::object(), "", 5},
        {"copies not a number", "PFS002", "两", json::object(), "copies \"两\" is not an integer", 0},
        {"copies beyond reason", "PFS002", "100", json::object(), "too many copies: copies is 100", 0},
        {"print time not a number", "PFS002", "1", json{{"Date", "18:00"}}, "Date \"18:00\" is not a Unix time", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        printer.FPrintSets[1].PrinterNumber = row.copies;
        json detail = summaryBill();
        // merge_patch replaces child with an empty array, or removes it when the patch value is
        // null, as JSON Merge Patch defines.
        detail.merge_patch(row.patch);
        const std::string id = jobId(row.printerId);
        auto result = build(detail, id);
        // A non-empty error means the build must fail, with the message prefixed by the dispatch
        // call, the bill type and the job id.
        if (row.error[0]) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "concatDanJu(billType:02 id:" + id + ")异常:" + row.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        EXPECT_EQ(cutPieces(result->content).size(), row.pieces);
    }

    // Set one copy again before the already-printed check instead of relying on the table's last
    // row.
    printer.FPrintSets[1].PrinterNumber = "1";
    json printed = summaryBill();
    // Flag "1" marks the summary as already printed. The build still succeeds but reports
    // AlreadyPrinted.
    printed["Flag"] = "1";
    auto refused = build(printed);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
    // The sink has seen every build in this test, so exactly one always() record shows that none
    // of the table's builds, printed or failed, wrote one.
    ASSERT_EQ(sink.always().size(), 1u);
    EXPECT_NE(sink.always()[0].find("\"Exception\":\"汇总单已打印,放弃打印\""), std::string::npos);
}
