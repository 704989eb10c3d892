/*
 * Reading helpers turn members of the bill detail into text, amounts and formatted times, failing
 * with a message that names the key. groupBillItems and readRoomTime build BillItemGroup and
 * RoomTimeEntry values from the detail's arrays, and the append functions write those values
 * through a BillLines writer. The writer keeps size, alignment and position from one call to the
 * next, so each piece sets the size it needs, and several pieces end at size 0 for whatever
 * follows. appendItemGroups returns the sums that appendReceiptTotals prints, so the items must be
 * appended before the totals. standardColumns picks every position the append functions use.
 */
#include "printing/layouts/StandardBillParts.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "foundation/TimeConv.h"
#include "printing/layouts/ChuPinDanBill.h"
#include "printing/PrintText.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// name is the detail's array key and label the centred line above the group; both are views, into
// string literals for kGroups and into groupBillItems' locals for the two flower groups.
struct GroupSource {
    std::string_view name;
    std::string_view label;
};

// The order and labels of the bills' item groups; the flower tab's two are
// added with the venue's own name for it.
constexpr GroupSource kGroups[] = {
    {"In", ""},
    {"Out", "--------其他--------"},
    {"ChangYin", "--------畅饮--------"},
    {"TimeFree", "------时段赠送------"},
    {"Free", "------经理赠送------"},
    {"Recharge", "------充值赠送------"},
    {"VipFree", "------会员赠送------"},
    {"VipRedeem", "------积分兑换------"},
    {"WineCard", "------酒卡取酒------"},
    {"Return", "--------已退--------"},
    {"Pay", "------消费支付------"},
};

// "Cola" with size "330ml" gives "Cola(330ml)"; an empty size leaves the name unchanged.
std::string withGuiGe(const std::string &name, const std::string &guiGe)
{
    return guiGe.empty() ? name : name + "(" + guiGe + ")";
}

// The texts are kept as given for printing; only JinE is parsed, for the group sums. A bad JinE
// fails with the item's name appended, e.g. "JinE \"abc\" is not a number (item Cola)".
tl::expected<BillItem, std::string> readItem(const json &row)
{
    BillItem item;
    item.FoodName = billField(row, "FoodName");
    item.FD_GuiGe = billField(row, "FD_GuiGe");
    item.ShuLiang = billField(row, "ShuLiang");
    item.FD_DanWei = billField(row, "FD_DanWei");
    item.F_Price = billField(row, "F_Price");
    item.JinE = billField(row, "JinE");
    item.F_InputClerk = billField(row, "F_InputClerk");
    item.F_HuaDanClerk = billField(row, "F_HuaDanClerk");
    auto amount = billAmount(row, "JinE");
    if (!amount)
        return tl::unexpected(amount.error() + " (item " + item.FoodName + ")");
    item.amount = *amount;
    // A missing or non-array "child" gives no children; child entries are not checked, and a
    // non-object child yields empty texts through billField.
    if (const json *children = billArray(row, "child"))
        for (const json &c : *children)
            item.children.push_back({billField(c, "FD_Name"), billField(c, "FD_GuiGe"), billField(c, "ShuLiang"),
                                     billField(c, "FD_DanWei")});
    return item;
}

// Shared by the master bill and the receipt: `receipt` selects a full-width left-aligned label
// instead of a centred one and adds principal and gift balances; `x` is the column of each second
// text. A missing or empty array prints nothing, not even its label.
void appendMemberPayments(BillLines &lines, int x, const json &detail, std::string_view vipLabel,
                          std::string_view ciKaLabel, bool receipt)
{
    if (const json *cards = billArray(detail, "Vip"); cards && !cards->empty()) {
        if (receipt)
            lines.line().align(0).text(vipLabel);
        else
            lines.centred(vipLabel);
        for (const json &card : *cards) {
            lines.pair(billField(card, "TypeName") + " " + billField(card, "No"), x,
                       "  持卡人：" + billField(card, "Name"));
            lines.pair("本金支付：" + billField(card, "BenJin"), x, "卡赠支付：" + billField(card, "KaZeng"));
            std::string balance = "  卡余额：" + billField(card, "Balance");
            if (receipt)
                balance += ";本金：" + billField(card, "RechargeBalance") + ";卡赠：" + billField(card, "FreeBalance");
            // The balance line has no second text, so only its left part shows.
            lines.pair(balance, x, "");
        }
    }
    if (const json *cards = billArray(detail, "VipCiKa"); cards && !cards->empty()) {
        if (receipt)
            lines.line().align(0).text(ciKaLabel);
        else
            lines.centred(ciKaLabel);
        for (const json &card : *cards) {
            lines.pair(billField(card, "TypeName") + " " + billField(card, "No"), x,
                       "  持卡人：" + billField(card, "Name"));
            lines.pair("本次扣费：" + billField(card, "Deduct"), x, "剩余次数：" + billField(card, "Balance"));
        }
    }
}

} // namespace

// The defaults of StandardColumns are the regular size; only PrinterBillSize "1" switches to the
// large columns, and any other value, empty included, keeps the regular ones.
StandardColumns standardColumns(const LayoutPrinter &printer)
{
    StandardColumns c;
    if (printer.PrinterBillSize == "1") {
        c.nameLength = 13;
        c.quantity = 382;
        c.unitPrice = 472;
        c.amount = 560;
        c.subTotal = 425;
        c.headerSecond = 331;
        c.totalsSecond = 356;
        c.receiptTotals = 331;
    }
    return c;
}

bool isBlankOrZero(std::string_view text)
{
    return text.empty() || text == "0";
}

// A non-object or missing key gives an empty text; the key is looked up as one plain member name,
// never as a path.
std::string billField(const json &object, std::string_view key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(std::string(key));
    return it == object.end() ? std::string() : jsonText(*it);
}

const json *billArray(const json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() || !it->is_array() ? nullptr : &*it;
}

// An empty text is 0.0. The character check rejects "nan", "inf" or "1,000" before parsing, and
// isfinite rejects "1e400"-style overflow that the characters alone would let through; "12.50"
// gives 12.5.
tl::expected<double, std::string> billAmount(const json &object, std::string_view key)
{
    const std::string text = billField(object, key);
    if (text.empty())
        return 0.0;
    double value = 0;
    // Amounts are plain decimals; "nan", "inf" or "1e400" are data errors
    // that must not reach a guest's bill as a total.
    if (text.find_first_not_of("+-.0123456789") != std::string::npos || !parseDecimal(text, value) ||
        !std::isfinite(value))
        return tl::unexpected(std::string(key) + " \"" + text + "\" is not a number");
    return value;
}

// "" and "0" give an empty text. The range check keeps the value inside int32 before the cast, so
// "4294967296" fails rather than wrapping into a wrong date.
tl::expected<std::string, std::string> billTime(const json &detail, std::string_view key, const char *format)
{
    const std::string text = billField(detail, key);
    if (isBlankOrZero(text))
        return std::string();
    long long seconds = 0;
    if (!parseDecimal(text, seconds) || seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        return tl::unexpected(std::string(key) + " \"" + text + "\" is not a time");
    return UnixDateToDateTime(static_cast<std::int32_t>(seconds)).toString(QString::fromLatin1(format)).toStdString();
}

// Each field's out is written in the order given; when one fails, the fields before it are already
// written and the later ones are left untouched.
tl::expected<void, std::string> readBillTimes(const json &detail, std::initializer_list<BillTimeField> fields)
{
    for (const BillTimeField &f : fields) {
        auto t = billTime(detail, f.key, f.format);
        if (!t)
            return tl::unexpected(t.error());
        *f.out = std::move(*t);
    }
    return {};
}

// kGroups is copied and the two flower groups are appended with labels built from huaDanName, e.g.
// "花单" gives "------花单------" and "------花单支付------". Missing, non-array or empty arrays are
// skipped, so the result keeps this order with no gaps. The first bad item fails the whole read.
tl::expected<std::vector<BillItemGroup>, std::string> groupBillItems(const json &detail, std::string_view huaDanName)
{
    std::vector<GroupSource> sources(std::begin(kGroups), std::end(kGroups));
    // These strings must outlive `sources`, whose views point into them; each label is copied into
    // its group before the function returns.
    const std::string flowerLabel = "------" + std::string(huaDanName) + "------";
    const std::string payFlowerLabel = "------" + std::string(huaDanName) + "支付------";
    sources.push_back({"Flower", flowerLabel});
    sources.push_back({"PayFlower", payFlowerLabel});

    std::vector<BillItemGroup> groups;
    for (const GroupSource &source : sources) {
        const json *rows = billArray(detail, source.name);
        if (!rows || rows->empty())
            continue;
        BillItemGroup group;
        group.name = std::string(source.name);
        group.label = std::string(source.label);
        for (const json &row : *rows) {
            auto item = readItem(row);
            if (!item)
                return tl::unexpected(item.error());
            group.items.push_back(std::move(*item));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// A missing "Time" gives an empty list, not a failure. Only F_Price is parsed; MTTP_JinE stays
// text for printing.
tl::expected<std::vector<RoomTimeEntry>, std::string> readRoomTime(const json &detail)
{
    std::vector<RoomTimeEntry> entries;
    const json *rows = billArray(detail, "Time");
    if (!rows)
        return entries;
    for (const json &row : *rows) {
        RoomTimeEntry e;
        e.MTTP_Comment = billField(row, "MTTP_Comment");
        e.MTTP_Note = billField(row, "MTTP_Note");
        e.MTTP_ShiChang = billField(row, "MTTP_ShiChang");
        e.MTTP_JinE = billField(row, "MTTP_JinE");
        e.F_Price = billField(row, "F_Price");
        auto price = billAmount(row, "F_Price");
        if (!price)
            return tl::unexpected(price.error() + " (room charge " + e.MTTP_Comment + ")");
        e.price = *price;
        entries.push_back(std::move(e));
    }
    return entries;
}

// An empty list sums to 0.
double roomTimeTotal(const std::vector<RoomTimeEntry> &entries)
{
    double total = 0;
    for (const RoomTimeEntry &e : entries)
        total += e.price;
    return total;
}

// Leaves the writer at size 3 and centred; appendRoomLine resets both.
void appendBillTitle(BillLines &lines, const TSysset &sysset, std::string_view title)
{
    lines.size(3).align(1);
    if (sysset.bZhangDanShangDaYinChangSuoMing)
        lines.text(sysset.CurrentName).line(2);
    lines.text(title);
}

// The room and the booker print at size 1, then size returns to 0 before the dashed line so the
// header lines below are small.
void appendRoomLine(BillLines &lines, const StandardColumns &columns, std::string_view room, std::string_view booker)
{
    lines.size(0).line(2).lineGap(70).align(0).size(1);
    lines.text(room);
    if (!booker.empty())
        lines.location(columns.headerSecond).text(booker);
    lines.size(0).separator(lines.printer().PrinterSplitLine);
}

void appendHeaderLine(BillLines &lines, const StandardColumns &columns, std::string_view left, std::string_view right)
{
    lines.line().text(left);
    if (!right.empty())
        lines.location(columns.headerSecond).text(right);
}

// Each entry takes two lines: the comment alone, then the note at 50 with the duration and amount.
// The total sums F_Price, not MTTP_JinE, so an entry shown as "100/80" adds 80.
void appendRoomInfoBlock(BillLines &lines, const StandardColumns &columns, const std::vector<RoomTimeEntry> &entries,
                         std::string_view totalLabel)
{
    lines.separator(lines.printer().PrinterSolidLine);
    lines.centred("包房消费信息");
    lines.line().text("项目").location(columns.unitPrice).text("时长").location(columns.amount).text("金额");
    for (const RoomTimeEntry &e : entries) {
        lines.line().text(e.MTTP_Comment);
        // What was charged, and what the guest pays for it when the two
        // differ (a discounted or capped period).
        const std::string amount = e.MTTP_JinE == e.F_Price ? e.MTTP_JinE : e.MTTP_JinE + "/" + e.F_Price;
        // The empty text starts the new line before the jump to dot 50.
        lines.line().text("").location(50).text(e.MTTP_Note);
        lines.location(columns.unitPrice).text(e.MTTP_ShiChang).location(columns.amount).text(amount);
    }
    lines.separator(lines.printer().PrinterSplitLine);
    lines.line()
        .location(columns.unitPrice - 20)
        .size(1)
        .text(std::string(totalLabel) + roundFloat(roomTimeTotal(entries)));
    lines.size(0);
}

// Each group's sum uses the parsed amounts and is added to `pay` when the group name contains
// "Pay" ("Pay", "PayFlower") and to `consumption` otherwise. quantityShift moves only the header's
// "数量"; item quantities stay at the quantity column.
ItemGroupSums appendItemGroups(BillLines &lines, const StandardColumns &columns,
                               const std::vector<const BillItemGroup *> &groups, int quantityShift,
                               std::string_view flowerFee)
{
    ItemGroupSums sums;
    if (groups.empty())
        return sums;
    const std::string &solid = lines.printer().PrinterSolidLine;
    lines.separator(solid);
    lines.line().text("项目名称").location(columns.quantity - quantityShift).text("数量");
    lines.location(columns.unitPrice).text("单价").location(columns.amount).text("金额");
    lines.separator(solid);
    for (const BillItemGroup *group : groups) {
        if (!group->label.empty())
            lines.centred(group->label);
        const bool pay = group->isPay();
        double sum = 0;
        for (const BillItem &item : group->items) {
            lines.line().text(utf8Prefix(withGuiGe(item.FoodName, item.FD_GuiGe), columns.nameLength));
            if (!pay) {
                lines.location(columns.quantity).text(item.ShuLiang + item.FD_DanWei);
                lines.location(columns.unitPrice).text(item.F_Price);
            }
            lines.location(columns.amount).text(item.JinE);
            // Only "Free" prints the giver and only "Flower" prints the seller; "PayFlower" prints
            // neither.
            if (group->name == "Free")
                lines.line().location(60).text(item.F_InputClerk + "赠");
            else if (group->name == "Flower")
                lines.line().location(60).text("推销人:" + item.F_HuaDanClerk);
            for (const BillItemChild &child : item.children) {
                lines.line().text(utf8Prefix(withGuiGe(child.FD_Name, child.FD_GuiGe), columns.nameLength));
                lines.location(columns.quantity).text(child.ShuLiang + child.FD_DanWei);
            }
            sum += item.amount;
        }
        (pay ? sums.pay : sums.consumption) += sum;
        // The fee is printed as given and is not added to the group's sum or to the returned sums.
        if (group->name == "Flower" && !isBlankOrZero(flowerFee))
            lines.line().location(columns.subTotal).text("---手续费：" + std::string(flowerFee));
        lines.line().location(columns.subTotal).text("---小计：" + roundFloat(sum));
    }
    return sums;
}

// Master layout: centred labels and second texts at the totals column.
void appendMasterMemberPayments(BillLines &lines, const StandardColumns &columns, const json &detail)
{
    appendMemberPayments(lines, columns.totalsSecond, detail, "------会员支付------", "--------次卡--------", false);
}

void appendReceiptMemberPayments(BillLines &lines, const StandardColumns &columns, const json &detail)
{
    appendMemberPayments(lines, columns.receiptTotals, detail, "---------------会员支付---------------",
                         "-----------------次卡-----------------", true);
}

// With a fee, consumption 200 and "FlowerFee" "10" print "合计金额：" + roundFloat(210). A fee of "" or
// "0" takes the plain branch without parsing it.
tl::expected<void, std::string> appendReceiptTotals(BillLines &lines, const StandardColumns &columns,
                                                    const TSysset &sysset, const json &detail,
                                                    const ItemGroupSums &sums)
{
    lines.separator(lines.printer().PrinterSplitLine);
    const std::string flowerFee = billField(detail, "FlowerFee");
    const int x = columns.receiptTotals;
    if (!isBlankOrZero(flowerFee)) {
        auto fee = billAmount(detail, "FlowerFee");
        if (!fee)
            return tl::unexpected(fee.error());
        lines.pair(sysset.sHuaDanTiHuanMing + "合计：" + roundFloat(sums.consumption), x, "  手续费：" + flowerFee);
        lines.pair("合计金额：" + roundFloat(*fee + sums.consumption), x, "支付合计：" + roundFloat(sums.pay));
        return {};
    }
    lines.line();
    // A consumption of 0 or less still writes an empty text, so the line exists and the payments
    // total sits at column x.
    if (sums.consumption > 0)
        lines.text("消费合计：" + roundFloat(sums.consumption));
    else
        lines.text("");
    lines.location(x).text("支付合计：" + roundFloat(sums.pay));
    return {};
}

} // namespace ktv
