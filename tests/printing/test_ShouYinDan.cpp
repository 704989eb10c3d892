// The cashier's slips with a table: credit recovery, refund, gift and change
// of timing receipts, on the demo venue's bills (times at 2024-05-01 venue
// time, the clock at 18:30:05).
#include "ReceiptGolden.h"

#include "printing/layouts/ConcatDanJu.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using json = nlohmann::ordered_json;

namespace {

// Parsed once and shared by all tests. The timestamps show in venue time, e.g. 1714557600 as
// 2024-05-01 18:00:00 and 1714546800 as 15:00:00; the 10800 seconds between them match the 180分钟
// entry. `at` throws for a type with no bill.
json bill(const std::string &type)
{
    static const json bills = json::parse(R"({
"15": {"ClerkName": "王经理", "F_GuaZhangHuiShouDate": "1714557600",
       "master": [{"MT_Date": "1714460400", "R_Name": "V03", "MT_No": "MT20240430003", "payway": {"PW_Name": "现金"},
                   "Amount": "520", "DingFangRen": "孙先生"}], "vip": []},
"16": {"MT_No": "MT20240501008", "RoomName": "V08豪华包", "DingFangRen": "王经理", "CaoZuoRen": "赵收银",
       "child": [{"FoodName": "青岛纯生啤酒", "ShuLiang": "-2", "JinE": "-36", "F_HuaDanClerk": "", "F_Flag": "",
                  "F_FreeType": "", "F_InputClerk": "张小梅", "KouWei": "冰镇", "Note": "客人不要了"}]},
"23": {"MT_No": "MT20240501008", "RoomName": "V08豪华包", "DingFangRen": "王经理", "CaoZuoRen": "赵收银",
       "child": [{"FoodName": "小吃拼盘", "ShuLiang": "1", "JinE": "0", "F_HuaDanClerk": "", "F_Flag": "F",
                  "F_FreeType": "1", "F_InputClerk": "陈经理", "KouWei": "", "Note": "生日赠送"}],
       "F_InputClerk": "陈经理"},
"20": {"RoomName": "V08豪华包", "DingFangRen": "王经理", "MT_Date": "1714557600", "MT_No": "MT20240501008",
       "MT_CheckInDateTime": "1714546800", "MT_JiShiEndTime": "1714557600", "GengGaiRen": "赵收银",
       "GengGaiShiJian": "1714557600",
       "data": [{"MTTP_Comment": "欢唱时段", "MTTP_Note": "包时", "MTTP_ShiChang": "180分钟", "MTTP_JinE": "360"}],
       "F_SettleClerk": "赵收银"}
})");
    return bills.at(type);
}

// The default job id carries Hand "1" and an empty Reprint. CopiesAndGuards passes a bare MT_ID
// instead.
std::string jobId(const char *reprint = "")
{
    return json{{"MT_ID", "MT20240501008"}, {"Hand", "1"}, {"Reprint", reprint}}.dump();
}

// The opening every golden shares: the centred large title, two feed lines, a 70 line gap, then
// left alignment at normal size.
std::string titleBlock(const std::string &title)
{
    return "align|1\ntextSize|3\ntext|" + title + "\nline|2\nlineGap|70\nalign|0\ntextSize|0\n";
}

class ShouYinDan : public ::testing::Test {
protected:
    // The clock is fixed at 18:30:05, which appears as the print time in every golden.
    ShouYinDan() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        printer.PrinterMode = "1";
        // The split line is 42 dashes and the solid line is 21 heavy bars.
        // TimingChangeGoldenWithItsTotal rebuilds the same bar to compare against.
        printer.PrinterSplitLine = std::string(42, '-');
        for (int i = 0; i < 21; ++i)
            printer.PrinterSolidLine += "━";
        sysset.nShouYinDaYinZengSongDanCiShu = 1;
        sysset.nLiangFanGengHuanJiShiDanDaYinCiShu = 1;
    }

    tl::expected<DanJuResult, std::string> build(const std::string &type, const json &detail,
                                                  const std::string &id = jobId())
    {
        auto result = concatDanJu(type, id, detail, DanJuContext{sysset, printer, &sink, clock});
        // Content is checked only on success. A failed build hands its error back untouched for
        // the test to inspect.
        if (result)
            expectRenderable(result->content);
        return result;
    }

    std::string golden(const std::string &type, const json &detail)
    {
        auto result = build(type, detail);
        EXPECT_TRUE(result) << result.error();
        // An empty string on failure makes the golden comparison fail after the build's error has
        // been reported.
        return result ? renderRecords(result->content) : std::string();
    }

    TSysset sysset;
    LayoutPrinter printer;
    RecordingDebugSink sink;
    ManualClock clock;
};

} // namespace

TEST_F(ShouYinDan, RefundReceiptGolden)
{
    // On the refund slip the flavour and the note share one remark line, joined by a slash:
    // 冰镇/客人不要了.
    EXPECT_EQ(golden("16", bill("16")), expandDashes(titleBlock("收银退单") + R"(text|主单号：MT20240501008
textNewLine|房台：V08豪华包
textNewLine|订房人：王经理
textNewLine|<dashes>
textNewLine|项目名称
location|302
text|数量
location|440
text|金额
textNewLine|青岛纯生啤酒
location|302
text|-2
location|440
text|-36
line|1
location|60
text|冰镇/客人不要了
textNewLine|<dashes>
textNewLine|打印时间：2024-05-01 18:30:05
textNewLine|  操作员：赵收银
textNewLine|    签字：
line|7
cut|
)"));
}

TEST_F(ShouYinDan, GiftReceiptGoldenOnTheLargeBill)
{
    // The bound printer of the large bill size: its wider separator and the
    // master bill's wider columns, names kept to 13 characters.
    printer.PrinterBillSize = "1";
    // The large size moves the item columns from 302/440 to 382/560. It also cuts the 16-character
    // name to its first 13, 法国波尔多干红葡萄酒珍藏级.
    printer.PrinterSplitLine = std::string(46, '-');
    json detail = bill("23");
    detail["child"][0]["FoodName"] = "法国波尔多干红葡萄酒珍藏级礼盒装";
    const std::string dashes(46, '-');
    EXPECT_EQ(golden("23", detail), titleBlock("赠送单") + R"(text|主单号：MT20240501008
textNewLine|房  台：V08豪华包
textNewLine|订房人：王经理
textNewLine|赠送人：陈经理
textNewLine|)" + dashes + R"(
textNewLine|项目名称
location|382
text|数量
location|560
text|金额
textNewLine|法国波尔多干红葡萄酒珍藏级
location|382
text|1
location|560
text|0
line|1
location|60
text|生日赠送
textNewLine|)" + dashes + R"(
textNewLine|打印时间：2024-05-01 18:30:05
textNewLine|  操作员：赵收银
textNewLine|    签字：
line|7
cut|
)");
}

// A remark line follows the same item on both the refund slip ("16") and the gift slip ("23"). The
// rows show the rules. A flower seller wins on both slips. A gift mark (F flag or free type)
// becomes 陈经理赠 on the refund slip only. The flavour and note join with a slash where both exist.
TEST_F(ShouYinDan, ItemRemarks)
{
    struct Row {
        const char *name;
        json patch;
        const char *refund; // the line under the item on a refund receipt; "" none
        const char *gift;   // on a gift receipt
    };
    const Row rows[] = {
        {"flower item names its seller", json{{"F_HuaDanClerk", "小李"}, {"F_Flag", "F"}}, "推销人:小李", "推销人:小李"},
        {"gift by flag", json{{"F_Flag", "F"}, {"KouWei", "冰镇"}}, "陈经理赠", "冰镇/生日赠送"},
        {"gift by free type", json{{"F_FreeType", "2"}, {"Note", ""}}, "陈经理赠", ""},
        {"flavour only", json{{"KouWei", "少冰"}, {"Note", ""}}, "少冰", "少冰"},
        {"note only", json::object(), "生日赠送", "生日赠送"},
        {"nothing to say", json{{"Note", ""}}, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        json item = {{"FoodName", "小吃拼盘"}, {"ShuLiang", "1"}, {"JinE", "0"}, {"F_HuaDanClerk", ""},
                     {"F_Flag", ""},         {"F_FreeType", ""}, {"F_InputClerk", "陈经理"}, {"KouWei", ""},
                     {"Note", "生日赠送"}};
        // merge_patch overwrites only the listed fields of the base item, whose note is 生日赠送.
        item.merge_patch(row.patch);
        for (const char *type : {"16", "23"}) {
            json detail = bill(type);
            detail["child"] = json::array({item});
            const std::string out = golden(type, detail);
            const std::string expected = type == std::string("16") ? row.refund : row.gift;
            const std::string itemLine = "text|0\n";
            // The item's amount is "0", so the first "text|0\n" ends the item row. What comes
            // before the next textNewLine is its remark block, if any.
            const auto after = out.find(itemLine) + itemLine.size();
            const std::string next = out.substr(after, out.find("textNewLine|", after) - after);
            // An empty expectation means no remark block at all, not an empty text record.
            EXPECT_EQ(next, expected[0] ? "line|1\nlocation|60\ntext|" + expected + "\n" : "") << type;
        }
    }
}

TEST_F(ShouYinDan, TimingChangeGoldenWithItsTotal)
{
    json detail = bill("20");
    // A second entry with an empty note still prints its empty text under the item. The room fee
    // total becomes 360 + 120.5 = 480.5.
    detail["data"].push_back({{"MTTP_Comment", "续时"}, {"MTTP_Note", ""}, {"MTTP_ShiChang", "30分钟"},
                              {"MTTP_JinE", "120.5"}});
    std::string solid;
    for (int i = 0; i < 21; ++i)
        solid += "━";
    EXPECT_EQ(golden("20", detail), expandDashes(titleBlock("更换计时单") + R"(text|房台号：V08豪华包
textNewLine|订房人：王经理
textNewLine|营业日期：2024-05-01
textNewLine|  主单号：MT20240501008
textNewLine|开台时间：2024-05-01 15:00:00
textNewLine|结束时间：2024-05-01 18:00:00
textNewLine|  更换人：赵收银
textNewLine|更换时间：2024-05-01 18:00:00
textNewLine|)" + solid + R"(
align|1
textNewLine|包房消费信息
align|0
textNewLine|项目
location|362
text|时长
location|440
text|金额
textNewLine|欢唱时段
line|1
location|50
text|包时
location|362
text|180分钟
location|440
text|360
textNewLine|续时
line|1
location|50
text|
location|362
text|30分钟
location|440
text|120.5
textNewLine|<dashes>
textNewLine|房费合计:480.5
textNewLine|打印时间：2024-05-01 18:30:05
textNewLine|  收银员：赵收银
line|7
cut|
)"));

    // A non-numeric amount fails the build, and the error names the field and its value.
    detail["data"][1]["MTTP_JinE"] = "一百";
    auto bad = build("20", detail);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("MTTP_JinE \"一百\" is not a number"), std::string::npos) << bad.error();
}

TEST_F(ShouYinDan, CreditRecoveryGoldenWithMemberPayments)
{
    json detail = bill("15");
    // This bill has an empty booker, which still prints its 订房人: label. The master total is 520 +
    // 79.5 = 599.5.
    detail["master"].push_back({{"MT_Date", "1714374000"}, {"R_Name", "V12"}, {"MT_No", "MT20240429001"},
                                {"payway", {{"PW_Name", "微信"}}}, {"Amount", "79.5"}, {"DingFangRen", ""}});
    // The balance line puts principal and gift balance in parentheses, where the settle bill joins
    // them with semicolons.
    detail["vip"] = json::array({{{"TypeName", "金卡"}, {"CardNo", "88000123"}, {"GuestName", "王先生"},
                                  {"BenJin", "100"}, {"KaZeng", "20"}, {"Balance", "1234"},
                                  {"RechargeBalance", "1000"}, {"FreeBalance", "234"}}});
    EXPECT_EQ(golden("15", detail), titleBlock("挂帐回收单") + R"(text|挂帐人:王经理
textNewLine|回收日期:2024-05-01
textNewLine|挂帐日期
location|100
text|房台
location|200
text|主单
location|360
text|回收方式
location|460
text|金额
textNewLine|24-04-30
location|100
text|V03
location|200
text|MT20240430003
location|360
text|现金
location|460
text|520
textNewLine|　　订房人:孙先生
textNewLine|24-04-29
location|100
text|V12
location|200
text|MT20240429001
location|360
text|微信
location|460
text|79.5
textNewLine|　　订房人:
textNewLine|--合计:
location|460
text|599.5
align|1
textNewLine|---------------会员支付---------------
align|0
textNewLine|金卡 88000123
location|250
text|  持卡人：王先生
textNewLine|本金支付：100
location|250
text|卡赠支付：20
textNewLine|  卡余额：1234(本金：1000;卡赠：234)
textNewLine|打印时间:2024-05-01 18:30:05
line|7
cut|
)");
}

// Rows check copy counts. A gift setting of 0 gives no pieces and 2 gives two. Refund and credit
// recovery print one piece whatever the gift setting is.
TEST_F(ShouYinDan, CopiesAndGuards)
{
    // The gift receipt follows its setting; the others print once.
    struct Row {
        const char *type;
        std::int32_t giftCopies;
        std::size_t pieces;
    };
    for (const Row &row : {Row{"23", 0, 0}, Row{"23", 2, 2}, Row{"16", 0, 1}, Row{"15", 3, 1}}) {
        SCOPED_TRACE(std::string(row.type) + " with " + std::to_string(row.giftCopies));
        sysset.nShouYinDaYinZengSongDanCiShu = row.giftCopies;
        auto result = build(row.type, bill(row.type));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        EXPECT_EQ(cutPieces(result->content).size(), row.pieces);
    }
    // Restored so that the guard checks below print one gift copy.
    sysset.nShouYinDaYinZengSongDanCiShu = 1;

    // Cashier slips asked for at the counter have no guard; the timing change
    // has one.
    for (const char *type : {"15", "16", "23"}) {
        json detail = bill(type);
        detail["Flag"] = "1";
        auto result = build(type, detail, json{{"MT_ID", "M"}}.dump());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print) << type;
    }
    EXPECT_TRUE(sink.always().empty());
    json timing = bill("20");
    timing["Flag"] = "1";
    // The timing change with the same flag is refused as AlreadyPrinted, and exactly one always-on
    // log entry records it.
    auto refused = build("20", timing, json{{"MT_ID", "M"}}.dump());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
    ASSERT_EQ(sink.always().size(), 1u);
    EXPECT_NE(sink.always()[0].find("\"Exception\":\"更换计时单已打印,放弃打印\""), std::string::npos);
}
