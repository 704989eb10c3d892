// The standard master bill as content arrays, and what the three settlement
// layouts share: the print modes, the titles, the "already printed" guard
// and the failure on a bill whose numbers do not read.
#include "SettlementBillFixture.h"

#include "foundation/JsonValue.h"
#include "printing/layouts/ConcatDanJu.h"
#include "printing/layouts/FormatMasterBill.h"
#include "printing/layouts/MasterBill.h"
#include "printing/layouts/SettleBill.h"

#include <functional>
#include <set>

using namespace ktv;
using namespace ktv::test;

namespace {

// Calls concatMasterBill directly with bill type "11", skipping the dispatch step. Every result,
// failures included, is handed to expectRenderable.
class MasterBill : public SettlementBillFixture {
protected:
    tl::expected<DanJuResult, std::string> build(const std::string &id, const OJson &detail)
    {
        auto result = concatMasterBill("11", id, detail, context());
        expectRenderable(result);
        return result;
    }
};

// The first text of each bill: its title when the venue name is off.
std::vector<std::string> titles(const OJson &content)
{
    std::vector<std::string> out;
    // next is true at the start and after each cut, so one title is taken per bill. A bill with no
    // text record contributes no title.
    bool next = true;
    for (const OJson &r : content) {
        if (next && r.at("flag") == "text") {
            out.push_back(r.at("value").get<std::string>());
            next = false;
        }
        if (r.at("flag") == "cut")
            next = true;
    }
    return out;
}

// The records between the n-th and the next text record equal to `rule`
// (n counts from 1), rendered.
std::string afterRule(const OJson &content, const std::string &rule, int n)
{
    OJson section = OJson::array();
    // seen counts the rules met so far. Records are kept only while seen equals n, so the rule
    // itself is never included. If no later rule exists, the section runs to the end, cut
    // included; the credit receipt test relies on this with n = 3.
    int seen = 0;
    for (const OJson &r : content) {
        const bool isRule = r.at("flag") == "text" && r.at("value") == rule;
        if (isRule && ++seen > n) {
            // The next rule's own line feed is not part of the section.
            if (!section.empty() && section.back().at("flag") == "line")
                section.erase(section.size() - 1);
            break;
        }
        if (seen == n && !isRule)
            section.push_back(r);
    }
    return renderRecords(section);
}

} // namespace

// Both parts are printed in one bill: the consumption groups, then a second header and the flower
// groups. The totals add the parts: 消费合计 880 is the 682 consumption subtotal plus the 198 flower
// tab, and 已付金额 600 is the 500 and 100 payments. With the name option on, the venue name comes
// before the title.
TEST_F(MasterBill, OpenBillWithBothPartsGolden)
{
    // The venue prints its name; the guest can still pay by the QR code.
    sysset.bZhangDanShangDaYinChangSuoMing = true;
    OJson detail = standardDetail();
    detail["Balance"] = "280";
    detail["QR"] = "https://pay.example.com/q/MT20240501008";

    auto result = build(jobId(), detail);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    EXPECT_EQ(result->layout, "concatMasterBill");
    const auto bills = renderBills(result->content);
    ASSERT_EQ(bills.size(), 1u);
    EXPECT_EQ(bills[0], expand(R"(textSize|3
align|1
text|星光KTV
line|2
text|消费账单
textSize|0
line|2
lineGap|70
align|0
textSize|1
text|房台号:V08豪华包
location|250
text|订房人:王经理
textSize|0
line|1
text|<split>
line|1
text|  主单号:MT20240501008/2次
location|250
text|流水号:JZ0501021
line|1
text|营业日期:2024-05-01
location|250
text|带房人:李娜
line|1
text|开台时间:15:00
location|250
text|返房人:周敏
line|1
text|结账时间:18:00
location|250
text|挂账人:
line|1
text|转出房台:
location|250
text|房台费:800
line|1
text|价格方案:周末黄金档
line|1
text|<solid>
line|1
text|项目名称
location|302
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<solid>
line|1
text|青岛纯生啤酒(500ml
location|302
text|12瓶
location|362
text|18
location|440
text|216
line|1
text|果盘(大)
location|302
text|1份
location|362
text|168
location|440
text|168
line|1
text|欢唱套餐A
location|302
text|1套
location|362
text|298
location|440
text|298
line|1
text|芝华士12年(700ml
location|302
text|1瓶
line|1
location|302
text|---小计：682
line|1
align|1
text|------经理赠送------
align|0
line|1
text|小吃拼盘
location|302
text|1份
location|362
text|38
location|440
text|0
line|1
location|60
text|陈经理赠
line|1
location|302
text|---小计：0
line|1
align|1
text|------消费支付------
align|0
line|1
text|微信支付
location|440
text|500
line|1
location|302
text|---小计：500
line|1
text|<solid>
line|1
text|项目名称
location|297
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<solid>
line|1
align|1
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
text|<split>
textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|已付金额：600
location|280
text|未付金额：280
line|1
align|1
text|------会员支付------
align|0
line|1
text|金卡 88000123
location|280
text|  持卡人：王先生
line|1
text|本金支付：100
location|280
text|卡赠支付：46
line|1
text|  卡余额：1354
line|1
align|1
text|--------次卡--------
align|0
line|1
text|欢唱次卡 66000518
location|280
text|  持卡人：王先生
line|1
text|本次扣费：1
location|280
text|剩余次数：9
line|1
text|<split>
line|1
text|  备  注：生日派对
line|1
text|  打印人：赵收银
line|1
text|打印时间：2024-05-01 18:30:00
line|1
align|1
text|扫下方二维码进行支付
line|1
qrCode|https://pay.example.com/q/MT20240501008|300
line|7
align|0
cut|
)"));
    // A normal print writes no always() record; in these tests only the already-printed guard
    // does.
    EXPECT_TRUE(sink.always().empty());
}

// With MT_JiShiMode empty, the room's R_JiFeiMode selects timed billing. This replaces the
// opening-charge lines with an end time, a minimum charge, a room fee and a table with one row per
// period.
TEST_F(MasterBill, TimedRoomConsumptionPartGolden)
{
    OJson detail = standardDetail();
    detail["MT_JiShiMode"] = "";
    detail["R_JiFeiMode"] = "1"; // the room's own mode decides when the bill has none
    detail["MT_JiShiEndTime"] = "1714568400";
    detail["MT_RoomMoney"] = "360";
    detail["MT_RoomDisMoney"] = "60";
    detail["ZhuanFangXinXi"] = "V06→V08 16:10";
    // One item, with Free, Pay, Vip and VipCiKa removed, so only the consumption group follows the
    // room table and no payment or card section prints.
    detail["In"] = OJson::array({item("果盘(大)", "", "1", "份", "168", "168")});
    detail.erase("Free");
    detail.erase("Pay");
    detail.erase("Vip");
    detail.erase("VipCiKa");
    // Each period prints its comment on a line of its own, then its note, duration and amount. The
    // amount shows as MTTP_JinE/F_Price when the two differ (360/300) and once when they are equal
    // (120.5).
    detail["Time"] = OJson::array({OJson{{"MTTP_Comment", "15:00-18:00 欢唱时段"},
                                         {"MTTP_Note", "3小时"},
                                         {"MTTP_ShiChang", "180分钟"},
                                         {"MTTP_JinE", "360"},
                                         {"F_Price", "300"}},
                                   OJson{{"MTTP_Comment", "18:00-21:00 黄金时段"},
                                         {"MTTP_Note", "1小时"},
                                         {"MTTP_ShiChang", "60分钟"},
                                         {"MTTP_JinE", "120.5"},
                                         {"F_Price", "120.5"}}});
    detail["DiXiaoNei"] = "168";
    detail["WillPayMoney"] = "588.5";
    // PayedMoney 0 drops the paid and unpaid lines, leaving 应收金额 588.5 as the last total.
    detail["PayedMoney"] = "0";

    auto result = build(jobId("10"), detail);
    ASSERT_TRUE(result) << result.error();
    const auto bills = renderBills(result->content);
    ASSERT_EQ(bills.size(), 1u);
    EXPECT_EQ(bills[0], expand(R"(textSize|3
align|1
text|消费账单
textSize|0
line|2
lineGap|70
align|0
textSize|1
text|房台号:V08豪华包
location|250
text|订房人:王经理
textSize|0
line|1
text|<split>
line|1
text|  主单号:MT20240501008/2次
location|250
text|流水号:JZ0501021
line|1
text|营业日期:2024-05-01
location|250
text|挂账人:
line|1
text|开台时间:15:00
location|250
text|结束时间:21:00
line|1
text|低消:800
location|250
text|房费:360/300
line|1
text|换房信息：V06→V08 16:10
line|1
text|<solid>
line|1
align|1
text|包房消费信息
align|0
line|1
text|项目
location|362
text|时长
location|440
text|金额
line|1
text|15:00-18:00 欢唱时段
line|1
text|
location|50
text|3小时
location|362
text|180分钟
location|440
text|360/300
line|1
text|18:00-21:00 黄金时段
line|1
text|
location|50
text|1小时
location|362
text|60分钟
location|440
text|120.5
line|1
text|<split>
line|1
location|342
textSize|1
text|房费总计:420.5
textSize|0
line|1
text|<solid>
line|1
text|项目名称
location|302
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<solid>
line|1
text|果盘(大)
location|302
text|1份
location|362
text|168
location|440
text|168
line|1
location|302
text|---小计：168
line|1
text|<split>
textSize|1
line|1
text|房费合计：420.5
line|1
text|消费合计：168
location|280
text|赠送合计：38
line|1
text|应收金额：588.5
line|1
text|<split>
line|1
text|  备  注：生日派对
line|1
text|  打印人：赵收银
line|1
text|打印时间：2024-05-01 18:30:00
line|7
cut|
)"));
}

// Mode "" puts both parts in one bill. Mode "11" prints them as separate bills and skips the
// flower bill when MT_HuaDan_HeJi is 0 or empty, while "12" prints nothing yet still reports
// Print. MT_State chooses the title (Q gives the cancelled title, L or O the receipt title), but
// mode "10" keeps 消费账单 even when settled. The staff flag overrides every title, and a reprint
// appends (补打).
TEST_F(MasterBill, PrintModesAndTitles)
{
    struct Row {
        const char *name, *mode, *state;
        bool neiJie, reprint;
        const char *flowerTotal;
        std::vector<std::string> titles;
    };
    const Row rows[] = {
        {"open bill, both parts", "", "A", false, false, "198", {"消费账单"}},
        {"cancelled opening", "", "Q", false, false, "198", {"取消开台单"}},
        {"settled bill is a receipt", "", "L", false, false, "198", {"收款账单"}},
        {"settled by another way", "", "O", false, false, "198", {"收款账单"}},
        {"consumption part of a settled bill", "10", "L", false, false, "198", {"消费账单"}},
        {"flower part", "01", "A", false, false, "198", {"花单账单"}},
        {"both in turn", "11", "A", false, false, "198", {"消费账单", "花单账单"}},
        {"both in turn, flower total 0", "11", "A", false, false, "0", {"消费账单"}},
        {"both in turn, no flower total", "11", "A", false, false, "", {"消费账单"}},
        {"unknown mode prints nothing", "12", "A", false, false, "198", {}},
        {"staff, open bill", "", "A", true, false, "198", {"员工内结单B"}},
        {"staff, settled", "", "L", true, false, "198", {"员工内结单B"}},
        {"staff, cancelled, in turn", "11", "Q", true, false, "198", {"员工内结单B", "员工内结单B"}},
        {"reprint", "11", "A", false, true, "198", {"消费账单(补打)", "花单账单(补打)"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OJson detail = standardDetail();
        detail["MT_State"] = row.state;
        detail["MT_HuaDan_HeJi"] = row.flowerTotal;
        // Here jobId's arguments are the mode, the reprint flag, an empty third field and the
        // staff flag.
        auto result = build(jobId(row.mode, row.reprint ? "1" : "", "", row.neiJie ? "1" : ""), detail);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        EXPECT_EQ(titles(result->content), row.titles);
        // One cut per title: each printed bill has a title and ends in exactly one cut.
        EXPECT_EQ(valuesOf(result->content, "cut").size(), row.titles.size());
    }
}

// The mode decides which item groups a part carries. On a settled receipt, the flower tab's groups
// also need bShouKuanZhangDanShangDaYinHuaDanXiang, and member payments follow the consumption
// part.
TEST_F(MasterBill, PartsCarryTheirOwnItemGroups)
{
    struct Row {
        const char *name, *mode, *state;
        bool flowerOnReceipts;
        bool consumptionItems, flowerItems;
    };
    const Row rows[] = {
        {"both parts", "", "A", true, true, true},
        {"consumption part", "10", "A", true, true, false},
        {"flower part", "01", "A", true, false, true},
        {"receipt with the flower tab", "", "L", true, true, true},
        {"receipt without the flower tab", "", "L", false, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = row.flowerOnReceipts;
        OJson detail = standardDetail();
        detail["MT_State"] = row.state;
        auto result = build(jobId(row.mode), detail);
        ASSERT_TRUE(result) << result.error();
        const std::string bill = renderRecords(result->content);
        EXPECT_EQ(bill.find("text|青岛纯生啤酒") != std::string::npos, row.consumptionItems);
        EXPECT_EQ(bill.find("text|------经理赠送------") != std::string::npos, row.consumptionItems);
        EXPECT_EQ(bill.find("text|------花单------") != std::string::npos, row.flowerItems);
        EXPECT_EQ(bill.find("text|------花单支付------") != std::string::npos, row.flowerItems);
        // Member cards pay for consumption, never on the flower tab's bill.
        EXPECT_EQ(bill.find("text|------会员支付------") != std::string::npos, row.consumptionItems);
    }
}

// Totals and paid amounts: what lies between the totals' dashed line and the
// footer's (member cards left out).
TEST_F(MasterBill, TotalsAndPaidAmounts)
{
    using Setup = std::function<void(OJson &, TSysset &)>;
    // Each row's setup edits the detail and the settings before building, and the totals section
    // is compared as rendered text.
    struct Row {
        const char *name, *mode;
        Setup setup;
        const char *totals;
    };
    // In the first row no 应收金额 line prints, because it would equal 消费合计. In the part rows, the
    // unpaid 182 is 682 - 500 and the unpaid 98 is 198 - 100.
    const Row rows[] = {
        {"receivable equal to the total is left out", "", [](OJson &, TSysset &) {}, R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"member amount alone joins the total's line", "",
         [](OJson &d, TSysset &) {
             // ClerkFreeJinE "0" drops 赠送合计, and the member amount takes its place beside the
             // total.
             d["ClerkFreeJinE"] = "0";
             d["VipWillPayMoney"] = "600";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|会员金额：798
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"discount", "",
         [](OJson &d, TSysset &) {
             // The printed receivable is the total less the discount, 880 - 102.3 = 777.7, not
             // WillPayMoney. DisRate 0.85 prints as 85%.
             d["DisRate"] = "0.85";
             d["DisMoney"] = "102.3";
             d["DiscountClerk"] = "刘经理";
             d["WillPayMoney"] = "579.7";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|折扣金额：102.3
location|280
text|折扣经理：刘经理
line|1
location|280
text|  折扣率：85%
line|1
text|应收金额：777.7
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"adjustment and service charge", "",
         [](OJson &d, TSysset &) {
             // The receivable 928 is 880 - 2 + 50, and the member amount is printed beside it.
             d["AdjustmentAmount"] = "-2";
             d["ServiceMoney"] = "50";
             d["WillPayMoney"] = "732";
             d["VipWillPayMoney"] = "600";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|调整金额：-2
location|280
text|  服务费：50
line|1
text|应收金额：928
location|280
text|会员金额：796
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"reduction shown in XiaMen mode", "",
         [](OJson &d, TSysset &s) {
             // The receivable 860 = 880 - 20 prints in both modes; only the 实收优惠 line needs the
             // XiaMen flag.
             s.bXiaMenShiSHouMoShi = true;
             d["MT_ShiShouJianKouE"] = "20";
             d["WillPayMoney"] = "662";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|实收优惠：20
line|1
text|应收金额：860
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"reduction not shown otherwise", "",
         [](OJson &d, TSysset &) {
             d["MT_ShiShouJianKouE"] = "20";
             d["WillPayMoney"] = "662";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|应收金额：860
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
        {"nothing paid yet", "",
         [](OJson &d, TSysset &) {
             // With nothing paid on either part, the paid and unpaid lines disappear.
             d["PayedMoney"] = "0";
             d["PayedFlower"] = "0";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
)"},
        {"consumption part", "10", [](OJson &, TSysset &) {}, R"(textSize|1
line|1
text|消费合计：682
location|280
text|赠送合计：38
line|1
text|已付金额：500
location|280
text|未付金额：182
)"},
        {"flower part", "01", [](OJson &, TSysset &) {}, R"(textSize|1
line|1
text|花单合计：198
line|1
text|已付金额：100
location|280
text|未付金额：98
)"},
        {"receipt", "",
         [](OJson &d, TSysset &) {
             // A settled receipt replaces the paid and unpaid lines with a single 实收金额 line.
             d["MT_State"] = "L";
             d["VipWillPayMoney"] = "600";
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|实收金额：600
)"},
        // The flower tab's items are left off, not its amounts: the receipt
        // still adds up to what the guest paid.
        {"receipt without the flower tab", "",
         [](OJson &d, TSysset &s) {
             d["MT_State"] = "L";
             s.bShouKuanZhangDanShangDaYinHuaDanXiang = false;
         },
         R"(textSize|1
line|1
text|消费合计：880
location|280
text|赠送合计：38
line|1
text|实收金额：600
)"},
        {"no member amount on a cancelled opening", "",
         [](OJson &d, TSysset &) {
             // A cancelled opening with an empty ClerkFreeJinE prints neither 赠送合计 nor, despite
             // VipWillPayMoney, 会员金额.
             d["MT_State"] = "Q";
             d["ClerkFreeJinE"] = "";
             d["VipWillPayMoney"] = "600";
         },
         R"(textSize|1
line|1
text|消费合计：880
line|1
text|已付金额：600
location|280
text|未付金额：280
)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // sysset belongs to the fixture, so flags a setup turned on must be reset before the next
        // row.
        sysset.bXiaMenShiSHouMoShi = false;
        sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = true;
        OJson detail = standardDetail();
        // Dropping the card sections keeps them out of the text between the second and third
        // rules.
        detail.erase("Vip");
        detail.erase("VipCiKa");
        row.setup(detail, sysset);
        auto result = build(jobId(row.mode), detail);
        ASSERT_TRUE(result) << result.error();
        // The second split rule opens the totals section and the third closes it.
        EXPECT_EQ(afterRule(result->content, printer.PrinterSplitLine, 2), row.totals);
    }
}

// A settled receipt with a credit signer ends with a signature line before the final feed. n = 3
// takes the footer through the cut, because no fourth rule follows it.
TEST_F(MasterBill, ReceiptOnCreditAsksForTheSignature)
{
    OJson detail = standardDetail();
    detail["MT_State"] = "L";
    detail["GuaZhangRen"] = "刘总";
    auto receipt = build(jobId(), detail);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(afterRule(receipt->content, printer.PrinterSplitLine, 3),
              "line|1\ntext|  备  注：生日派对\nline|1\ntext|  打印人：赵收银\nline|1\n"
              "text|打印时间：2024-05-01 18:30:00\nline|1\ntext|挂账人签字：\nline|7\ncut|\n");

    // An open bill on credit is not signed yet.
    detail["MT_State"] = "A";
    auto open = build(jobId(), detail);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(renderRecords(open->content).find("挂账人签字"), std::string::npos);
}

// Bill size 1 maps text sizes 3, 0 and 1 to 5, 121 and 2, and moves every column. It also widens
// the dashed rule to 46 characters and lets a 13-character name print whole, where the normal
// golden cuts it at 12.
TEST_F(MasterBill, LargeBillSizeMapsSizesAndMovesColumns)
{
    setBillSize("1");
    auto result = build(jobId("10"), standardDetail());
    ASSERT_TRUE(result) << result.error();
    // Title 3, header 0, room line 1, back to 0, totals 1: each written once
    // per change, in the larger fonts of the wide paper.
    EXPECT_EQ(valuesOf(result->content, "textSize"), (std::vector<std::string>{"5", "121", "2", "121", "2"}));
    const auto locations = valuesOf(result->content, "location");
    EXPECT_EQ(std::set<std::string>(locations.begin(), locations.end()),
              (std::set<std::string>{"331", "382", "472", "560", "60", "425", "356"}));
    // Thirteen characters of a name fit.
    EXPECT_NE(renderRecords(result->content).find("text|青岛纯生啤酒(500ml)\n"), std::string::npos);
    EXPECT_NE(renderRecords(result->content).find("text|" + std::string(46, '-') + "\n"), std::string::npos);
}

// --- What the three settlement layouts share ----------------------------

namespace {

// Same fixture as MasterBill, without a build helper, for tests that call each settlement layout
// through a function pointer.
class SettlementBills : public SettlementBillFixture {};

using Builder = tl::expected<DanJuResult, std::string> (*)(std::string_view, const PrintJobId &, const OJson &,
                                                           const DanJuContext &);

} // namespace

// For each layout, Flag "1" on an ordinary job returns AlreadyPrinted with no content and logs one
// always() record. The record is a leading "4" followed by JSON holding the guard text, the
// clock's time, the job id and the detail.
TEST_F(SettlementBills, AlreadyPrintedIsRefusedUnlessAskedFor)
{
    struct Row {
        const char *name;
        Builder builder;
        const char *settleId;
        const char *guardText;
    };
    const Row rows[] = {
        {"standard master bill", &concatMasterBill, "", "消费账单已打印,放弃打印"},
        {"custom format master bill", &concatFormatMasterBill, "", "消费账单已打印,放弃打印"},
        {"pay-now receipt", &concatSettleBill, "S0501", "即付款单已打印,放弃打印"},
    };
    OJson detail = standardDetail();
    detail["Flag"] = "1";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The sink persists across rows, so counts are taken relative to before.
        const std::size_t before = sink.always().size();
        const std::string automatic = jobId("", "", "", "", row.settleId);
        auto refused = row.builder("11", automatic, detail, context());
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
        EXPECT_TRUE(refused->content.empty());
        const auto records = sink.always();
        ASSERT_EQ(records.size(), before + 1);
        ASSERT_EQ(records.back().substr(0, 1), "4");
        const OJson record = OJson::parse(records.back().substr(1));
        EXPECT_EQ(record["Exception"], row.guardText);
        EXPECT_EQ(record["Time"], "2024-05-01 18:30:05");
        EXPECT_EQ(record["PARAMS"], OJson::parse(automatic));
        EXPECT_EQ(record["RESULT"], detail);

        // Asked for again by hand, or as a reprint: printed, nothing recorded.
        for (const std::string &asked : {jobId("", "1", "", "", row.settleId), jobId("", "", "1", "", row.settleId)}) {
            auto printed = row.builder("11", asked, detail, context());
            ASSERT_TRUE(printed) << printed.error();
            EXPECT_EQ(printed->outcome, DanJuOutcome::Print);
            EXPECT_FALSE(printed->content.empty());
        }
        EXPECT_EQ(sink.always().size(), before + 1);
    }
}

// The record names the dispatch step ("concatJieZhangDan" for a checkout
// bill and a staff bill on the shared printer, "concatDanJu" for a staff bill
// on its own printer), then the layout that failed and the value.
TEST_F(SettlementBills, UnreadableNumbersFailNamingStepLayoutAndValue)
{
    OJson badItem = standardDetail();
    badItem["In"][0]["JinE"] = "十二";
    OJson badRoomCharge = standardDetail();
    badRoomCharge["Time"] = OJson::array({OJson{{"MTTP_Comment", "欢唱"}, {"F_Price", "3OO"}}});
    struct Row {
        const char *name, *billType;
        std::string id;
        std::function<void(OJson &, TSysset &)> setup;
        std::string step;   // the log line's start
        std::string layout; // named first in the reason
        std::string reason;
    };
    const std::string checkout = jobId();
    const std::string payNow = jobId("", "", "", "", "S0501");
    const Row rows[] = {
        {"total", "11", checkout, [](OJson &d, TSysset &) { d["DiXiaoNei"] = "abc"; }, "concatJieZhangDan",
         "concatMasterBill", "DiXiaoNei \"abc\" is not a number"},
        {"item amount", "11", checkout, [&](OJson &d, TSysset &) { d = badItem; }, "concatJieZhangDan",
         "concatMasterBill", "JinE \"十二\" is not a number (item 青岛纯生啤酒)"},
        {"opening time", "11", checkout, [](OJson &d, TSysset &) { d["CheckInDate"] = "15:00"; },
         "concatJieZhangDan", "concatMasterBill", "CheckInDate \"15:00\" is not a time"},
        {"staff bill on its own printer", "22", checkout,
         [](OJson &d, TSysset &s) {
             // Bill size 1 together with a separate staff printer address sends bill type 22
             // through concatDanJu. Without them, the same bad PayedMoney fails under
             // concatJieZhangDan.
             s.PrintBillSize = "1";
             s.sNeiJieDanDuLiDaYinIP = "192.168.1.60";
             d["PayedMoney"] = "1,000";
         },
         "concatDanJu", "concatMasterBill", "PayedMoney \"1,000\" is not a number"},
        {"staff bill on the shared printer", "22", checkout, [](OJson &d, TSysset &) { d["PayedMoney"] = "1,000"; },
         "concatJieZhangDan", "concatMasterBill", "PayedMoney \"1,000\" is not a number"},
        {"flower fee", "11", payNow, [](OJson &d, TSysset &) { d["FlowerFee"] = "五元"; }, "concatJieZhangDan",
         "concatSettleBill", "FlowerFee \"五元\" is not a number"},
        {"room charge", "11", payNow, [&](OJson &d, TSysset &) { d = badRoomCharge; }, "concatJieZhangDan",
         "concatSettleBill", "F_Price \"3OO\" is not a number (room charge 欢唱)"},
        {"custom format size", "11", checkout,
         [](OJson &, TSysset &s) {
             // An option's textSize must read as a number, and the reason names the option's id
             // and name.
             s.billFormat = OJson{{"billSumInfo", OJson::object()}};
             s.billSumInfo = OJson{
                 {"options", OJson::array({OJson{{"id", "消费合计"}, {"name", "消费合计"}, {"textSize", "big"}}})}};
         },
         "concatJieZhangDan", "concatFormatMasterBill",
         "bill format: textSize \"big\" of 消费合计(消费合计) is not a number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh TSysset, since setups change it, and the same two settings are set
        // for every row.
        TSysset s;
        s.sHuaDanTiHuanMing = "花单";
        s.nImmePayPrintCount = 1;
        OJson detail = standardDetail();
        row.setup(detail, s);
        auto result = concatDanJu(row.billType, row.id, detail, DanJuContext{s, printer, &sink, clock});
        ASSERT_FALSE(result);
        // The message joins the step, bill type and job id, then the failing layout and its
        // reason. Item and room-charge reasons add the item name or the period comment.
        EXPECT_EQ(result.error(), row.step + "(billType:" + row.billType + " id:" + row.id + ")异常:" + row.layout +
                                      ":" + row.reason);
    }
}
