// Member card receipts: recharges of stored-value and time cards and
// consumptions from a card, on the demo venue's member bill (card 88000123
// of 王先生); the clock stands at 2024-05-01 18:30:05.
#include "ReceiptGolden.h"

#include "printing/layouts/ChongZhiDan.h"
#include "printing/layouts/ConcatDanJu.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using json = nlohmann::ordered_json;

namespace {

// A stored-value recharge: the "detail" part holds bill number, amounts and note, with no room, no
// secondary card and one gift drink. The golden's card amount 1354 is VCM_YueE_BenJin 1000 plus
// VCM_YueE_KaZeng 354.
json rechargeBill()
{
    return json::parse(R"J({"detail": {"BillOrderNo": "CZ0501005", "RoomName": "", "Note": "五一活动充值",
 "Recharge": "1000", "Count": "", "Free": "200"}, "VCM_CardNo": "88000123", "VCT_Name": "金卡",
 "VCM_GuestName": "王先生", "VCM_MobileNo": "138****8888", "FreeTo": "", "SWM_No": "", "free": {"Free": "0", "No": ""},
 "ShouKaMenDian": "星光KTV(演示店)", "ChongZhiMenDian": "星光KTV(演示店)",
 "freeFood": [{"Quantity": "6", "FD_DanWei": "瓶", "FD_Name": "青岛纯生啤酒"}],
 "pay": [{"Name": "微信支付", "Amount": "1000"}], "VCM_YueE_BenJin": "1000", "VCM_YueE_KaZeng": "354",
 "VCM_YueE_JiFen": "1200", "VCM_SaleClerkName": "李娜", "InputClerk": "赵收银"})J");
}

// Turns the recharge into a time-card recharge carried in "time", with a secondary card, a second
// gift, a room, a storage bill and a split payment. The golden's remaining amount 379.5 is
// VCM_CK_PayMoney 500 less VCM_CK_HeXiaoMoney 120.5. An empty InputClerk drops the operator line.
json timeCardBill()
{
    json b = rechargeBill();
    b.erase("VCM_YueE_BenJin");
    b["time"] = {{"BillOrderNo", "CK0501002"}, {"RoomName", "V08豪华包"}, {"Note", ""}, {"Recharge", "500"},
                 {"Count", "10"}};
    b["detail"] = {{"Free", "0"}};
    b["free"] = {{"Free", "50"}, {"No", "88000124"}};
    b["freeFood"].push_back({{"Quantity", "1"}, {"FD_DanWei", "份"}, {"FD_Name", "果盘(大)"}});
    b["FreeTo"] = "V08豪华包";
    b["SWM_No"] = "CJ0501001";
    b["pay"] = json::array({{{"Name", "微信支付"}, {"Amount", "300"}}, {{"Name", "现金"}, {"Amount", "200"}}});
    b["VCM_CK_PayMoney"] = "500";
    b["VCM_CK_HeXiaoMoney"] = "120.5";
    b["VCM_CK_PayCiShu"] = "10";
    b["ChongZhiMenDian"] = "星光KTV(二店)";
    b["InputClerk"] = "";
    return b;
}

// Only Reprint varies; "1" makes the title gain "(补打)" and limits printing to one copy.
std::string jobId(const char *reprint = "")
{
    return json{{"VCM_ID", "VCM1"}, {"VCD_ID", "VCD1"}, {"VCKD_ID", ""}, {"Hand", ""}, {"Reprint", reprint}}.dump();
}

// The records every receipt starts with: a centred size-3 title, two line feeds and a line gap,
// then back to left alignment and normal size.
std::string titleBlock(const std::string &title)
{
    return "align|1\ntextSize|3\ntext|" + title + "\nline|2\nlineGap|70\nalign|0\ntextSize|0\n";
}

class ChongZhiDan : public ::testing::Test {
protected:
    ChongZhiDan() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        printer.PrinterMode = "1";
        sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
        sysset.nVipRechargePrintCount = 1;
    }

    // Runs type 12 through the dispatcher with the fixture's clock and sink. On success it also
    // checks that every record is one the renderers accept.
    tl::expected<DanJuResult, std::string> build(const json &detail, const std::string &id = jobId())
    {
        auto result = concatDanJu("12", id, detail, DanJuContext{sysset, printer, &sink, clock});
        if (result)
            expectRenderable(result->content);
        return result;
    }

    std::string golden(const json &detail)
    {
        auto result = build(detail);
        EXPECT_TRUE(result) << result.error();
        // On failure an empty string is compared, so the golden check fails too, after the error
        // has been reported.
        return result ? renderRecords(result->content) : std::string();
    }

    TSysset sysset;
    LayoutPrinter printer;
    RecordingDebugSink sink;
    ManualClock clock;
};

} // namespace

// One copy (nVipRechargePrintCount 1), with the print time from the manual clock, ending with
// seven line feeds and a single cut.
TEST_F(ChongZhiDan, StoredValueRechargeGolden)
{
    EXPECT_EQ(golden(rechargeBill()), titleBlock("会员充值单") + R"(text|    流水号：CZ0501005
textNewLine|  会员卡号：88000123
textNewLine|  会员类别：金卡
textNewLine|    持卡人：王先生
textNewLine|会员手机号：138****8888
textNewLine|  充值金额：1000
textNewLine|  赠送金额：200
textNewLine|      备注：五一活动充值
align|1
textNewLine|---------------赠送酒水---------------
align|0
textNewLine|赠送酒水：6瓶*青岛纯生啤酒
align|1
textNewLine|---------------会员信息---------------
align|0
textNewLine|  卡内金额：1354
textNewLine|  卡内积分：1200
textNewLine|  支付方式：微信支付 1000
textNewLine|  充值房台：
textNewLine|  业务经理：李娜
textNewLine|    操作员：赵收银
textNewLine|  打印时间：2024-05-01 18:30:05
line|7
cut|
)");
}

// The secondary card's section comes before the gift drinks. Later gift items are indented under
// the first, and payments are joined with commas.
TEST_F(ChongZhiDan, TimeCardGoldenWithSecondaryCardAndGiftDrinks)
{
    EXPECT_EQ(golden(timeCardBill()), titleBlock("次卡充值单") + R"(text|    流水号：CK0501002
textNewLine|  会员卡号：88000123
textNewLine|  会员类别：金卡
textNewLine|    持卡人：王先生
textNewLine|会员手机号：138****8888
textNewLine|  充值金额：500
textNewLine|可抵扣次数：10
align|1
textNewLine|---------------副卡赠送---------------
align|0
textNewLine|  副卡号：88000124
textNewLine|赠送金额：50
align|1
textNewLine|---------------赠送酒水---------------
align|0
textNewLine|赠送酒水：6瓶*青岛纯生啤酒
textNewLine|          1份*果盘(大)
textNewLine|  赠送到：V08豪华包
textNewLine|存酒单号：CJ0501001
align|1
textNewLine|---------------会员信息---------------
align|0
textNewLine|  剩余金额：379.5
textNewLine|  剩余次数：10
textNewLine|  支付方式：微信支付 300,现金 200
textNewLine|  售卡门店：星光KTV(演示店)
textNewLine|  充值门店：星光KTV(二店)
textNewLine|  充值房台：V08豪华包
textNewLine|  业务经理：李娜
textNewLine|  打印时间：2024-05-01 18:30:05
line|7
cut|
)");
}

// The rows show how the title depends on part, bill number and room. In "detail", a CZ bill
// without a room is a recharge, an XF bill with a room is a consumption, and an XF bill without a
// room is a counter deduction. The "time" part gives the time-card title even for an XF bill with
// a room.
TEST_F(ChongZhiDan, TitlesAndLabelsOfEachKind)
{
    struct Row {
        const char *name;
        const char *part;
        const char *billOrderNo;
        const char *room;
        const char *reprint;
        const char *title;
        const char *amountLine;
        const char *freeLine;
        const char *roomLine;
    };
    const Row rows[] = {
        {"recharge", "detail", "CZ0501005", "", "", "会员充值单", "  充值金额：1000", "  赠送金额：200",
         "  充值房台："},
        {"consumption in a room", "detail", "XF0501009", "V08豪华包", "", "会员消费单", "  本金消费：1000",
         "  赠金消费：200", "  消费房台：V08豪华包"},
        {"deduction at the counter", "detail", "XF0501010", "", "1", "会员余额减扣单(补打)", "  本金减扣：1000",
         "  赠金减扣：200", ""},
        {"a time card is never a consumption", "time", "XF0501011", "V08豪华包", "", "次卡充值单",
         "  充值金额：1000", "  赠送金额：200", "  充值房台：V08豪华包"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // chongZhiDanTitle does not add the reprint suffix, so the test appends it before
        // comparing with the printed title.
        EXPECT_EQ(chongZhiDanTitle(row.part, row.billOrderNo, row.room) + (row.reprint[0] ? "(补打)" : ""),
                  row.title);
        json detail = rechargeBill();
        detail[row.part] = {{"BillOrderNo", row.billOrderNo}, {"RoomName", row.room}, {"Note", ""},
                            {"Recharge", "1000"}, {"Count", "3"}};
        // Assigning the part replaces its whole object, so Free is set again for the "detail"
        // rows.
        detail["detail"]["Free"] = "200";
        auto result = build(detail, jobId(row.reprint));
        ASSERT_TRUE(result) << result.error();
        const std::string out = renderRecords(result->content);
        EXPECT_EQ(out.substr(0, titleBlock(row.title).size()), titleBlock(row.title));
        EXPECT_NE(out.find(std::string("\ntextNewLine|") + row.amountLine + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\ntextNewLine|") + row.freeLine + "\n"), std::string::npos) << out;
        // Deduction rows print no room line, so none is looked for.
        if (row.roomLine[0]) {
            EXPECT_NE(out.find(std::string("\ntextNewLine|") + row.roomLine + "\n"), std::string::npos) << out;
        }
        const bool consumption = std::string(row.title).find("会员消费单") == 0 ||
                                 std::string(row.title).find("会员余额减扣单") == 0;
        // Consumptions name no seller and no recharge room.
        EXPECT_EQ(out.find("业务经理") == std::string::npos, consumption) << out;
        // The deductible-count line appears only for the "time" part, although every row sets
        // Count to 3.
        EXPECT_EQ(out.find("可抵扣次数：3") != std::string::npos, row.part == std::string("time")) << out;
    }
}

TEST_F(ChongZhiDan, CopiesBalancesAndBadNumbers)
{
    struct Row {
        std::int32_t setting;
        const char *reprint;
        std::size_t pieces;
    };
    // A setting of 0 still succeeds with Print but yields no receipt. A setting of 2 yields two,
    // the second opening with a copy banner. A reprint yields one whatever the setting.
    for (const Row &row : {Row{0, "", 0}, Row{2, "", 2}, Row{3, "1", 1}}) {
        SCOPED_TRACE(std::to_string(row.setting) + (row.reprint[0] ? " reprint" : ""));
        sysset.nVipRechargePrintCount = row.setting;
        auto result = build(rechargeBill(), jobId(row.reprint));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        const auto pieces = cutPieces(result->content);
        ASSERT_EQ(pieces.size(), row.pieces);
        if (row.pieces == 2) {
            EXPECT_EQ(pieces[1].rfind("textSize|2\nalign|1\ntext|***** 第二联 *****\nline|1\n", 0), 0u) << pieces[1];
        } else if (row.pieces == 1) {
            EXPECT_EQ(pieces[0].find("***** 第"), std::string::npos);
        }
    }
    // Back to one copy, so the goldens below print once.
    sysset.nVipRechargePrintCount = 1;

    // Missing balances count as nothing; one that is not a number fails.
    json noBalance = rechargeBill();
    // A missing BenJin and an empty KaZeng both count as zero, so the card amount is 0 + 0 = 0.
    noBalance.erase("VCM_YueE_BenJin");
    noBalance["VCM_YueE_KaZeng"] = "";
    EXPECT_NE(golden(noBalance).find("textNewLine|  卡内金额：0\n"), std::string::npos);

    struct Bad {
        json bill;
        const char *key;
        const char *value;
    };
    // A balance, a time-card count or a print time that does not parse fails the whole build. The
    // error names the key and its quoted value.
    for (const Bad &bad : {Bad{rechargeBill(), "VCM_YueE_BenJin", "一千"}, Bad{timeCardBill(), "VCM_CK_HeXiaoCiShu", "2次"},
                           Bad{rechargeBill(), "Print_Time", "yesterday"}}) {
        SCOPED_TRACE(bad.key);
        json detail = bad.bill;
        detail[bad.key] = bad.value;
        auto result = build(detail);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(std::string(bad.key) + " \"" + bad.value + "\" is not"), std::string::npos)
            << result.error();
    }
}

TEST_F(ChongZhiDan, OnlyATerminalWithItsOwnPrinterPrintsThem)
{
    // Flag "1" drives the already-printed check seen below.
    json printed = rechargeBill();
    printed["Flag"] = "1";
    // With no bound printer (null or an empty object), the build succeeds with NotForThisTerminal,
    // empty content and nothing written to the always-log.
    for (const json &own : {json(), json::object()}) {
        SCOPED_TRACE(own.dump());
        sysset.Print = own;
        auto result = build(printed);
        ASSERT_TRUE(result) << result.error();
        // The worker logs why and removes the job: the cloud keeps it for
        // the counter that can print it.
        EXPECT_EQ(result->outcome, DanJuOutcome::NotForThisTerminal);
        EXPECT_EQ(result->layout, "concatChongZhiDan");
        // The message joins the type, the layout name and its reason.
        EXPECT_EQ(notForThisTerminalMessage("12", *result),
                  "单据不在本机打印(billType:12):concatChongZhiDan:本机没有绑定打印机,不打印会员单");
        EXPECT_TRUE(result->content.empty());
    }
    EXPECT_TRUE(sink.always().empty());

    // With a printer bound, the flagged bill is AlreadyPrinted instead, and one always-log line
    // records the refusal as an Exception member.
    sysset.Print = {{"ID", "PFS001"}};
    auto refused = build(printed);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
    ASSERT_EQ(sink.always().size(), 1u);
    EXPECT_NE(sink.always()[0].find("\"Exception\":\"会员充值单已打印,放弃打印\""), std::string::npos);
}
