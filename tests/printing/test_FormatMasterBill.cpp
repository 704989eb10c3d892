// The master bill in a venue's custom bill format: the sections one by one
// (sum options, detail groups, member rows) and whole bills.
#include "SettlementBillFixture.h"

#include "printing/layouts/BillFormatSections.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/FormatMasterBill.h"

#include <functional>
#include <optional>

using namespace ktv;
using namespace ktv::test;

namespace {

// Builds one format option as the venue format stores it, with every value a string: the id
// doubles as the name, the alias is empty and the option is visible. Entries in extra are assigned
// after the defaults, so {{"hidden","1"}} replaces "0", and a key not in the defaults is added.
OJson option(const char *id, const char *size, OJson extra = OJson::object())
{
    OJson o{{"id", id}, {"name", id}, {"alias", ""}, {"textSize", size}, {"hidden", "0"}};
    // Overrides run after the defaults so that a caller's value always wins over the default for
    // the same key.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o[it.key()] = it.value();
    return o;
}

// Wraps options in a sum section. Its location is the x position of the second option sharing a
// line; the expected records show location|280 by default and location|250 for the room block.
OJson sumSection(OJson options, const char *location = "280")
{
    return OJson{{"location", location}, {"options", std::move(options)}};
}

// Builds one table column. The first column sits at location "0" and prints no location record,
// while each later column is preceded by its own location record, as the golden tables show (200,
// 302, 362, 440).
OJson column(const char *id, const char *name, const char *location, OJson extra = OJson::object())
{
    OJson c{{"id", id},        {"name", name},           {"alias", ""},      {"hidden", "0"}, {"location", location},
            {"textSize", "0"}, {"contentTextSize", "0"}, {"maxLength", "0"}, {"single", "0"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        c[it.key()] = it.value();
    return c;
}

// Builds one detail group with no footer. footerRightSpace "4" pads each footer text with four
// full-width spaces ("小计：514" plus four), while "2" in the flower group gives two and "0" gives
// none.
OJson group(const char *id, const char *name, OJson extra = OJson::object())
{
    OJson g{{"id", id},
            {"name", name},
            {"alias", ""},
            {"textSize", "0"},
            {"hidden", "0"},
            {"moneyHidden", "0"},
            {"noteHidden", "0"},
            {"footer", OJson::array()},
            {"footerRightSpace", "4"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        g[it.key()] = it.value();
    return g;
}

// Every row carries a size value even though the shown format hides that column. The golden output
// still prints location|200 with an empty text for it, so hiding a column blanks it without
// dropping its position.
OJson row(const char *name, const char *quantity, const char *price, const char *amount, const char *note = "")
{
    return OJson{{"名称", name},  {"规格", "500ml"}, {"数量", quantity},
                 {"单价", price}, {"金额", amount},  {"备注", note}};
}

// The consumption table of a venue: a long name cut to 6 characters, the
// size (GuiGe) column hidden, gifts without prices, refunds hidden, the
// flower tab's groups.
OJson billDetailSection()
{
    // The title is hidden, so no title line precedes the header. moneyHidden on the gift group
    // blanks its price and amount cells. The refund group is hidden and never prints. The flower
    // payment group is hidden and noteHidden: it prints only in the flower part, without its note
    // line. The flower fee footer has hiddenLink and a "0" value, so it is left out.
    return OJson{
        {"title", option("消费明细", "0", {{"hidden", "1"}})},
        {"options", OJson::array({column("名称", "项目名称", "0", {{"maxLength", "6"}}),
                                  column("规格", "规格", "200", {{"hidden", "1"}}), column("数量", "数量", "302"),
                                  column("单价", "单价", "362"), column("金额", "金额", "440")})},
        {"groups",
         OJson::array(
             {group("消费数组", "消费项目", {{"footer", OJson::array({option("消费小计", "0", {{"name", "小计"}})})}}),
              group("赠送数组", "赠送项目",
                    {{"alias", "经理赠送"},
                     {"moneyHidden", "1"},
                     {"footer", OJson::array({option("赠送合计", "0", {{"hiddenLink", "1"}})})}}),
              group("退单数组", "已退项目", {{"hidden", "1"}}),
              group("花单数组", "花单项目",
                    {{"alias", "鲜花"},
                     {"footer", OJson::array({option("花单手续费", "0", {{"name", "手续费"}, {"hiddenLink", "1"}}),
                                              option("花单合计额", "1", {{"name", "小计"}})})},
                     {"footerRightSpace", "2"}}),
              group("花单支付数组", "花单支付", {{"hidden", "1"}, {"noteHidden", "1"}})})}};
}

// The detail's values for that table, keyed by the format's ids.
OJson formatDetail()
{
    // Totals are keyed by id plus a part suffix. The consumption bill reads _消费 (514), the flower
    // bill reads _花单 (198) and the combined receipt reads _消费和花单 (712), as the whole-bill tests
    // assert. The cashier value is empty here, yet the rendered bills show a cashier name, which
    // comes from the fixture's context.
    return OJson{
        {"Flag", "0"},
        {"MT_State", "A"},
        {"Print_Time", "1714559400"},
        {"消费数组", OJson::array({row("青岛纯生啤酒", "12瓶", "18", "216"),
                                   row("欢唱套餐A", "1套", "298", "298", "含:芝华士12年1瓶")})},
        {"消费小计", "514"},
        {"赠送数组", OJson::array({row("小吃拼盘", "1份", "38", "0", "陈经理赠")})},
        {"赠送合计", "38"},
        {"退单数组", OJson::array({row("青岛纯生啤酒", "-2瓶", "18", "-36")})},
        {"花单数组", OJson::array({row("鲜花(玫瑰)", "2束", "99", "198", "推销人:小雪")})},
        {"花单支付数组", OJson::array({row("微信支付", "", "", "100", "尾号1234")})},
        {"花单手续费", "0"},
        {"花单合计额", "198"},
        {"时段数组", OJson::array()},
        {"房台号", "V08豪华包"},
        {"订房人", "王经理"},
        {"主单号", "MT20240501008/1次"},
        {"流水号", "JZ0501021"},
        {"消费合计_消费", "514"},
        {"消费合计_花单", "198"},
        {"消费合计_消费和花单", "712"},
        {"已付金额_消费", "500"},
        {"未付金额_消费", "14"},
        {"已付金额_花单", "100"},
        {"未付金额_花单", "98"},
        {"实收金额_消费和花单", "600"},
        {"会员支付数组", OJson::array({OJson{{"卡类型", "金卡"}, {"卡号", "88000123"}, {"本金支付", "100"}}})},
        {"收银员", ""},
        {"打印时间", "2024-05-01 18:30"},
    };
}

// Helpers render one section into a compact BillLines over an empty array and return the records
// as text, so each expectation compares one string.
class BillFormat : public SettlementBillFixture {
protected:
    // A failed append is reported as a non-fatal test failure carrying the error, and whatever was
    // appended is still rendered so the mismatch is visible too.
    std::string sumOptions(const OJson &section, const OJson &values, std::string_view suffix = {},
                           const std::optional<std::string> &separator = std::nullopt)
    {
        OJson content = OJson::array();
        BillLines lines(content, printer, BillLines::Mode::Compact);
        auto done = appendSumOptions(lines, section, values, suffix, separator, sysset);
        EXPECT_TRUE(done) << done.error();
        return renderRecords(content);
    }

    // Same pattern as sumOptions, but the part decides which groups are kept.
    std::string detailGroups(const OJson &section, const OJson &detail, BillPart part)
    {
        OJson content = OJson::array();
        BillLines lines(content, printer, BillLines::Mode::Compact);
        auto done = appendDetailGroups(lines, section, detail, part);
        EXPECT_TRUE(done) << done.error();
        return renderRecords(content);
    }

    // The venue's format: its name and retitled bills, the room block, the
    // consumption table, the totals, paid amounts, member cards and footer.
    void useFormat()
    {
        // Aliases retitle the consumption and receipt bills. The staff bill's entry is hidden, yet
        // TitleBlock expects that bill to print its own name.
        sysset.topTitleInfo =
            OJson{{"options", OJson::array({option("场所名称", "2"), option("消费账单", "3", {{"alias", "消费清单"}}),
                                            option("收款账单", "3", {{"alias", "结账单"}}),
                                            option("员工内结单B", "2", {{"hidden", "1"}})})}};
        // Location "250" puts each second option of a line at location|250. textNewLine ends the
        // line after that option, giving two lines of two options each.
        sysset.roomSumInfo =
            sumSection(OJson::array({option("房台号", "1"), option("订房人", "1", {{"textNewLine", "1"}}),
                                     option("主单号", "0"), option("流水号", "0", {{"textNewLine", "1"}})}),
                       "250");
        // The time-slot table has no rows in formatDetail, so it adds nothing to any bill.
        sysset.timeDetail = OJson{{"options", OJson::array({column("项目", "项目", "0")})},
                                  {"groups", OJson::array({group("时段数组", "时段计费")})}};
        sysset.billDetail = billDetailSection();
        // suffix "1" makes the option read its part-suffixed value; the gift total has hiddenLink
        // and shows only while its value is nonzero.
        sysset.billSumInfo =
            sumSection(OJson::array({option("消费合计", "1", {{"suffix", "1"}}),
                                     option("赠送合计", "1", {{"hiddenLink", "1"}, {"textNewLine", "1"}})}));
        sysset.settleBillSumInfo =
            sumSection(OJson::array({option("已付金额", "1", {{"suffix", "1"}}),
                                     option("未付金额", "1", {{"suffix", "1"}, {"textNewLine", "1"}})}));
        sysset.paymentBillSumInfo = sumSection(OJson::array({option("实收金额", "1", {{"suffix", "1"}})}));
        // Member payments are a list printed under a centred title. In the golden output they
        // appear only in the consumption bill, not in the flower bill.
        sysset.vipPayDetail =
            OJson{{"id", "会员支付数组"},
                  {"title", option("会员支付", "0", {{"alias", "------会员支付------"}})},
                  {"location", "280"},
                  {"options", OJson::array({option("卡类型", "0"), option("卡号", "0", {{"textNewLine", "1"}}),
                                            option("本金支付", "0")})}};
        // The custom-text option prints its alias alone, without a label or colon.
        sysset.bottomSumInfo =
            sumSection(OJson::array({option("收银员", "0"), option("打印时间", "0", {{"textNewLine", "1"}}),
                                     option("自定义内容", "0", {{"alias", "谢谢惠顾，欢迎再次光临！"}})}));
        sysset.billFormat = OJson{{"topTitleInfo", sysset.topTitleInfo}};
    }

    // Passes the result back unchanged after the fixture checks that it renders, so tests can read
    // either the content or the error.
    tl::expected<DanJuResult, std::string> build(const std::string &id, const OJson &detail)
    {
        auto result = concatFormatMasterBill("11", id, detail, context());
        expectRenderable(result);
        return result;
    }
};

} // namespace

TEST_F(BillFormat, SumOptions)
{
    // With hiddenLink, a value of "0" or "" hides the option entirely, as the first and eleventh
    // rows show.
    const OJson gift = sumSection(OJson::array({option("赠送合计", "0", {{"hiddenLink", "1"}})}));
    // The receivable hides while there is no discount and it equals the total.
    const OJson receivable = sumSection(OJson::array({option("应收金额", "1",
                                                             {{"suffix", "1"},
                                                              {"hiddenLink", "1"},
                                                              {"hiddenLinkEmpty", {"优惠合计"}},
                                                              {"hiddenLinkEqual", {"消费合计"}}})}));
    // 订房人 ends the first line at location 280 beside 房台号; 带房人 also has textNewLine but starts
    // alone on the next line. The shared line prints at size 1 because one of its options is size
    // 1.
    const OJson pair = sumSection(
        OJson::array({option("房台号", "0"), option("订房人", "1", {{"alias", "订台人"}, {"textNewLine", "1"}}),
                      option("带房人", "0", {{"textNewLine", "1"}})}));
    // Expected output shows the cashier filled from the fixture despite an empty value, and the
    // signature printing only its label with the given value dropped.
    const OJson footer =
        sumSection(OJson::array({option("收银员", "0"), option("挂账人签字", "0", {{"textNewLine", "1"}}),
                                 option("自定义内容", "0", {{"alias", "谢谢惠顾"}})}));
    // QR option: while the value is non-empty, the alias prints centred, a qrCode record follows
    // with size 300, and alignment returns to left.
    const OJson qr = sumSection(OJson::array(
        {option("QR", "0", {{"name", "扫码支付"}, {"alias", "扫下方二维码进行支付"}, {"hiddenLink", "1"}})}));
    // Each case fixes the section, its values, the key suffix, an optional separator, the bill
    // size and the exact expected records.
    struct Row {
        const char *name;
        OJson section, values;
        const char *suffix;
        std::optional<std::string> separator;
        const char *billSize;
        const char *expected;
    };
    const Row rows[] = {
        {"linked option with a zero value", gift, {{"赠送合计", "0"}}, "", std::nullopt, "0", ""},
        {"linked option with a value",
         gift,
         {{"赠送合计", "38"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|0\ntext|赠送合计:38\n"},
        {"receivable equal to the total, no discount",
         receivable,
         {{"应收金额_消费", "646"}, {"优惠合计_消费", "0"}, {"消费合计_消费", "646"}},
         "_消费",
         std::nullopt,
         "0",
         ""},
        {"receivable after a discount",
         receivable,
         {{"应收金额_消费", "626"}, {"优惠合计_消费", "20"}, {"消费合计_消费", "646"}},
         "_消费",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|1\ntext|应收金额:626\n"},
        {"receivable differing from the total",
         receivable,
         {{"应收金额_消费和花单", "840"}, {"优惠合计_消费和花单", ""}, {"消费合计_消费和花单", "844"}},
         "_消费和花单",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|1\ntext|应收金额:840\n"},
        {"sizes 0 then 1 get a dashed line",
         sumSection(OJson::array({option("低消", "0"), option("消费合计", "1")})),
         {{"低消", "800"}, {"消费合计", "646"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|0\ntext|低消:800\nline|1\ntext|<split>\nline|1\ntextSize|1\ntext|消费合计:646\n"},
        {"equal sizes do not",
         sumSection(OJson::array({option("消费合计", "1"), option("应收金额", "1")})),
         {{"消费合计", "646"}, {"应收金额", "646"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|1\ntext|消费合计:646\nline|1\ntext|应收金额:646\n"},
        {"two options share a line, the third starts one",
         pair,
         {{"房台号", "V08"}, {"订房人", "王经理"}, {"带房人", "李娜"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|1\ntext|房台号:V08\nlocation|280\ntext|订台人:王经理\n"
         "line|1\ntextSize|0\ntext|带房人:李娜\n"},
        {"cashier, signature and custom text",
         footer,
         {{"收银员", ""}, {"挂账人签字", "刘总"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|0\ntextSize|0\ntext|收银员:赵收银\nlocation|280\ntext|挂账人签字:\nline|1\ntext|谢谢惠顾\n"},
        {"separator before visible options",
         gift,
         {{"赠送合计", "38"}},
         "",
         "<solid>",
         "0",
         "line|1\nalign|0\ntextSize|0\ntext|<solid>\nline|1\ntext|赠送合计:38\n"},
        {"no separator when nothing shows", gift, {{"赠送合计", ""}}, "", "<solid>", "0", ""},
        {"QR code",
         qr,
         {{"QR", "https://pay.example.com/q/1"}},
         "",
         std::nullopt,
         "0",
         "line|1\nalign|1\ntextSize|0\ntext|扫下方二维码进行支付\nline|1\nqrCode|https://pay.example.com/q/1|300\n"
         "align|0\n"},
        {"no QR code", qr, {{"QR", ""}}, "", std::nullopt, "0", ""},
        {"large bill size",
         gift,
         {{"赠送合计", "38"}},
         "",
         std::nullopt,
         "1",
         "line|1\nalign|0\ntextSize|121\ntext|赠送合计:38\n"},
    };
    // SCOPED_TRACE names the failing case, because all cases share one assertion.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Bill size is set for every case, since the fixture keeps it between iterations and the
        // last case changes it.
        setBillSize(r.billSize);
        std::optional<std::string> separator;
        // The separator goes through the same placeholder expansion as the expected text, so
        // <solid> compares equal on both sides.
        if (r.separator)
            separator = expand(*r.separator);
        EXPECT_EQ(sumOptions(r.section, r.values, r.suffix, separator), expand(r.expected));
    }
}

// Both parts together: the refund and flower-payment groups, both hidden, are absent; the flower
// fee footer ("0" with hiddenLink) is dropped; and only the flower total footer switches to size
// 1.
TEST_F(BillFormat, DetailGroupsOfBothPartsGolden)
{
    EXPECT_EQ(detailGroups(billDetailSection(), formatDetail(), BillPart::Both), expand(R"(line|1
align|0
textSize|0
text|<solid>
line|1
text|项目名称
location|200
text|
location|302
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<split>
line|1
align|1
text|消费项目
line|1
align|0
text|青岛纯生啤酒
location|200
text|
location|302
text|12瓶
location|362
text|18
location|440
text|216
line|1
text|欢唱套餐A
location|200
text|
location|302
text|1套
location|362
text|298
location|440
text|298
textNewLine|含:芝华士12年1瓶
line|1
align|2
text|小计：514　　　　
line|1
align|1
text|经理赠送
line|1
align|0
text|小吃拼盘
location|200
text|
location|302
text|1份
location|362
text|
location|440
text|
textNewLine|陈经理赠
line|1
align|2
text|赠送合计：38　　　　
line|1
align|1
text|鲜花
line|1
align|0
text|鲜花(玫瑰)
location|200
text|
location|302
text|2束
location|362
text|99
location|440
text|198
textNewLine|推销人:小雪
line|1
align|2
textSize|1
text|小计：198　　
)"));
}

// Lists the group titles each part keeps: Both keeps every visible group, Consumption keeps the
// consumption and gift groups, and Flower keeps its two groups even though the payment group is
// hidden.
TEST_F(BillFormat, DetailGroupsByPart)
{
    struct Row {
        const char *name;
        BillPart part;
        std::vector<std::string> groups;
    };
    const Row rows[] = {
        {"both parts: every group not hidden", BillPart::Both, {"消费项目", "经理赠送", "鲜花"}},
        {"consumption part", BillPart::Consumption, {"消费项目", "经理赠送"}},
        {"flower part: its two groups, hidden or not", BillPart::Flower, {"鲜花", "花单支付"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        OJson content = OJson::array();
        BillLines lines(content, printer, BillLines::Mode::Compact);
        ASSERT_TRUE(appendDetailGroups(lines, billDetailSection(), formatDetail(), r.part));
        // Group names are the centred texts after the table header.
        std::vector<std::string> names;
        // Tracks the current alignment, because an align record is emitted only when the alignment
        // changes; later text records inherit it.
        std::string alignment;
        for (const OJson &record : content) {
            if (record["flag"] == "align")
                alignment = record["value"];
            // Only centred texts are taken, which after the left-aligned header are exactly the
            // group titles.
            if (record["flag"] == "text" && alignment == "1")
                names.push_back(record["value"]);
        }
        EXPECT_EQ(names, r.groups);
    }

    // Nothing at all when no kept group has rows, not even the table header.
    OJson untimed = formatDetail();
    const OJson timeSection{{"options", OJson::array({column("项目", "项目", "0")})},
                            {"groups", OJson::array({group("时段数组", "时段计费")})}};
    EXPECT_EQ(detailGroups(timeSection, untimed, BillPart::Both), "");
}

// A column marked single prints alone on its row's line; the remaining cells then start a new line
// with an empty first text before their locations. In the header the single column does not break
// the line.
TEST_F(BillFormat, SingleColumnEndsItsLine)
{
    const OJson section{
        {"title", option("包房消费信息", "1")},
        {"options", OJson::array({column("项目", "项目", "0", {{"single", "1"}}), column("时长", "时长", "302"),
                                  column("金额", "金额(原价/实收)", "440")})},
        {"groups", OJson::array({group("时段数组", "时段计费",
                                       {{"footer", OJson::array({option("房费合计", "1", {{"hiddenLink", "1"}})})},
                                        {"footerRightSpace", "0"}})})}};
    const OJson detail{
        {"时段数组",
         OJson::array(
             {OJson{{"项目", "15:00-18:00 欢唱时段"}, {"时长", "180分钟"}, {"金额", "360/300"}, {"备注", "3小时"}}})},
        {"房费合计", "300"}};
    // The title is size 1 and centred, and the footer has footerRightSpace "0", so the total
    // prints without padding.
    EXPECT_EQ(detailGroups(section, detail, BillPart::Consumption), expand(R"(line|1
align|0
textSize|0
text|<solid>
line|1
align|1
textSize|1
text|包房消费信息
line|1
align|0
textSize|0
text|项目
location|302
text|时长
location|440
text|金额(原价/实收)
line|1
text|<split>
line|1
align|1
text|时段计费
line|1
align|0
text|15:00-18:00 欢唱时段
line|1
text|
location|302
text|180分钟
location|440
text|360/300
textNewLine|3小时
line|1
align|2
textSize|1
text|房费合计：300
)"));
}

// State "A" with mode "11" yields two bills in turn: the consumption bill under its alias, then
// the flower bill under its unaliased title, each ending with line|7 and a cut.
TEST_F(BillFormat, InTurnPrintsTheConsumptionThenTheFlowerBillGolden)
{
    useFormat();
    auto result = build(jobId("11"), formatDetail());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->layout, "concatFormatMasterBill");
    const auto bills = renderBills(result->content);
    // Two bills are expected because the flower total is nonzero; FlowerTotalDecidesTheFlowerBill
    // checks the other cases.
    ASSERT_EQ(bills.size(), 2u);
    EXPECT_EQ(bills[0], expand(R"(align|1
textSize|2
text|星光KTV
line|2
textSize|3
text|消费清单
line|1
lineGap|70
line|1
align|0
textSize|1
text|房台号:V08豪华包
location|250
text|订房人:王经理
line|1
textSize|0
text|<split>
line|1
text|主单号:MT20240501008/1次
location|250
text|流水号:JZ0501021
line|1
text|<solid>
line|1
text|项目名称
location|200
text|
location|302
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<split>
line|1
align|1
text|消费项目
line|1
align|0
text|青岛纯生啤酒
location|200
text|
location|302
text|12瓶
location|362
text|18
location|440
text|216
line|1
text|欢唱套餐A
location|200
text|
location|302
text|1套
location|362
text|298
location|440
text|298
textNewLine|含:芝华士12年1瓶
line|1
align|2
text|小计：514　　　　
line|1
align|1
text|经理赠送
line|1
align|0
text|小吃拼盘
location|200
text|
location|302
text|1份
location|362
text|
location|440
text|
textNewLine|陈经理赠
line|1
align|2
text|赠送合计：38　　　　
line|1
align|0
text|<solid>
line|1
textSize|1
text|消费合计:514
location|280
text|赠送合计:38
line|1
textSize|0
text|<split>
line|1
textSize|1
text|已付金额:500
location|280
text|未付金额:14
line|1
textSize|0
text|<split>
line|1
align|1
text|------会员支付------
line|1
align|0
text|卡类型:金卡
location|280
text|卡号:88000123
line|1
text|本金支付:100
line|1
text|<solid>
line|1
text|收银员:赵收银
location|280
text|打印时间:2024-05-01 18:30
line|1
text|谢谢惠顾，欢迎再次光临！
line|7
cut|
)"));
    // In the flower bill, the hidden flower-payment group appears without its note. The sum line
    // reads 花单合计:198, paid and unpaid read the _花单 values, and there is no member block.
    EXPECT_EQ(bills[1], expand(R"(align|1
textSize|2
text|星光KTV
line|2
textSize|3
text|花单账单
line|1
lineGap|70
line|1
align|0
textSize|1
text|房台号:V08豪华包
location|250
text|订房人:王经理
line|1
textSize|0
text|<split>
line|1
text|主单号:MT20240501008/1次
location|250
text|流水号:JZ0501021
line|1
text|<solid>
line|1
text|项目名称
location|200
text|
location|302
text|数量
location|362
text|单价
location|440
text|金额
line|1
text|<split>
line|1
align|1
text|鲜花
line|1
align|0
text|鲜花(玫瑰)
location|200
text|
location|302
text|2束
location|362
text|99
location|440
text|198
textNewLine|推销人:小雪
line|1
align|2
textSize|1
text|小计：198　　
line|1
align|1
textSize|0
text|花单支付
line|1
align|0
text|微信支付
location|200
text|
location|302
text|
location|362
text|
location|440
text|100
line|1
text|<solid>
line|1
textSize|1
text|花单合计:198
line|1
textSize|0
text|<split>
line|1
textSize|1
text|已付金额:100
location|280
text|未付金额:98
line|1
textSize|0
text|<solid>
line|1
text|收银员:赵收银
location|280
text|打印时间:2024-05-01 18:30
line|1
text|谢谢惠顾，欢迎再次光临！
line|7
cut|
)"));
}

// The flower bill prints only for a nonzero flower total: "", "0" and "0.00" all give one bill,
// while "198" gives two.
TEST_F(BillFormat, FlowerTotalDecidesTheFlowerBill)
{
    useFormat();
    for (const char *total : {"", "0", "0.00", "198"}) {
        SCOPED_TRACE(total);
        OJson detail = formatDetail();
        detail["花单合计额"] = total;
        auto result = build(jobId("11"), detail);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(renderBills(result->content).size(), std::string(total) == "198" ? 2u : 1u);
    }
}

// A venue may keep the flower tab's items off its receipts; the receipt
// must still show the totals of everything the guest paid.
TEST_F(BillFormat, AReceiptWithoutTheFlowerTabsItemsKeepsItsTotals)
{
    useFormat();
    sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = false;
    OJson detail = formatDetail();
    detail["MT_State"] = "L";
    auto result = build(jobId(""), detail);
    ASSERT_TRUE(result) << result.error();
    const std::vector<std::string> bills = renderBills(result->content);
    ASSERT_EQ(bills.size(), 1u);
    EXPECT_EQ(bills[0].find("鲜花(玫瑰)"), std::string::npos) << bills[0];
    EXPECT_NE(bills[0].find("实收金额:600"), std::string::npos) << bills[0];
    EXPECT_NE(bills[0].find("消费合计:712"), std::string::npos) << bills[0];
}

// Compares each bill's title block up to the line gap. The state picks the bill, reprinting
// appends "(补打)", a cancelled opening and the hidden staff entry keep their own names, and a
// hidden venue name leaves a leading line|1 instead.
TEST_F(BillFormat, TitleBlock)
{
    struct Row {
        const char *name, *state, *mode;
        bool neiJie, reprint, venueShown;
        const char *expected; // the records up to the line gap
    };
    const Row rows[] = {
        {"renamed consumption bill", "A", "10", false, false, true,
         "align|1\ntextSize|2\ntext|星光KTV\nline|2\ntextSize|3\ntext|消费清单\nline|1\nlineGap|70\n"},
        {"renamed receipt, reprinted", "L", "", false, true, true,
         "align|1\ntextSize|2\ntext|星光KTV\nline|2\ntextSize|3\ntext|结账单(补打)\nline|1\nlineGap|70\n"},
        {"cancelled opening keeps its name", "Q", "", false, false, true,
         "align|1\ntextSize|2\ntext|星光KTV\nline|2\ntextSize|3\ntext|取消开台单\nline|1\nlineGap|70\n"},
        {"staff bill whose entry is hidden", "L", "", true, false, true,
         "align|1\ntextSize|2\ntext|星光KTV\nline|2\ntextSize|3\ntext|员工内结单B\nline|1\nlineGap|70\n"},
        {"venue name hidden", "A", "", false, false, false,
         "line|1\nalign|1\ntextSize|3\ntext|消费清单\nline|1\nlineGap|70\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        useFormat();
        // Changed after useFormat resets the format, so each case starts from the same format with
        // only venue visibility varied.
        sysset.topTitleInfo["options"][0]["hidden"] = r.venueShown ? "0" : "1";
        OJson detail = formatDetail();
        detail["MT_State"] = r.state;
        auto result = build(jobId(r.mode, r.reprint ? "1" : "", "", r.neiJie ? "1" : ""), detail);
        ASSERT_TRUE(result) << result.error();
        const std::string bill = renderBills(result->content).at(0);
        // "lineGap|70\n" is 11 characters, so adding 11 to its position keeps the marker itself in
        // the compared prefix.
        EXPECT_EQ(bill.substr(0, bill.find("lineGap|70\n") + 11), r.expected);
    }
}

// Each case breaks one number in a fresh format and expects build to fail with that exact message,
// naming the field, its value and the entry's id and name.
TEST_F(BillFormat, BadFormatNumbersFail)
{
    struct Row {
        const char *name;
        std::function<void(TSysset &)> breakIt;
        const char *reason;
    };
    // Index 2 is the quantity column, 0 the name column, groups[0] the consumption group and
    // options[1] the consumption-bill title; "9999" is a valid number but out of range.
    const Row rows[] = {
        {"column position", [](TSysset &s) { s.billDetail["options"][2]["location"] = "右"; },
         "bill format: location \"右\" of 数量(数量) is not a position"},
        {"cut length", [](TSysset &s) { s.billDetail["options"][0]["maxLength"] = "six"; },
         "bill format: maxLength \"six\" of 名称(项目名称) is not a number"},
        {"footer padding", [](TSysset &s) { s.billDetail["groups"][0]["footerRightSpace"] = "9999"; },
         "bill format: footerRightSpace of 消费数组(消费项目) is out of range"},
        {"title size", [](TSysset &s) { s.topTitleInfo["options"][1]["textSize"] = "大"; },
         "bill format: textSize \"大\" of title 消费账单 is not a number"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // useFormat runs each time, so one case's broken field does not carry into the next.
        useFormat();
        r.breakIt(sysset);
        auto result = build(jobId("10"), formatDetail());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.reason);
    }
}
