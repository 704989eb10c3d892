// The cashier's room transfer receipt as content arrays: the guests of V08
// moved to V12 at 17:30; the receipt carries the old room's bill over.
#include "SettlementBillFixture.h"

#include "printing/layouts/ConcatDanJu.h"
#include "printing/layouts/ReceiptLayout.h"
#include "printing/layouts/ShouYinZhuanFangDan.h"

#include <functional>

using namespace ktv;
using namespace ktv::test;

namespace {

// Fixture for the cashier's room transfer receipt. Besides the two helpers below, it uses sysset,
// printer, sink, context(), jobId, renderBills and expand, none of which are declared in this
// class.
class ShouYinZhuanFangDan : public SettlementBillFixture {
protected:
    // One copy by default, so a receipt starts with its title and has no "***** 第N联 *****" copy
    // line. AlreadyPrintedAndCopies shows one copy beginning with "转房单".
    ShouYinZhuanFangDan() { sysset.nLiangFanZhuanFangDanDaYinCiShu = 1; }

    // Builds bill type "17". The job id comes from jobId with an empty first argument plus the
    // reprint and hand flags. Every result goes through expectRenderable before it is returned, so
    // each test also checks that the content renders.
    tl::expected<DanJuResult, std::string> build(const OJson &detail, const std::string &reprint = "",
                                                 const std::string &hand = "")
    {
        auto result = concatShouYinZhuanFangDan("17", jobId("", reprint, hand), detail, context());
        expectRenderable(result);
        return result;
    }

    // The settlement detail of the old room with what the transfer adds.
    static OJson transferDetail()
    {
        // Starts from the standard settlement bill and lays the transfer fields over it. Times are
        // Unix seconds: check-in 1714546800 prints as 15:00, and TransferTime 1714555800 is 9000 s
        // (2.5 h) later, printing "2024-05-01 17:30".
        OJson d = standardDetail();
        d["NewRoomName"] = "V12至尊包";
        d["OldRoomName"] = "V08豪华包";
        d["MT_CheckInDateTime"] = "1714546800";
        // An empty end time prints as a bare "结束时间：" in the untimed golden.
        d["MT_JiShiEndTime"] = "";
        d["ZhuanTaiRen"] = "孙经理";
        d["TransferRule"] = "按新房价计费";
        d["TransferTime"] = "1714555800";
        return d;
    }
};

} // namespace

TEST_F(ShouYinZhuanFangDan, TimedRoomInTwoCopiesGolden)
{
    // Two copies give two bills, each opening with its copy label at text size 2.
    sysset.nLiangFanZhuanFangDanDaYinCiShu = 2;
    // The single print set's font size "1" is what comes back as ZiTiDaXiao.
    TPrintSet own;
    own.PrinterID = "PFS001";
    own.PrinterFontSize = "1";
    printer.FPrintSets = {own};
    OJson detail = transferDetail();
    // Marked printed by the cloud: a reprint is never refused.
    detail["Flag"] = "1";
    // Timed mode with an end of 1714557600 gives 10800 s after check-in, so the header reads
    // "结束时间：18:00" instead of an empty end.
    detail["MT_JiShiMode"] = "1";
    detail["MT_JiShiEndTime"] = "1714557600";
    // GuaZhangRen fills "挂账人：刘总"; the untimed golden, which leaves it out, prints the label empty.
    detail["GuaZhangRen"] = "刘总";
    // Dropping the flower and count-card members removes the flower sections and the "次卡" block.
    // Totals fall from 880/600 in the untimed golden to 682/500, because the flower bill of 198
    // and its 100 payment are gone.
    detail.erase("Flower");
    detail.erase("PayFlower");
    detail.erase("VipCiKa");
    // The time-charge row is what fills the shared kTimedRoomReceiptBody block between the header
    // and the totals.
    detail["Time"] = OJson::array({OJson{{"MTTP_Comment", "15:00-18:00 欢唱时段"},
                                         {"MTTP_Note", "3小时"},
                                         {"MTTP_ShiChang", "180分钟"},
                                         {"MTTP_JinE", "360"},
                                         {"F_Price", "300"}}});

    // Reprint "1" with Flag "1": the bill is printed rather than refused, and the title gains
    // "(补打)".
    auto result = build(detail, "1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    EXPECT_EQ(result->layout, "concatShouYinZhuanFangDan");
    EXPECT_EQ(result->ZiTiDaXiao, "1");
    // No refusal record was written to the sink.
    EXPECT_TRUE(sink.always().empty());
    const auto bills = renderBills(result->content);
    ASSERT_EQ(bills.size(), 2u);
    EXPECT_EQ(bills[0], expand(R"(textSize|2
align|1
text|***** 第一联 *****
line|1
textSize|3
align|1
text|转房单(补打)
textSize|0
line|2
lineGap|70
align|0
textSize|1
text|房台号：V12至尊包
textSize|0
line|1
align|0
text|<split>
line|1
text|营业日期：2024-05-01
location|250
text|  主单号：MT20240501008
line|1
text|开台时间：15:00
location|250
text|结束时间：18:00
line|1
text|  转台人：孙经理
location|250
text|  挂账人：刘总
line|1
text|转出房台：V08豪华包
location|250
text|转房规则：按新房价计费
line|1
text|转房时间：2024-05-01 17:30
)" + std::string(kTimedRoomReceiptBody) + R"(align|0
text|<split>
line|1
text|消费合计：682
location|280
text|支付合计：500
line|1
align|0
text|---------------会员支付---------------
line|1
text|金卡 88000123
location|280
text|  持卡人：王先生
line|1
text|本金支付：100
location|280
text|卡赠支付：46
line|1
text|  卡余额：1354;本金：1000;卡赠：354
line|1
text|打印时间：2024-05-01 18:30:00
line|1
text|  收银员：赵收银
line|1
text|挂账人签字：
line|7
cut|
)"));
    // The copies are identical except for the copy label.
    EXPECT_EQ(bills[1], replaceAll(bills[0], "第一联", "第二联"));
}

TEST_F(ShouYinZhuanFangDan, RoomWithoutTimeChargesOnTheLargeBillSizeGolden)
{
    // The large bill size moves the second column from 250 to 331 and sets the item columns at
    // 382, 472 and 560.
    setBillSize("1");
    // With the venue-name setting on, "星光KTV" heads the receipt at text size 3, and the title
    // follows after line|2.
    sysset.bZhangDanShangDaYinChangSuoMing = true;
    auto result = build(transferDetail());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    const auto bills = renderBills(result->content);
    ASSERT_EQ(bills.size(), 1u);
    EXPECT_EQ(bills[0], expand(R"(textSize|3
align|1
text|星光KTV
line|2
text|转房单
textSize|0
line|2
lineGap|70
align|0
textSize|1
text|房台号：V12至尊包
textSize|0
line|1
align|0
text|<split>
line|1
text|营业日期：2024-05-01
location|331
text|  主单号：MT20240501008
line|1
text|开台时间：15:00
location|331
text|结束时间：
line|1
text|  转台人：孙经理
location|331
text|  挂账人：
line|1
text|转出房台：V08豪华包
location|331
text|转房规则：按新房价计费
line|1
text|转房时间：2024-05-01 17:30
line|1
align|0
text|<solid>
line|1
text|项目名称
location|382
text|数量
location|472
text|单价
location|560
text|金额
line|1
align|0
text|<solid>
line|1
text|青岛纯生啤酒(500ml)
location|382
text|12瓶
location|472
text|18
location|560
text|216
line|1
text|果盘(大)
location|382
text|1份
location|472
text|168
location|560
text|168
line|1
text|欢唱套餐A
location|382
text|1套
location|472
text|298
location|560
text|298
line|1
text|芝华士12年(700ml)
location|382
text|1瓶
line|1
location|425
text|---小计：682
line|1
align|1
text|------经理赠送------
align|0
line|1
text|小吃拼盘
location|382
text|1份
location|472
text|38
location|560
text|0
line|1
location|60
text|陈经理赠
line|1
location|425
text|---小计：0
line|1
align|1
text|------消费支付------
align|0
line|1
text|微信支付
location|560
text|500
line|1
location|425
text|---小计：500
line|1
align|1
text|------花单------
align|0
line|1
text|鲜花(玫瑰)
location|382
text|2束
location|472
text|99
location|560
text|198
line|1
location|60
text|推销人:小雪
line|1
location|425
text|---小计：198
line|1
align|1
text|------花单支付------
align|0
line|1
text|微信支付
location|560
text|100
line|1
location|425
text|---小计：100
line|1
align|0
text|<split>
line|1
text|消费合计：880
location|331
text|支付合计：600
line|1
align|0
text|---------------会员支付---------------
line|1
text|金卡 88000123
location|331
text|  持卡人：王先生
line|1
text|本金支付：100
location|331
text|卡赠支付：46
line|1
text|  卡余额：1354;本金：1000;卡赠：354
line|1
align|0
text|-----------------次卡-----------------
line|1
text|欢唱次卡 66000518
location|331
text|  持卡人：王先生
line|1
text|本次扣费：1
location|331
text|剩余次数：9
line|1
text|打印时间：2024-05-01 18:30:00
line|1
text|  收银员：赵收银
line|1
text|挂账人签字：
line|7
cut|
)"));
}

TEST_F(ShouYinZhuanFangDan, AlreadyPrintedAndCopies)
{
    // name labels the trace. flag is the bill's Flag. reprint and hand go into the job id. copies
    // is the transfer copy setting.
    struct Row {
        const char *name, *flag, *reprint, *hand;
        int copies;
        DanJuOutcome outcome;
        std::vector<std::string> firstTexts; // the first text of each receipt
        std::size_t refusals;                // records "4" kept
    };
    // A printed bill taken again with neither flag is refused and leaves exactly one record.
    // Either flag prints it. Zero copies still counts as Print but yields no bills.
    const Row rows[] = {
        {"printed, taken again automatically", "1", "", "", 1, DanJuOutcome::AlreadyPrinted, {}, 1},
        {"printed, asked for by hand", "1", "", "1", 1, DanJuOutcome::Print, {"转房单"}, 0},
        {"printed, reprinted", "1", "1", "", 1, DanJuOutcome::Print, {"转房单(补打)"}, 0},
        {"not printed yet", "0", "", "", 1, DanJuOutcome::Print, {"转房单"}, 0},
        {"three copies",
         "0",
         "",
         "",
         3,
         DanJuOutcome::Print,
         {"***** 第一联 *****", "***** 第二联 *****", "***** 第三联 *****"},
         0},
        {"no copies set", "0", "", "", 0, DanJuOutcome::Print, {}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The sink keeps records across rows, so each row counts only what it adds after this
        // snapshot.
        const std::size_t kept = sink.always().size();
        sysset.nLiangFanZhuanFangDanDaYinCiShu = row.copies;
        OJson detail = transferDetail();
        detail["Flag"] = row.flag;
        auto result = build(detail, row.reprint, row.hand);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, row.outcome);
        std::vector<std::string> firstTexts;
        for (const std::string &bill : renderBills(result->content)) {
            // The first "text|" of a bill is its title for one copy, or its copy label when there
            // are several; the text runs up to the next newline.
            const auto at = bill.find("text|") + 5;
            firstTexts.push_back(bill.substr(at, bill.find('\n', at) - at));
        }
        EXPECT_EQ(firstTexts, row.firstTexts);
        ASSERT_EQ(sink.always().size(), kept + row.refusals);
        if (row.refusals > 0) {
            const std::string record = sink.always()[kept];
            // A refusal record is the character "4" followed by JSON; rfind("4", 0) == 0 checks
            // that prefix.
            ASSERT_EQ(record.rfind("4", 0), 0u) << record;
            const OJson refused = OJson::parse(record.substr(1));
            EXPECT_EQ(refused["Exception"], "收银转房单已打印,放弃打印");
            // The record carries the job id parsed back as PARAMS and the untouched bill detail as
            // RESULT.
            EXPECT_EQ(refused["PARAMS"], OJson::parse(jobId("", row.reprint, row.hand)));
            EXPECT_EQ(refused["RESULT"], detail);
        }
    }

    // One copy more than kMaxReceiptCopies fails the bill, and the error names the setting.
    sysset.nLiangFanZhuanFangDanDaYinCiShu = kMaxReceiptCopies + 1;
    auto tooMany = build(transferDetail());
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().find("nLiangFanZhuanFangDanDaYinCiShu"), std::string::npos) << tooMany.error();
}

TEST_F(ShouYinZhuanFangDan, ValueThatIsNotANumberFailsTheBill)
{
    struct Row {
        const char *name;
        std::function<void(OJson &)> spoil;
        // Compared as a prefix (rfind at 0), so extra context after the reason, such as the item
        // name, is allowed.
        const char *reason; // the start of the failure
    };
    // Each row spoils one member. "3O0" holds a letter O. Dates and clock times fail because times
    // must be Unix-second strings.
    const Row rows[] = {
        {"item amount", [](OJson &d) { d["In"][0]["JinE"] = "二百一十六"; }, "JinE \"二百一十六\" is not a number"},
        {"time charge", [](OJson &d) { d["Time"] = OJson::array({OJson{{"F_Price", "3O0"}}}); },
         "F_Price \"3O0\" is not a number"},
        {"flower fee", [](OJson &d) { d["FlowerFee"] = "两元"; }, "FlowerFee \"两元\" is not a number"},
        {"business date", [](OJson &d) { d["MT_Date"] = "2024-05-01"; }, "MT_Date \"2024-05-01\" is not a time"},
        {"transfer time", [](OJson &d) { d["TransferTime"] = "17:30"; }, "TransferTime \"17:30\" is not a time"},
        {"print time", [](OJson &d) { d["Print_Time"] = "now"; }, "Print_Time \"now\" is not a time"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OJson detail = transferDetail();
        row.spoil(detail);
        auto result = build(detail);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(row.reason, 0), 0u) << result.error();
    }

    // Through the dispatch the worker logs it with the job named.
    OJson detail = transferDetail();
    detail["In"][0]["JinE"] = "abc";
    const std::string id = jobId();
    // Through the dispatch, bill type "17" reaches the same layout. The error gains the prefix
    // "concatDanJu(billType:17 id:…)异常:", and item failures end with the item's name.
    auto failed = concatDanJu("17", id, detail, context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "concatDanJu(billType:17 id:" + id + ")异常:JinE \"abc\" is not a number (item 青岛纯生啤酒)");
}
