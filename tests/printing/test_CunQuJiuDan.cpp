// Liquor deposit and withdrawal receipts on the demo venue's deposit
// CJ0501001 (V08 room, stored 2024-05-01 18:00 venue time, kept until
// 2024-06-01).
#include "ReceiptGolden.h"

#include "printing/layouts/ConcatDanJu.h"
#include "printing/layouts/CunQuJiuDan.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using json = nlohmann::ordered_json;

namespace {

json item(const std::string &name, const char *opened = "0", const char *quantity = "2", const char *unit = "瓶")
{
    // Every row repeats the deposit's header fields, and the header is printed from them. It also
    // carries the withdrawal's Take* fields, so one bill serves both kinds of receipt. Dates are
    // Unix-second strings.
    return json{{"No", "CJ0501001"},
                {"RoomName", "V08豪华包"},
                {"ReserverName", "王经理"},
                {"GuestName", "王先生"},
                {"Mobile", "138****8888"},
                {"ClerkName", "吧台小刘"},
                {"PrinterName", "酒吧"},
                {"Note", "1号酒柜"},
                {"QueRenRen", "赵收银"},
                {"StoreDate", "1714557600"},
                {"FoodName", name},
                {"OpenedFlag", opened},
                {"State", "0"},
                {"Quantity", quantity},
                {"Unit", unit},
                {"ExpireDate", "1717236000"},
                {"TakeRoomName", "V12至尊包"},
                {"TakeReserveName", "李先生"},
                {"TakeNo", "QJ0502001"},
                {"JingShouRen", "小周"},
                {"TakeClerk", "吧台小刘"},
                {"TakeDate", "1714651200"},
                {"TakeQuantity", "1"}};
}

json depositBill(json items)
{
    // Items go under "data"; a bill without it prints nothing.
    return json{{"data", std::move(items)}};
}

json demoDeposit()
{
    // The second item is opened, with quantity "350" so the opened-unit setting shows in the
    // quantity column.
    return depositBill(json::array({item("芝华士12年"), item("轩尼诗VSOP", "1", "350")}));
}

std::string jobId(const char *flag, const char *reprint = "")
{
    // Flag "0" asks for a deposit receipt and "1" for a withdrawal; any other flag prints nothing.
    return json{{"No", "CJ0501001"}, {"Flag", flag}, {"PFS_ID", "PFS001"}, {"Reprint", reprint}}.dump();
}

// The item names of one receipt piece, as printed.
std::vector<std::string> itemNames(const std::string &piece)
{
    // Collects the text of textNewLine records that start with "酒" or "[". This works only for
    // items named "酒…" or opened items carrying a "[…]" prefix, since the header lines start with
    // neither.
    std::vector<std::string> names;
    std::size_t pos = 0;
    const std::string marker = "textNewLine|";
    while ((pos = piece.find(marker, pos)) != std::string::npos) {
        pos += marker.size();
        // Without a following newline, find gives npos and substr takes the rest of the piece.
        const std::string text = piece.substr(pos, piece.find('\n', pos) - pos);
        if (text.rfind("酒", 0) == 0 || text.rfind("[", 0) == 0)
            names.push_back(text);
    }
    return names;
}

class CunQuJiuDan : public ::testing::Test {
protected:
    // Starts from one copy of each receipt, deposit mode "0" (all items on one receipt) and opened
    // items counted in their own unit.
    CunQuJiuDan() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        printer.PrinterMode = "1";
        printer.CunJiuFontSize = "0";
        printer.CunJiuDanZhiZhang = "0";
        sysset.CurrentName = "星光KTV(演示店)";
        sysset.nCunJiuDanDaYinCiShu = 1;
        sysset.nQuJiuDanDaYinCiShu = 1;
        sysset.sCunJiuDanDaYin = "0";
        sysset.sCunJiuKaiPingDanWei = "0";
    }

    tl::expected<DanJuResult, std::string> build(const json &detail, const std::string &id)
    {
        // "18" is the bill type of these receipts; expectRenderable checks that the content is
        // usable by the renderers.
        auto result = concatDanJu("18", id, detail, DanJuContext{sysset, printer, &sink, clock});
        if (result)
            expectRenderable(result->content);
        return result;
    }

    std::vector<std::string> pieces(const json &detail, const std::string &id)
    {
        auto result = build(detail, id);
        EXPECT_TRUE(result) << result.error();
        if (!result)
            return {};
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        // Splits the content into the pieces between cut records.
        return cutPieces(result->content);
    }

    TSysset sysset;
    LayoutPrinter printer;
    RecordingDebugSink sink;
    ManualClock clock;
};

// Used whole by DepositGolden and, up to its first item line, as the header every page must
// repeat.
const char *kDepositGolden = R"(textSize|1
align|0
text|星光KTV(演示店)存酒卡
textNewLine|存酒单号:CJ0501001
textNewLine|房台:V08豪华包  订位:王经理
textSize|0
textNewLine|存酒客人:王先生/138****8888
textNewLine|存酒专员:吧台小刘
textNewLine|存酒吧台:酒吧  1号酒柜
textNewLine|确认人:赵收银 时间:2024-05-01 18:00
textNewLine|<dashes>
textNewLine|存酒项目
location|310
text|数量
location|390
text|到期
textNewLine|<dashes>
textNewLine|芝华士12年
location|310
text|2瓶
location|390
text|2024-06-01
textNewLine|[开]轩尼诗VSOP
location|310
text|350瓶
location|390
text|2024-06-01
line|7
cut|
)";

} // namespace

TEST_F(CunQuJiuDan, DepositGolden)
{
    const auto p = pieces(demoDeposit(), jobId("0"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], expandDashes(kDepositGolden));
}

TEST_F(CunQuJiuDan, WithdrawalGolden)
{
    // The withdrawal prints the TakeQuantity of each row (1) rather than its deposited quantity,
    // and times come from TakeDate.
    const auto p = pieces(demoDeposit(), jobId("1"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], expandDashes(R"(textSize|1
align|0
text|星光KTV(演示店)取酒单
textNewLine|取酒房:V12至尊包  订房人:李先生
textSize|0
textNewLine|取酒单号:QJ0502001
textNewLine|原存酒单号:CJ0501001
textNewLine|客人姓名:王先生/138****8888
textNewLine|<dashes>
textNewLine|申请服务员:小周
textNewLine|取酒专员:吧台小刘
textNewLine|确认人:赵收银 时间:2024-05-02 20:00
textNewLine|<dashes>
textNewLine|取酒项目
location|380
text|数量
textNewLine|<dashes>
textNewLine|芝华士12年
location|380
text|1瓶
textNewLine|[开]轩尼诗VSOP
location|380
text|1瓶
line|7
cut|
)"));
}

TEST_F(CunQuJiuDan, TenItemsMakeTwoPagesEachWithTheFullHeader)
{
    json items = json::array();
    for (int i = 1; i <= 10; ++i)
        items.push_back(item("酒" + std::to_string(i)));
    // Eight items fit a page: ten items give pages of eight and two, each starting with the full
    // header.
    const auto p = pieces(depositBill(items), jobId("0"));
    ASSERT_EQ(p.size(), 2u) << "one receipt of two pages";
    const std::string header = expandDashes(std::string(kDepositGolden).substr(0, std::string(kDepositGolden).find("textNewLine|芝华士")));
    std::vector<std::string> first, second;
    for (int i = 1; i <= 8; ++i)
        first.push_back("酒" + std::to_string(i));
    second = {"酒9", "酒10"};
    EXPECT_EQ(p[0].substr(0, header.size()), header);
    EXPECT_EQ(p[1].substr(0, header.size()), header);
    EXPECT_EQ(itemNames(p[0]), first);
    EXPECT_EQ(itemNames(p[1]), second);
    // 12 is the length of "line|7\ncut|\n", so the second page ends the receipt.
    EXPECT_EQ(p[1].substr(p[1].size() - 12), "line|7\ncut|\n");
}

TEST_F(CunQuJiuDan, DepositReceiptSelection)
{
    using Names = std::vector<std::string>;
    // Items B and D are opened; mode "2" prints closed ones together and each opened one apart,
    // and mode "3" prints only the opened ones.
    const json mixed = depositBill(json::array({item("酒A"), item("酒B", "1"), item("酒C"), item("酒D", "1")}));
    const json allClosed = depositBill(json::array({item("酒A"), item("酒C")}));
    struct Row {
        const char *name;
        const char *mode;
        // A reference is enough: both bills outlive the rows array.
        const json &bill;
        std::vector<Names> receipts;
    };
    const Row rows[] = {
        {"all on one", "0", mixed, {{"酒A", "[开]酒B", "酒C", "[开]酒D"}}},
        {"one per item", "1", mixed, {{"酒A"}, {"[开]酒B"}, {"酒C"}, {"[开]酒D"}}},
        {"closed together, opened apart", "2", mixed, {{"酒A", "酒C"}, {"[开]酒B"}, {"[开]酒D"}}},
        {"opened only", "3", mixed, {{"[开]酒B"}, {"[开]酒D"}}},
        {"unknown choice prints none", "4", mixed, {}},
        {"empty choice prints none", "", mixed, {}},
        {"nothing opened, mode 2: one receipt", "2", allClosed, {{"酒A", "酒C"}}},
        {"nothing opened, mode 3: nothing", "3", allClosed, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.sCunJiuDanDaYin = row.mode;
        const auto p = pieces(row.bill, jobId("0"));
        std::vector<Names> got;
        for (const std::string &piece : p)
            got.push_back(itemNames(piece));
        EXPECT_EQ(got, row.receipts);
    }

    // A withdrawal takes no notice of the deposit choice.
    sysset.sCunJiuDanDaYin = "3";
    const auto taken = pieces(allClosed, jobId("1"));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(itemNames(taken[0]), (Names{"酒A", "酒C"}));
}

TEST_F(CunQuJiuDan, CopiesFollowEachReceipt)
{
    sysset.sCunJiuDanDaYin = "1";
    // With one item per receipt and two copies, copies follow their receipt: A1, A2, B1, B2. Each
    // copy is titled at location 450.
    sysset.nCunJiuDanDaYinCiShu = 2;
    const auto p = pieces(depositBill(json::array({item("酒A"), item("酒B")})), jobId("0"));
    ASSERT_EQ(p.size(), 4u);
    const char *expected[][2] = {{"酒A", "第一联"}, {"酒A", "第二联"}, {"酒B", "第一联"}, {"酒B", "第二联"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(itemNames(p[i]), std::vector<std::string>{expected[i][0]});
        EXPECT_EQ(p[i].rfind(std::string("textSize|1\nalign|0\ntext|星光KTV(演示店)存酒卡\nlocation|450\ntext|") +
                                 expected[i][1] + "\n",
                             0),
                  0u)
            << p[i];
    }

    // Withdrawal copies follow their own setting.
    sysset.nQuJiuDanDaYinCiShu = 0;
    // A withdrawal copy count of 0 prints nothing, and 3 gives three pieces.
    EXPECT_TRUE(pieces(demoDeposit(), jobId("1")).empty());
    sysset.nQuJiuDanDaYinCiShu = 3;
    EXPECT_EQ(pieces(demoDeposit(), jobId("1")).size(), 3u);
}

TEST_F(CunQuJiuDan, QuantityUnitsAndColumns)
{
    struct Row {
        const char *name;
        const char *paper;
        const char *kaiPingUnit;
        json detail;
        const char *reprint;
        const char *line; // the item's records
    };
    // The long name shows the 12-character cut: "[已取][开]轩尼诗VS" on a reprint of a taken row,
    // "[开]轩尼诗VSOP X" otherwise.
    json taken = item("轩尼诗VSOP XO 珍藏版干邑白兰地", "1", "350");
    taken["State"] = "1";
    json noExpiry = item("百威", "0", "12", "支");
    // ExpireDate "0" drops the expiry column, so the quantity is followed by the page end.
    noExpiry["ExpireDate"] = "0";
    // Opened-unit "1" prints an opened quantity in mm. Narrow paper settings "1" and "2" drop the
    // unit and the year and move the columns to 250/315.
    const Row rows[] = {
        {"opened, in bottles", "0", "0", item("轩尼诗VSOP", "1", "0.5"), "",
         "textNewLine|[开]轩尼诗VSOP\nlocation|310\ntext|0.5瓶\nlocation|390\ntext|2024-06-01\n"},
        {"opened, measured in mm", "0", "1", item("轩尼诗VSOP", "1", "350"), "",
         "textNewLine|[开]轩尼诗VSOP\nlocation|310\ntext|350mm\nlocation|390\ntext|2024-06-01\n"},
        {"closed keeps its own unit", "0", "1", item("百威", "0", "12", "支"), "",
         "textNewLine|百威\nlocation|310\ntext|12支\nlocation|390\ntext|2024-06-01\n"},
        {"narrow paper: no unit, short date", "1", "1", item("轩尼诗VSOP", "1", "350"), "",
         "textNewLine|[开]轩尼诗VSOP\nlocation|250\ntext|350\nlocation|315\ntext|06-01\n"},
        {"narrow closed", "2", "0", item("百威", "0", "12", "支"), "",
         "textNewLine|百威\nlocation|250\ntext|12\nlocation|315\ntext|06-01\n"},
        {"no expiry", "0", "0", noExpiry, "",
         "textNewLine|百威\nlocation|310\ntext|12支\nline|7\n"},
        {"taken since, on a reprint, cut to twelve", "0", "0", taken, "1",
         "textNewLine|[已取][开]轩尼诗VS\nlocation|310\ntext|350瓶\nlocation|390\ntext|2024-06-01\n"},
        {"taken since, not a reprint", "0", "0", taken, "",
         "textNewLine|[开]轩尼诗VSOP X\nlocation|310\ntext|350瓶\nlocation|390\ntext|2024-06-01\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        printer.CunJiuDanZhiZhang = row.paper;
        sysset.sCunJiuKaiPingDanWei = row.kaiPingUnit;
        const auto p = pieces(depositBill(json::array({row.detail})), jobId("0", row.reprint));
        ASSERT_EQ(p.size(), 1u);
        EXPECT_NE(p[0].find(row.line), std::string::npos) << p[0];
    }
}

TEST_F(CunQuJiuDan, DashedLinesAndSizesOfEachPrinter)
{
    struct Row {
        const char *name;
        const char *mode;
        const char *cunJiuPrinter;
        const char *fontSize;
        const char *paper;
        const char *flag;
        std::size_t dashes;
        bool largeSwitch;
    };
    // Rule length follows mode, font and paper: 42 or 31 at regular size, 36 or 27 at the larger
    // driver size. A separate liquor printer prints deposits small but withdrawals in its own font
    // size.
    const Row rows[] = {
        {"network, regular", "1", "", "0", "0", "0", 42, false},
        {"network, narrow", "1", "", "0", "1", "0", 31, false},
        {"network, larger print", "1", "", "1", "0", "0", 42, true},
        {"driver, larger print", "0", "", "1", "0", "0", 36, true},
        {"driver, larger print, narrow", "0", "", "1", "1", "0", 27, true},
        {"separate liquor printer prints deposits small", "0", "酒吧打印机", "1", "0", "0", 42, false},
        {"but withdrawals in its font", "0", "酒吧打印机", "1", "0", "1", 36, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        printer.PrinterMode = row.mode;
        printer.CunJiuPrinter = row.cunJiuPrinter;
        printer.CunJiuFontSize = row.fontSize;
        printer.CunJiuDanZhiZhang = row.paper;
        printer.PrinterZhiZhangKuanDu = "0";
        const auto p = pieces(demoDeposit(), jobId(row.flag));
        ASSERT_EQ(p.size(), 1u);
        const std::string dashes(row.dashes, '-');
        EXPECT_NE(p[0].find("textNewLine|" + dashes + "\n"), std::string::npos) << p[0];
        // A longer rule would also contain the expected one, so this rules it out.
        EXPECT_EQ(p[0].find(dashes + "-"), std::string::npos) << "no longer rule";
        const std::string largeSwitch = "textSize|1\ntextNewLine|" + dashes + "\n";
        // At the larger size textSize 1 is set right before the rule; otherwise textSize 0 appears
        // somewhere.
        EXPECT_EQ(p[0].find(largeSwitch) != std::string::npos, row.largeSwitch) << p[0];
        EXPECT_EQ(p[0].find("textSize|0\n") != std::string::npos, !row.largeSwitch) << p[0];
    }

    // A withdrawal on a worker with its own liquor printer reads the narrow
    // paper setting of the worker itself.
    printer.PrinterMode = "0";
    printer.CunJiuPrinter = "酒吧打印机";
    printer.CunJiuFontSize = "0";
    printer.CunJiuDanZhiZhang = "0";
    printer.PrinterZhiZhangKuanDu = "1";
    // Two copies, so p[1] shows the second-copy title at the narrow position 320.
    sysset.nQuJiuDanDaYinCiShu = 2;
    const auto p = pieces(demoDeposit(), jobId("1"));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].rfind("textSize|1\nalign|0\ntext|星光KTV(演示店)取酒单\nlocation|320\ntext|第二联\n", 0), 0u) << p[1];
    // Narrow paper also drops the year from the confirmation time.
    EXPECT_NE(p[1].find("确认人:赵收银 时间:05-02 20:00\n"), std::string::npos) << p[1];
    EXPECT_NE(p[1].find("textNewLine|芝华士12年\nlocation|320\ntext|1\n"), std::string::npos) << p[1];
}

TEST_F(CunQuJiuDan, TitlesNothingToPrintAndFailures)
{
    json renewed = demoDeposit();
    // A renewal row changes the title, and the reprint in the job id appends "--补打".
    renewed["data"][0][std::string(kCunJiuRenewalKey)] = "1";
    EXPECT_EQ(pieces(renewed, jobId("0", "1"))[0].rfind("textSize|1\nalign|0\ntext|星光KTV(演示店)续存单--补打\n", 0), 0u);

    struct Empty {
        const char *name;
        json detail;
        const char *flag;
    };
    // Each of these finishes as printed with empty content, not as an error: an unknown or missing
    // flag, no items, no data.
    for (const Empty &e : {Empty{"neither deposit nor withdrawal", demoDeposit(), "2"},
                           Empty{"no flag", demoDeposit(), ""}, Empty{"no items", depositBill(json::array()), "0"},
                           Empty{"no data", json{{"msg", ""}}, "1"}}) {
        SCOPED_TRACE(e.name);
        auto result = build(e.detail, jobId(e.flag));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, DanJuOutcome::Print) << "finished as printed";
        EXPECT_TRUE(result->content.empty());
    }

    struct Bad {
        const char *name;
        const char *key;
        const char *value;
        const char *flag;
        const char *reason;
    };
    for (const Bad &b : {Bad{"store date", "StoreDate", "昨天", "0", "StoreDate \"昨天\" is not a Unix time"},
                         Bad{"expiry", "ExpireDate", "2024-06-01", "0", "ExpireDate \"2024-06-01\" is not a Unix time"},
                         Bad{"take date", "TakeDate", "x", "1", "TakeDate \"x\" is not a Unix time"}}) {
        SCOPED_TRACE(b.name);
        json detail = demoDeposit();
        // The store and take dates are broken on both rows and the expiry only on the second, yet
        // each case fails with the bad field and its value quoted.
        detail["data"][1][b.key] = b.value;
        if (std::string(b.key) != "ExpireDate")
            detail["data"][0][b.key] = b.value;
        const std::string id = jobId(b.flag);
        auto result = build(detail, id);
        ASSERT_FALSE(result);
        // Errors are prefixed with the bill type and the job id as given.
        EXPECT_EQ(result.error(), "concatDanJu(billType:18 id:" + id + ")异常:" + b.reason);
    }
    // A liquor paper setting that is not an integer fails the whole job.
    printer.CunJiuDanZhiZhang = "窄";
    auto paper = build(demoDeposit(), jobId("0"));
    ASSERT_FALSE(paper);
    EXPECT_NE(paper.error().find("liquor paper setting \"窄\" is not an integer"), std::string::npos);

    // An empty paper setting is accepted, so the next build reaches the printed-flag check.
    printer.CunJiuDanZhiZhang = "";
    json printed = demoDeposit();
    printed["Flag"] = "1";
    auto refused = build(printed, jobId("0"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->outcome, DanJuOutcome::AlreadyPrinted);
    ASSERT_EQ(sink.always().size(), 1u);
    // Skipping a printed bill leaves one debug record naming why.
    EXPECT_NE(sink.always()[0].find("\"Exception\":\"存取酒单已打印,放弃打印\""), std::string::npos);
}
