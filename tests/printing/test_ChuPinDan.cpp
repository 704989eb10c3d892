// Production tickets as content arrays. The bills have the shape of the
// replacement cloud's demo venue (V08 room, order MT20240501008, ticket 0017
// at 2024-05-01 18:00 venue time); the goldens are written out line by line
// as "flag|value", with <dashes> for the 42-dash rule.
#include "printing/layouts/ChuPinDan.h"
#include "printing/EscPosEncoder.h"
#include "printing/layouts/FenKaiChuPinFormat.h"
#include "printing/PrintLine.h"

#include "foundation/Encoding.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


using namespace ktv;
using json = nlohmann::ordered_json;

namespace {

std::string expand(std::string golden)
{
    const std::string dashes(42, '-');
    // Replaces each "<dashes>" placeholder with the 42-dash rule, searching again from the start
    // after every replacement. This ends because the rule holds no placeholder. For example,
    // "a<dashes>b" becomes "a", 42 hyphens, then "b".
    for (auto pos = golden.find("<dashes>"); pos != std::string::npos; pos = golden.find("<dashes>"))
        golden.replace(pos, 8, dashes);
    return golden;
}

// One line per record, CR LF made visible.
std::string render(const json &records)
{
    // Builds one "flag|value" line per record. `at()` throws when a record lacks either key, so a
    // malformed record fails the test rather than printing blank.
    std::string out;
    for (const json &r : records) {
        std::string value = r.at("value").get<std::string>();
        // TSPL commands end in CR LF, so "PRINT 1,1\r\n" becomes the visible text "PRINT 1,1\r\n"
        // with literal backslashes. That keeps each label command on one golden line.
        for (auto pos = value.find("\r\n"); pos != std::string::npos; pos = value.find("\r\n"))
            value.replace(pos, 2, "\\r\\n");
        out += r.at("flag").get<std::string>() + "|" + value + "\n";
    }
    return out;
}

// The tickets of a content array, each ending with its "cut" or its TSPL
// PRINT command.
std::vector<std::string> tickets(const json &content)
{
    // Groups records into tickets, keeping the terminating record in the ticket it ends. Records
    // after the last terminator form one more ticket, so an empty array gives no tickets.
    std::vector<std::string> out;
    json current = json::array();
    for (const json &r : content) {
        current.push_back(r);
        // A label ends on the exact value "PRINT 1,1\r\n", whatever its flag; a receipt ends on a
        // "cut" record.
        if (r.at("flag") == "cut" || r.at("value") == "PRINT 1,1\r\n") {
            out.push_back(render(current));
            current = json::array();
        }
    }
    if (!current.empty())
        out.push_back(render(current));
    return out;
}

// Every field is a string, as the bills carry them. The set-meal flags default to "0" and the
// order round to "1", and tests overwrite single keys afterwards.
json item(const char *name, const char *quantity, const char *unit, const char *price, const char *amount,
          const char *note = "")
{
    return json{{"FoodName", name},   {"Quantity", quantity}, {"Unit", unit},        {"Price", price},
                {"Amount", amount},   {"Note", note},         {"F_TaoCanFlag", "0"}, {"F_TaoCanChild", "0"},
                {"F_TaoCanName", ""}, {"Input", "张小梅"},    {"F_Flag", ""},        {"F_TransClerk", ""},
                {"F_LuoDanCi", "1"}};
}

json bill(json children, const char *totalQuantity, const char *total)
{
    // The totals are passed in, not summed from the children, so callers keep them consistent:
    // setMealBill gives 3+1+1 = 5 and 54+298+0 = 352.
    return json{{"RoomName", "V08豪华包"}, {"MT_No", "MT20240501008"},       {"PrintNo", "0017"},
                {"DingFangRen", "王经理"}, {"FanFangRen", "李娜"},           {"KeRenShu", "6"},
                {"F_TransClerk", ""},      {"TotalQuantity", totalQuantity}, {"Total", total},
                {"Date", "1714557600"},    {"child", std::move(children)}};
}

// A bill of beer (3 bottles) and a set meal: its head row and one dish.
json setMealBill()
{
    json head = item("欢唱套餐A", "1", "套", "298", "298");
    // Head row of the set meal: flagged as a set meal but not as a child. The split modes skip it,
    // while ordinary tickets still list it.
    head["F_TaoCanFlag"] = "1";
    json dish = item("芝华士12年", "1", "瓶", "0", "0");
    dish["F_TaoCanFlag"] = "1";
    // The dish is both flagged and a child, and F_TaoCanName ties it to the head row by name.
    dish["F_TaoCanChild"] = "1";
    dish["F_TaoCanName"] = "欢唱套餐A";
    return bill(json::array({item("青岛纯生啤酒", "3", "瓶", "18", "54", "冰镇"), head, dish}), "5", "352");
}

json refundBill()
{
    // Quantity and amount are negative, and TuiDanRen is the only key this bill adds. Per-unit
    // splitting turns -2 into two tickets of -1 at the unit price 18.
    json beer = item("青岛纯生啤酒", "-2", "瓶", "18", "-36");
    beer["TuiDanRen"] = "刘主管";
    return bill(json::array({beer}), "-2", "-36");
}

json giftBill()
{
    json snack = item("小吃拼盘", "1", "份", "0", "0");
    // F_Flag "F" marks the gift; Input is changed so the giver line can be told apart from the
    // default order taker.
    snack["Input"] = "陈经理";
    snack["F_Flag"] = "F";
    return bill(json::array({snack}), "1", "0");
}

TPrintSet printSet(const char *id, const char *name, const char *copies, const char *fontSize, const char *firstName,
                   const char *firstMode, const char *secondName = "", const char *secondMode = "")
{
    // Copies, font size and modes stay strings, so the tests can feed non-numeric or out-of-range
    // values and see the layout reject them.
    TPrintSet p;
    p.PrinterID = id;
    p.PrinterName = name;
    p.PrinterNumber = copies;
    p.PrinterFontSize = fontSize;
    p.PrinterFirstName = firstName;
    p.PrinterFirstMode = firstMode;
    p.PrinterSecondName = secondName;
    p.PrinterSecondMode = secondMode;
    return p;
}

std::string jobId(const char *printerId, const char *hand = "", const char *reprint = "")
{
    // The job id is compact JSON: PFS_ID picks the print set, and Hand "1" prints a bill already
    // marked printed. Reprint "1" adds the reprint mark to the title. The already-printed test
    // compares the debug record's PARAMS with this text parsed back.
    return json{
        {"GroupID", "G20240501-17"}, {"PFS_ID", printerId}, {"MT_ID", "MT20240501008"}, {"F_ID", ""}, {"Hand", hand},
        {"Reprint", reprint},        {"YiShuaKa", ""}}
        .dump();
}

// The bar's custom split format and label settings, as the demo venue's
// PFS003 entry carries them.
const char *kBarFormat =
    R"({"options":[{"id":"联标题","begin":"","end":"","textSize":"0"},{"id":"出品点","begin":"出品点:","end":"","textSize":"0"},{"id":"类型","begin":"[","end":"]","textSize":"1"},{"id":"房台号","begin":"房台:","end":"","textSize":"1"},{"id":"流水号","begin":"流水号:","end":"","textSize":"0"},{"id":"品名","begin":"","end":"","textSize":"1"},{"id":"数量","begin":"数量:","end":"","textSize":"0"},{"id":"口味","begin":"口味:","end":"","textSize":"0"},{"id":"落单人","begin":"落单人:","end":"","textSize":"0"},{"id":"打印时间","begin":"","end":"","textSize":"0"}],"tagPrinter":{"use":"1","width":"60","height":"40","left":"20","top":"20"}})";

TPrintSet barPrinter(const char *firstMode)
{
    // Unlike printSet, this goes through makePrintSet from a settings entry, so the custom split
    // format string is parsed too. FirstMode "1" and "2" give the driver receipt and TSPL label
    // cases below.
    json entry{{"ID", "PFS003"},
               {"Name", "酒吧"},
               {"Number", "2"},
               {"FontSize", "0"},
               {"XuShuaKa", "0"},
               {"FirstName", "酒吧联"},
               {"FirstMode", firstMode},
               {"SecondName", "传菜联"},
               {"SecondMode", "0"},
               {"FenKaiChuPinGeShi", "1"},
               {"FenKaiChuPinGeShiSet", kBarFormat}};
    return makePrintSet(entry);
}

class ChuPinFixture : public ::testing::Test {
protected:
    // The clock's 18:30:05 appears only in the debug record's Time; printed times come from the
    // bill's Date. PrinterMode "1" is the network printer case, and the driver test resets it to
    // "0".
    ChuPinFixture() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5))) { printer.PrinterMode = "1"; }

    tl::expected<DanJuResult, std::string> build(const std::string &id, const json &detail)
    {
        // "01" is the bill type passed to the layout. Every build shares the fixture's settings,
        // printer, sink and clock, so one test can see records left by an earlier build.
        auto result = concatChuPinDan("01", id, detail, DanJuContext{sysset, printer, &sink, clock});
        // Whatever the layout writes, the renderers must accept every record.
        if (result) {
            // Parsing every successful result catches records the renderers would refuse, even in
            // tests that only look at part of the output.
            auto parsed = parsePrintContentJson(result->content);
            EXPECT_TRUE(parsed) << parsed.error();
        }
        return result;
    }

    TSysset sysset;
    LayoutPrinter printer;
    // Collects debug records; tests read sink.always() to see whether a skipped print was logged.
    ktv::test::RecordingDebugSink sink;
    ktv::test::ManualClock clock;
};

class ChuPinDan : public ChuPinFixture {};
class ChuPinFenKai : public ChuPinFixture {};

} // namespace

TEST_F(ChuPinDan, OrdinaryTicketGolden)
{
    // A reprint of a bill the cloud already marks as printed: it prints, with
    // the reprint mark, and the runner named on the bill.
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "0", "厨房联", "0")};
    json detail = bill(json::array({item("青岛纯生啤酒", "6", "瓶", "18", "108", "冰镇"),
                                    item("法国波尔多干红葡萄酒珍藏级礼盒装套餐", "1", "盒", "1288", "1288")}),
                       "7", "1396");
    // With Flag "1" the bill counts as printed already; the Reprint "1" in the job id lets it
    // print with "(补打)" after the outlet name.
    detail["Flag"] = "1";
    detail["F_TransClerk"] = "小王";
    // Only the first row's round shows up in the header (落单次：2).
    detail["child"][0]["F_LuoDanCi"] = "2";

    auto result = build(jobId("PFS002", "", "1"), detail);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::Print);
    // The second item's name is cut to "法国波尔多干红葡萄酒珍藏级礼" so the name column ends before the
    // quantity column at 340.
    EXPECT_EQ(render(result->content), expand(R"(align|1
textSize|2
text|***** 厨房联 *****
line|1
text|厨房(补打)
line|1
align|0
textSize|2
text|房台:V08豪华包
textSize|0
lineGap|70
line|1
text|主单: MT20240501008
location|280
text|流水号: 0017
textNewLine|订台人：王经理/李娜
location|280
text|人  数: 6
textNewLine|落单人: 张小梅
location|280
text|落单次：2
textNewLine|<dashes>
line|1
text|品名
location|340
text|数量
location|430
text|金额
textNewLine|<dashes>
line|1
text|青岛纯生啤酒
location|340
text|6瓶
location|430
text|108
line|1
location|60
text|冰镇
line|1
text|法国波尔多干红葡萄酒珍藏级礼
location|340
text|1盒
location|430
text|1288
textNewLine|<dashes>
line|1
text|合计:
location|340
text|7
location|430
text|1396
textNewLine|<dashes>
line|1
align|0
text|传菜人：小王
textNewLine|时间: 2024-05-01 18:00:00
line|6
cut|
)"));
    // A printed ticket leaves nothing in the debug sink.
    EXPECT_TRUE(sink.always().empty());

    // Every record is exactly {"flag", "value"}: the renderers take "size"
    // only for QR codes.
    for (const json &r : result->content) {
        // ordered_json keeps insertion order, so checking the first and second keys proves the
        // record was written as flag first, then value.
        ASSERT_EQ(r.size(), 2u) << r.dump();
        EXPECT_EQ(r.begin().key(), "flag");
        EXPECT_EQ(std::next(r.begin()).key(), "value");
    }
}

TEST_F(ChuPinDan, RefundGiftAndNarrowPaperHeader)
{
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "0", "厨房联", "0")};
    // Narrow paper moves the columns from 340/430 to 270/340 and the right header column from 280
    // to 260.
    printer.PrinterZhiZhangKuanDu = "1";

    auto refund = build(jobId("PFS002"), refundBill());
    ASSERT_TRUE(refund) << refund.error();
    const std::string r = render(refund->content);
    // On a refund the type mark gets its own centred, larger line between the outlet name and the
    // room line.
    EXPECT_NE(r.find("text|厨房\nline|1\nalign|1\ntextSize|2\ntext|[退单]\nline|1\nalign|0\n"), std::string::npos) << r;
    // The refunder replaces the order round.
    EXPECT_NE(r.find("location|260\ntext|退单人：刘主管\ntextNewLine|"), std::string::npos) << r;
    // The refund header has no order-round line at all, not even an empty one.
    EXPECT_EQ(r.find("落单次"), std::string::npos);
    EXPECT_NE(r.find("text|品名\nlocation|270\ntext|数量\nlocation|340\ntext|金额\n"), std::string::npos) << r;
    EXPECT_NE(r.find("text|-2瓶\nlocation|340\ntext|-36\n"), std::string::npos) << r;

    // The gift reuses the same printer settings, so only the bill decides the type mark and the
    // giver line.
    auto gift = build(jobId("PFS002"), giftBill());
    ASSERT_TRUE(gift) << gift.error();
    const std::string g = render(gift->content);
    EXPECT_NE(g.find("text|[赠送]\n"), std::string::npos) << g;
    EXPECT_NE(g.find("textNewLine|赠送人: 陈经理\n"), std::string::npos) << g;
}

TEST_F(ChuPinDan, AlreadyPrintedIsRecordedAndNotPrinted)
{
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "0", "厨房联", "0")};
    json detail = giftBill();
    // Flag "1" without Hand or Reprint in the job id makes the layout skip printing.
    detail["Flag"] = "1";
    const std::string id = jobId("PFS002");

    auto result = build(id, detail);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, DanJuOutcome::AlreadyPrinted);
    EXPECT_TRUE(result->content.empty());
    ASSERT_EQ(sink.always().size(), 1u);
    // The record is one kind character, "4", followed directly by the JSON object.
    ASSERT_EQ(sink.always()[0].substr(0, 1), "4");
    const json record = json::parse(sink.always()[0].substr(1));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it)
        keys.push_back(it.key());
    // Key order matters to the record's reader, hence the ordered comparison rather than a set.
    EXPECT_EQ(keys, (std::vector<std::string>{"ThreadId", "Time", "Exception", "PARAMS", "RESULT"}));
    EXPECT_FALSE(record["ThreadId"].get<std::string>().empty());
    EXPECT_EQ(record["Time"], "2024-05-01 18:30:05");
    EXPECT_EQ(record["Exception"], "出品单已打印,放弃打印");
    EXPECT_EQ(record["PARAMS"], json::parse(id));
    // RESULT holds the whole bill as received, Flag included.
    EXPECT_EQ(record["RESULT"], detail);
    // Compact, as the debug store uploads it.
    EXPECT_EQ(sink.always()[0].find('\n'), std::string::npos);

    // Asked for by hand: printed after all, nothing recorded.
    auto manual = build(jobId("PFS002", "1"), detail);
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(manual->outcome, DanJuOutcome::Print);
    EXPECT_FALSE(manual->content.empty());
    // Still one record: the forced print added none.
    EXPECT_EQ(sink.always().size(), 1u);
}

TEST_F(ChuPinDan, ReplyPrinterFieldsOverrideTheSettings)
{
    // The settings give font size "1", a name, one copy and no second copy; the reply's fields
    // below replace all but the font size.
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "1", "厨房联", "0")};
    json detail = giftBill();
    detail["PrinterName"] = "后厨";
    detail["PrinterNumber"] = "2";
    detail["PrinterFirstName"] = "加急联";
    detail["PrinterSecondName"] = "传菜联";
    // An empty second mode from the reply still yields an ordinary second ticket, as t[1] shows.
    detail["PrinterSecondMode"] = "";

    auto result = build(jobId("PFS002"), detail);
    ASSERT_TRUE(result) << result.error();
    // ZiTiDaXiao comes from the settings' font size, since the reply carries none.
    EXPECT_EQ(result->ZiTiDaXiao, "1");
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 2u);
    // Takes the first ticket up to and including its first "line|1\n" (7 characters), which is the
    // title block with the reply's first name.
    EXPECT_EQ(t[0].substr(0, t[0].find("line|1\n", 0) + 7), "align|1\ntextSize|2\ntext|***** 加急联 *****\nline|1\n");
    EXPECT_NE(t[0].find("text|后厨\n"), std::string::npos);
    EXPECT_NE(t[1].find("text|***** 传菜联 *****\n"), std::string::npos);
    // The larger print of the printer's own settings stays.
    EXPECT_NE(t[1].find("textSize|3\ntext|房台:V08豪华包\ntextSize|1\n"), std::string::npos) << t[1];
}

TEST_F(ChuPinDan, CopiesAndBadNumbers)
{
    struct Row {
        const char *name;
        // A job naming a printer that no print set carries is not an error; it yields no tickets.
        const char *printerId; // "" : the job names a printer this worker lacks
        const char *copies;
        const char *firstQuantity;
        const char *firstMode;
        bool fails;
        size_t tickets;
    };
    // "one unit split" gives one ticket: mode "2" splits quantity 1 into one unit. "two copies" in
    // mode "0" gives two ordinary tickets. A 5000-unit quantity fails only because mode "2" would
    // make a ticket per unit.
    const Row rows[] = {
        {"unknown printer prints nothing", "", "", "1", "0", false, 0},
        {"zero copies", "PFS002", "0", "1", "0", false, 0},
        {"copies not a number", "PFS002", "两", "1", "0", true, 0},
        {"copies out of reason", "PFS002", "100", "1", "0", true, 0},
        {"first quantity not whole", "PFS002", "1", "1.5", "0", true, 0},
        {"first quantity missing", "PFS002", "1", "", "0", true, 0},
        {"one unit split", "PFS002", "1", "1", "2", false, 1},
        {"per-unit quantity beyond reason", "PFS002", "1", "5000", "2", true, 0},
        {"two copies", "PFS002", "2", "1", "0", false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        printer.FPrintSets = {printSet("PFS002", "厨房", row.copies, "0", "厨房联", row.firstMode)};
        json detail = giftBill();
        detail["child"][0]["Quantity"] = row.firstQuantity;
        // An empty printerId sends "PFS999", which no print set in FPrintSets carries.
        auto result = build(jobId(row.printerId[0] ? row.printerId : "PFS999"), detail);
        // Success or failure must match the row; the message shows whichever side came back.
        EXPECT_EQ(!result, row.fails) << (result ? render(result->content) : result.error());
        if (!result)
            continue;
        EXPECT_EQ(result->outcome, DanJuOutcome::Print);
        EXPECT_EQ(tickets(result->content).size(), row.tickets);
        if (row.tickets == 0) {
            // An empty job still succeeds with the content text "[]".
            EXPECT_EQ(result->contentText(), "[]");
        }
    }

    // In mode "2" only the split items are counted, so a bad quantity on a
    // later item fails the job too.
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "0", "厨房联", "2")};
    json detail = setMealBill();
    // Child 2 is the set-meal dish; its bad quantity must name the dish in the error even though
    // the beer before it is fine.
    detail["child"][2]["Quantity"] = "一";
    auto result = build(jobId("PFS002"), detail);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("芝华士12年"), std::string::npos) << result.error();
}

TEST_F(ChuPinFenKai, ThreeCopiesFirstSplitPerUnit)
{
    // Copy 1 splits per unit, copies 2 and 3 are ordinary tickets; the third
    // has no title of its own.
    printer.FPrintSets = {printSet("PFS002", "厨房", "3", "0", "厨房联", "2", "传菜联", "")};
    // Split copy: beer 3 units gives three tickets, the head row none and the dish one, so four.
    // Two ordinary copies follow, six in all.
    auto result = build(jobId("PFS002"), setMealBill());
    ASSERT_TRUE(result) << result.error();
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 6u);

    for (int unit = 1; unit <= 3; ++unit) {
        SCOPED_TRACE(unit);
        const std::string &ticket = t[size_t(unit - 1)];
        EXPECT_NE(ticket.find("text|***** 厨房联 *****\n"), std::string::npos);
        // Split serials read "<PrintNo>-<item>-<unit>", counting items after the head row is
        // skipped: beer is item 1, units 1 to 3.
        EXPECT_NE(ticket.find("text|流水号: 0017-1-" + std::to_string(unit) + "\n"), std::string::npos) << ticket;
        EXPECT_NE(
            ticket.find("textNewLine|品名：青岛纯生啤酒\ntextNewLine|数量：1瓶\ntextSize|0\ntextNewLine|金额：18\n"
                        "textNewLine|冰镇\n"),
            std::string::npos)
            << ticket;
    }
    // The set meal's head row gets no ticket; its dish is item 2 and names
    // the set meal.
    EXPECT_NE(t[3].find("text|流水号: 0017-2-1\n"), std::string::npos) << t[3];
    EXPECT_NE(t[3].find("textNewLine|品名：芝华士12年\n"), std::string::npos);
    EXPECT_NE(t[3].find("textNewLine|套餐主项：欢唱套餐A\n"), std::string::npos);
    for (const std::string &ticket : t)
        EXPECT_EQ(ticket.find("品名：欢唱套餐A"), std::string::npos);

    EXPECT_NE(t[4].find("text|***** 传菜联 *****\n"), std::string::npos);
    EXPECT_NE(t[4].find("text|流水号: 0017\n"), std::string::npos);
    // The ordinary ticket lists every row, the head included.
    EXPECT_NE(t[4].find("text|欢唱套餐A\nlocation|340\ntext|1套\n"), std::string::npos) << t[4];
    // The third copy uses the empty second mode's empty title, so only the asterisks and two
    // spaces remain.
    EXPECT_NE(t[5].find("text|*****  *****\n"), std::string::npos) << t[5];
    // From the outlet name onward the second and third copies are identical.
    EXPECT_EQ(t[4].substr(t[4].find("text|厨房")), t[5].substr(t[5].find("text|厨房")));
}

TEST_F(ChuPinFenKai, RefundPerUnitGolden)
{
    // Two refunded bottles on the fruit room's printer (larger print, split
    // per unit): two tickets of "-1" at the unit price.
    printer.FPrintSets = {printSet("PFS004", "水果房", "1", "1", "水果联", "2", "传菜联", "0")};
    // Font size "1" raises the room and item lines to textSize 3 and the rest to 1. Two copies'
    // worth is not printed, because copies is "1", so only the split first copy appears.
    auto result = build(jobId("PFS004"), refundBill());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->ZiTiDaXiao, "1");
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 2u);
    const std::string golden = expand(R"(align|1
textSize|2
text|***** 水果联 *****
line|1
text|水果房
line|1
align|1
textSize|2
text|[退单]
line|1
align|0
textSize|3
text|房台:V08豪华包
textSize|1
lineGap|70
line|1
text|主单: MT20240501008
location|280
text|流水号: 0017-1-<unit>
textNewLine|订台人：王经理/李娜
location|280
text|  人数: 6
textNewLine|落单人: 张小梅
location|280
text|退单人：刘主管
textNewLine|<dashes>
textSize|3
textNewLine|品名：青岛纯生啤酒
textNewLine|数量：-1瓶
textSize|1
textNewLine|金额：18
textNewLine|<dashes>
line|1
align|0
text|时间: 2024-05-01 18:00:00
line|6
cut|
)");
    for (int unit = 1; unit <= 2; ++unit) {
        std::string expected = golden;
        // 6 is the length of "<unit>"; each copy differs only in the unit number of its serial.
        expected.replace(expected.find("<unit>"), 6, std::to_string(unit));
        EXPECT_EQ(t[size_t(unit - 1)], expected);
    }
}

TEST_F(ChuPinFenKai, PerItemKeepsQuantityAndAmount)
{
    printer.FPrintSets = {printSet("PFS002", "厨房", "1", "0", "厨房联", "1")};
    json detail = setMealBill();
    // The name is given ideographic spaces, and the split ticket prints it without them.
    detail["child"][0]["FoodName"] = "青岛　纯生　啤酒";
    // Mode "1" makes one ticket per item, keeping its full quantity (3) and amount (54). The head
    // row is skipped again, so there are two tickets with serials "-1" and "-2".
    auto result = build(jobId("PFS002"), detail);
    ASSERT_TRUE(result) << result.error();
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NE(t[0].find("text|流水号: 0017-1\n"), std::string::npos) << t[0];
    EXPECT_NE(t[0].find("textNewLine|品名：青岛纯生啤酒\ntextNewLine|数量：3瓶\ntextSize|0\ntextNewLine|金额：54\n"),
              std::string::npos)
        << t[0];
    EXPECT_NE(t[1].find("text|流水号: 0017-2\n"), std::string::npos) << t[1];
}

TEST_F(ChuPinFenKai, CustomFormatOnDriverPrinterIsAReceipt)
{
    // The label settings say "use", but a driver printer cannot take TSPL.
    printer.PrinterMode = "0";
    // barPrinter goes through makePrintSet, so the bar's custom split format is read from
    // kBarFormat.
    printer.FPrintSets = {barPrinter("1")};
    auto result = build(jobId("PFS003"), giftBill());
    ASSERT_TRUE(result) << result.error();
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 2u); // the split copy, then the ordinary second copy
    // The fields follow the option order of kBarFormat, each with its begin text. Option textSize
    // "1" prints at 2 and "0" at 0, and each field is preceded by line|1.
    EXPECT_EQ(t[0], R"(align|0
lineGap|70
textSize|0
text|酒吧联
textSize|0
line|1
text|出品点:酒吧
textSize|2
line|1
text|[赠送]
textSize|2
line|1
text|房台:V08豪华包
textSize|0
line|1
text|流水号:0017-1
textSize|2
line|1
text|小吃拼盘
textSize|0
line|1
text|数量:1份
textSize|0
line|1
text|赠送人:陈经理
textSize|0
line|1
text|2024-05-01 18:00:00
line|6
cut|
)");
    // No TSPL font name may appear anywhere, not even in the ordinary copy.
    EXPECT_EQ(result->content.dump().find("TSS24"), std::string::npos);
}

TEST_F(ChuPinFenKai, CustomFormatOnNetworkPrinterIsATsplLabel)
{
    // PrinterMode stays "1" from the fixture, so FirstMode "2" with the label "use" setting yields
    // TSPL labels.
    printer.FPrintSets = {barPrinter("2")};
    auto result = build(jobId("PFS003", "", "1"), refundBill());
    ASSERT_TRUE(result) << result.error();
    const auto t = tickets(result->content);
    ASSERT_EQ(t.size(), 3u); // two labels, then the ordinary second copy
    // Rows start at y 20 and step 30 after a normal field, 50 between two double fields and 52
    // from double to normal: 80 to 130 to 182. The refund row has an empty Note, and the 口味 option
    // gives no line.
    const std::string golden = R"golden(text|SIZE 60 mm,40 mm\r\n
text|GAP 2 mm,0 mm\r\n
text|SPEED 4\r\n
text|DENSITY 8\r\n
text|DIRECTION 0\r\n
text|CLS\r\n
text|TEXT 20,20,"TSS24.BF2",0,1,1,"酒吧联(补打)"\r\n
text|TEXT 20,50,"TSS24.BF2",0,1,1,"出品点:酒吧"\r\n
text|TEXT 20,80,"TSS24.BF2",0,1,2,"[退单]"\r\n
text|TEXT 20,130,"TSS24.BF2",0,1,2,"房台:V08豪华包"\r\n
text|TEXT 20,182,"TSS24.BF2",0,1,1,"流水号:0017-1-<unit>"\r\n
text|TEXT 20,212,"TSS24.BF2",0,1,2,"青岛纯生啤酒"\r\n
text|TEXT 20,264,"TSS24.BF2",0,1,1,"数量:-1瓶"\r\n
text|TEXT 20,294,"TSS24.BF2",0,1,1,"退单人:刘主管"\r\n
text|TEXT 20,324,"TSS24.BF2",0,1,1,"2024-05-01 18:00:00"\r\n
text|PRINT 1,1\r\n
)golden";
    for (int unit = 1; unit <= 2; ++unit) {
        std::string expected = golden;
        expected.replace(expected.find("<unit>"), 6, std::to_string(unit));
        EXPECT_EQ(t[size_t(unit - 1)], expected);
    }
    EXPECT_NE(t[2].find("text|***** 传菜联 *****\n"), std::string::npos);
    EXPECT_NE(t[2].find("cut|"), std::string::npos);

    // On the wire a label is nothing but its TSPL lines in the printer's
    // code page: no receipt command may reach the label printer.
    json firstLabel = json::array();
    std::string tspl;
    // Collects the first label's records and the concatenated TSPL text, stopping after its PRINT.
    for (const json &r : result->content) {
        firstLabel.push_back(r);
        tspl += r.at("value").get<std::string>();
        if (r.at("value") == "PRINT 1,1\r\n")
            break;
    }
    auto records = parsePrintContentJson(firstLabel);
    ASSERT_TRUE(records) << records.error();
    auto bytes = encodeEscPos(*records);
    ASSERT_TRUE(bytes) << bytes.error();
    // The encoded bytes must equal the TSPL text converted to the ANSI code page, with no receipt
    // command added, and must decode back to it.
    EXPECT_EQ(*bytes, toAnsi(tspl));
    EXPECT_EQ(fromAnsi(*bytes), tspl);
}

TEST_F(ChuPinFenKai, FieldValues)
{
    printer.FPrintSets = {barPrinter("2")};
    json detail = refundBill();
    detail["child"][0]["Note"] = "常温";
    // Reads the bill with the bar's print set; the ticket below is built by hand so each field
    // lookup can be checked on its own.
    auto b = readChuPinDanBill(detail, barPrinter("2"), false, printer, clock);
    ASSERT_TRUE(b) << b.error();
    ChuPinItem beer = b->items.at(0);
    beer.FoodName = "青岛　纯生";
    // The ticket supplies the title, serial, quantity and amount, which the lookups return
    // unchanged.
    FenKaiTicket t{"酒吧联", "2", &beer, "0017-1-2", "-1瓶", "18"};

    const std::pair<const char *, const char *> rows[] = {
        {"联标题", "酒吧联"},
        {"出品点", "酒吧"},
        {"类型", "退单"},
        {"房台号", "V08豪华包"},
        {"主单号", "MT20240501008"},
        {"流水号", "0017-1-2"},
        {"订台人", "王经理/李娜"},
        {"人数", "6"},
        {"落单人", "刘主管"},
        {"品名", "青岛纯生"},
        {"数量", "-1瓶"},
        {"金额", "18"},
        {"口味", "常温"},
        {"打印时间", "2024-05-01 18:00:00"},
        {"桌号", ""},
    };
    // 落单人 yields the refunder on a refund bill, 品名 drops the ideographic space, and an id the code
    // does not handle (桌号) yields an empty string.
    for (const auto &[id, value] : rows)
        EXPECT_EQ(fenKaiFieldValue(id, *b, t), value) << id;

    // Without a refund the field names who entered the order.
    auto plain = readChuPinDanBill(giftBill(), barPrinter("2"), false, printer, clock);
    ASSERT_TRUE(plain);
    EXPECT_EQ(fenKaiFieldValue("落单人", *plain, t), "陈经理");
}
