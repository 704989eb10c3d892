// The pay-now and deposit receipts as content arrays: kinds, copies, the
// shared header and item table, and the receipt's own totals.
#include "SettlementBillFixture.h"

#include "printing/layouts/SettleBill.h"

#include <functional>

using namespace ktv;
using namespace ktv::test;

namespace {

// Every case builds receipts of type "11" through concatSettleBill and checks, inside `build`,
// that the content renders before any assertion on it.
class SettleBill : public SettlementBillFixture {
protected:
    // Only the reprint slot varies. The job id always carries the settle id "S0501" in its last
    // slot, and `reprint` "1" turns the title into the reprint form, e.g. 即付款单(补打).
    tl::expected<DanJuResult, std::string> build(const OJson &detail, const std::string &reprint = "")
    {
        auto result = concatSettleBill("11", jobId("", reprint, "", "", "S0501"), detail, context());
        // Runs on every build, so each table row below is also a render check. This happens before
        // the caller looks at whether the build succeeded.
        expectRenderable(result);
        return result;
    }
};

} // namespace

// With two copies each bill opens with its copy label. The credit person adds the credit and
// transfer lines near the top and the two signature lines at the foot.
TEST_F(SettleBill, PayNowOnCreditInTwoCopiesGolden)
{
    sysset.nImmePayPrintCount = 2;
    OJson detail = standardDetail();
    // Setting GuaZhangRen brings in both the 挂账人 line under the header and the signature lines
    // before the cut.
    detail["GuaZhangRen"] = "刘总";
    // A flower fee switches the totals to the flower-list form, 880 plus 20, giving 合计金额：900.
    detail["FlowerFee"] = "20";
    detail["VipDiscount"] = "15";
    detail["ZhuanFangXinXi"] = "V06→V08 16:10";
    // Without VipCiKa the expected bill has no count-card section between the member payment and
    // the print time.
    detail.erase("VipCiKa");
    // Replaces the timed-room rows of the standard detail with the single entry the shared body
    // expects.
    detail["Time"] = OJson::array({OJson{{"MTTP_Comment", "15:00-18:00 欢唱时段"},
                                         {"MTTP_Note", "3小时"},
                                         {"MTTP_ShiChang", "180分钟"},
                                         {"MTTP_JinE", "360"},
                                         {"F_Price", "300"}}});

    auto result = build(detail, "1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    EXPECT_EQ(result->layout, "concatSettleBill");
    const auto bills = renderBills(result->content);
    // One bill per copy, because nImmePayPrintCount is 2.
    ASSERT_EQ(bills.size(), 2u);
    EXPECT_EQ(bills[0], expand(R"(align|1
textSize|2
text|***** 第一联 *****
line|1
textSize|3
align|1
text|即付款单(补打)
textSize|0
line|2
lineGap|70
align|0
textSize|1
text|房台号：V08豪华包
location|250
text|订房人：王经理
textSize|0
line|1
align|0
text|<split>
line|1
text|  主单号：MT20240501008
location|250
text|流水号：JZ0501021
line|1
text|营业日期：2024-05-01
location|250
text|转出房：
line|1
text|开台时间：15:00
location|250
text|落单人：张小梅
line|1
text|挂账人：刘总
line|1
text|换房信息：V06→V08 16:10
)" + std::string(kTimedRoomReceiptBody) + R"(align|1
text|------花单------
align|0
line|1
text|鲜花(玫瑰)
location|302
text|2束
location|362
text|99
location|440
text|198
line|1
location|60
text|推销人:小雪
line|1
location|302
text|---手续费：20
line|1
location|302
text|---小计：198
line|1
align|1
text|------花单支付------
align|0
line|1
text|微信支付
location|440
text|100
line|1
location|302
text|---小计：100
line|1
align|0
text|<split>
line|1
text|花单合计：880
location|280
text|  手续费：20
line|1
text|合计金额：900
location|280
text|支付合计：600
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
text|会员优惠金额：15
line|1
text|打印时间：2024-05-01 18:30:00
line|1
text|  收银员：赵收银
line|1
text|挂账人签字：
line|2
text|挂账审核人：
line|7
cut|
)"));
    // The copies differ only in the label, so the second copy is checked against the first rather
    // than spelled out again.
    EXPECT_EQ(bills[1], replaceAll(bills[0], "第一联", "第二联"));
}

TEST_F(SettleBill, KindsAndCopies)
{
    // `firstTexts` holds the first text record of each printed copy. An empty list means nothing
    // was printed, even though the outcome is still Print.
    struct Row {
        const char *name, *isDeposit, *isChekOut, *depositTitle;
        int payNowCopies, depositCopies;
        std::vector<std::string> firstTexts; // the first text of each copy
    };
    // The first three rows show that the deposit flag picks the deposit copy count. Labels appear
    // only when more than one copy is printed. A DepositTitle from the cloud replaces the title,
    // and with zero copies the result holds no bills at all.
    const Row rows[] = {
        {"pay now, room still open", "0", "0", "", 1, 3, {"即付款单"}},
        {"paid on leaving", "0", "1", "", 1, 3, {"离台收款单"}},
        {"deposit", "1", "0", "", 1, 2, {"***** 第一联 *****", "***** 第二联 *****"}},
        {"deposit under the cloud's title", "1", "0", "会员押金单", 3, 1, {"会员押金单"}},
        {"no copies set", "0", "0", "", 0, 1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.nImmePayPrintCount = row.payNowCopies;
        sysset.nYuShouYaJinDanDaYinCiShu = row.depositCopies;
        OJson detail = standardDetail();
        detail["IsDeposit"] = row.isDeposit;
        detail["IsChekOut"] = row.isChekOut;
        detail["DepositTitle"] = row.depositTitle;
        auto result = build(detail);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        std::vector<std::string> firstTexts;
        for (const std::string &bill : renderBills(result->content))
            firstTexts.push_back(
                bill.substr(bill.find("text|") + 5, bill.find('\n', bill.find("text|")) - bill.find("text|") - 5));
        EXPECT_EQ(firstTexts, row.firstTexts);
    }

    // The expected message reports 100 copies, so this row relies on kMaxSettleBillCopies being
    // 99. Going one past the limit fails the whole build instead of printing.
    sysset.nImmePayPrintCount = kMaxSettleBillCopies + 1;
    auto tooMany = build(standardDetail());
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error(), "copies 100 of 即付款单 is more than a receipt is printed");
}

TEST_F(SettleBill, TotalsOfItemsAndPayments)
{
    struct Row {
        const char *name;
        const char *billSize;
        std::function<void(OJson &)> setup;
        // Each expected block starts at the totals' dashed line. It must be followed directly by
        // the member payment heading, so a match cannot land anywhere else in the bill.
        const char *totals; // from the totals' dashed line
    };
    // Rows cover the following cases. With nothing consumed, the consumption total is left as an
    // empty text. A flower fee relabels the first total and adds a combined line, 880 + 20.5 =
    // 900.5. The large bill size moves the right column from 280 to 331.
    const Row rows[] = {
        {"consumption and payments", "0", [](OJson &) {},
         "text|<split>\nline|1\ntext|消费合计：880\nlocation|280\ntext|支付合计：600\n"},
        {"nothing consumed", "0",
         [](OJson &d) {
             d.erase("In");
             d.erase("Flower");
         },
         "text|<split>\nline|1\ntext|\nlocation|280\ntext|支付合计：600\n"},
        {"flower fee", "0", [](OJson &d) { d["FlowerFee"] = "20.5"; },
         "text|<split>\nline|1\ntext|花单合计：880\nlocation|280\ntext|  手续费：20.5\n"
         "line|1\ntext|合计金额：900.5\nlocation|280\ntext|支付合计：600\n"},
        {"large bill size", "1", [](OJson &) {},
         "text|<split>\nline|1\ntext|消费合计：880\nlocation|331\ntext|支付合计：600\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        setBillSize(row.billSize);
        OJson detail = standardDetail();
        row.setup(detail);
        auto result = build(detail);
        ASSERT_TRUE(result) << result.error();
        const std::string bill = renderRecords(result->content);
        EXPECT_NE(bill.find(expand(row.totals) + "line|1\nalign|0\ntext|---------------会员支付---------------\n"),
                  std::string::npos)
            << bill;
    }
}
