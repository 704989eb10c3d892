#pragma once
// Shared pieces of the settlement bill tests: a terminal's settings and a
// receipt printer as a cashier desk has them after its login, a bill detail
// in the shape of the cloud's fetch reply (room V08, order MT20240501008,
// opened 15:00 and settled 18:00 venue time on 2024-05-01), and the golden
// form of a content array: one "flag|value" line per record, with <split>
// and <solid> for the printer's separator lines.

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"
#include "printing/PrintLine.h"

#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ktv::test {

using OJson = nlohmann::ordered_json;

inline std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

inline std::string repeatText(const std::string &unit, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

// One line per record; a qrCode shows its size after a second bar.
inline std::string renderRecords(const OJson &records)
{
    std::string out;
    for (const OJson &r : records) {
        out += r.at("flag").get<std::string>() + "|" + r.at("value").get<std::string>();
        if (r.contains("size"))
            out += "|" + r.at("size").get<std::string>();
        out += "\n";
    }
    return out;
}

// The bills of a content array, each ending with its "cut".
inline std::vector<std::string> renderBills(const OJson &content)
{
    std::vector<std::string> out;
    OJson current = OJson::array();
    for (const OJson &r : content) {
        current.push_back(r);
        if (r.at("flag") == "cut") {
            out.push_back(renderRecords(current));
            current = OJson::array();
        }
    }
    if (!current.empty())
        out.push_back(renderRecords(current));
    return out;
}

// The values of every record of one flag, in order.
inline std::vector<std::string> valuesOf(const OJson &content, const std::string &flag)
{
    std::vector<std::string> out;
    for (const OJson &r : content)
        if (r.at("flag") == flag)
            out.push_back(r.at("value").get<std::string>());
    return out;
}

// What the pay-now receipt and the room transfer receipt both print for the
// demo's timed room: its room charges, the item groups with their
// sub-totals (both build them from the same pieces).
inline constexpr const char *kTimedRoomReceiptBody = R"(line|1
align|0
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
align|0
text|<split>
line|1
location|342
textSize|1
text|房费合计:300
textSize|0
line|1
align|0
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
align|0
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
)";

class SettlementBillFixture : public ::testing::Test {
protected:
    SettlementBillFixture() : clock(QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)))
    {
        sysset.CurrentName = "星光KTV";
        sysset.loginUserName = "赵收银";
        sysset.sHuaDanTiHuanMing = "花单";
        sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = true;
        sysset.nImmePayPrintCount = 1;
        sysset.nYuShouYaJinDanDaYinCiShu = 1;
        printer.PrinterMode = "1";
        setBillSize("0");
    }

    void setBillSize(const std::string &size)
    {
        printer.PrinterBillSize = size;
        const bool large = size == "1";
        printer.PrinterSplitLine = std::string(large ? 46 : 42, '-');
        printer.PrinterSolidLine = repeatText("━", large ? 23 : 21);
    }

    // The golden with its separator placeholders filled in.
    std::string expand(std::string golden) const
    {
        golden = replaceAll(std::move(golden), "<split>", printer.PrinterSplitLine);
        return replaceAll(std::move(golden), "<solid>", printer.PrinterSolidLine);
    }

    DanJuContext context() { return DanJuContext{sysset, printer, &sink, clock}; }

    // Every content array a layout makes must be one the renderers accept.
    static void expectRenderable(const tl::expected<DanJuResult, std::string> &result)
    {
        if (!result)
            return;
        auto parsed = parsePrintContentJson(result->content);
        EXPECT_TRUE(parsed) << parsed.error();
    }

    static std::string jobId(const std::string &mode = "", const std::string &reprint = "",
                             const std::string &hand = "", const std::string &neiJie = "",
                             const std::string &settleId = "")
    {
        return OJson{{"MT_ID", "MT20240501008"},
                     {"SettleID", settleId},
                     {"BillName", settleId.empty() ? "JieZhangDan" : "JiFuKuanDan"},
                     {"Hand", hand},
                     {"Reprint", reprint},
                     {"YuJieDanPrintMode", mode},
                     {"PriceMode", ""},
                     {"NeiJie", neiJie},
                     {"IsPrint", "1"}}
            .dump();
    }

    static OJson item(const char *name, const char *guiGe, const char *quantity, const char *unit, const char *price,
                      const char *amount)
    {
        return OJson{{"FoodName", name},  {"FD_GuiGe", guiGe}, {"ShuLiang", quantity},
                     {"FD_DanWei", unit}, {"F_Price", price}, {"JinE", amount}};
    }

    // A room's bill as the cloud's plain fetch reply carries it: beer, a
    // fruit plate and a set meal, a manager's gift, a payment, two bunches
    // of flowers paid apart, a member card and a time card.
    static OJson standardDetail()
    {
        OJson setMeal = item("欢唱套餐A", "", "1", "套", "298", "298");
        setMeal["child"] = OJson::array(
            {OJson{{"FD_Name", "芝华士12年"}, {"FD_GuiGe", "700ml"}, {"ShuLiang", "1"}, {"FD_DanWei", "瓶"}}});
        OJson gift = item("小吃拼盘", "", "1", "份", "38", "0");
        gift["F_InputClerk"] = "陈经理";
        OJson flower = item("鲜花(玫瑰)", "", "2", "束", "99", "198");
        flower["F_HuaDanClerk"] = "小雪";
        return OJson{
            {"Flag", "0"},
            {"RoomName", "V08豪华包"},
            {"DingFangRen", "王经理"},
            {"MT_No", "MT20240501008"},
            {"MT_BillTimes", "2"},
            {"BillOrderNo", "JZ0501021"},
            {"MT_Date", "1714557600"},
            {"DaiFangRen", "李娜"},
            {"FanFangRen", "周敏"},
            {"CheckInDate", "1714546800"},
            {"SettleDate", "1714557600"},
            {"GuaZhangRen", ""},
            {"TransToRoomName", ""},
            {"LowLimitMoney", "800"},
            {"MT_PriceName", "周末黄金档"},
            {"CY_JinE", "0"},
            {"MT_State", "A"},
            {"MT_JiShiMode", "0"},
            {"R_JiFeiMode", "0"},
            {"ZhuanFangXinXi", ""},
            {"In", OJson::array({item("青岛纯生啤酒", "500ml", "12", "瓶", "18", "216"),
                                 item("果盘(大)", "", "1", "份", "168", "168"), setMeal})},
            {"Free", OJson::array({gift})},
            {"Pay", OJson::array({OJson{{"FoodName", "微信支付"}, {"JinE", "500"}}})},
            {"Flower", OJson::array({flower})},
            {"PayFlower", OJson::array({OJson{{"FoodName", "微信支付"}, {"JinE", "100"}}})},
            {"FlowerFee", "0"},
            {"MT_HuaDan_HeJi", "198"},
            {"MT_HuaDan_YiJie", "100"},
            {"DiXiaoNei", "682"},
            {"DiXiaoWai", "0"},
            {"WillPayMoney", "682"},
            {"AdjustmentAmount", "0"},
            {"VipWillPayMoney", "0"},
            {"DisRate", "1"},
            {"DisMoney", "0"},
            {"DiscountClerk", ""},
            {"ServiceMoney", "0"},
            {"ClerkFreeJinE", "38"},
            {"MT_ShiShouJianKouE", "0"},
            {"PayedMoney", "500"},
            {"NeedPay", "182"},
            {"PayedFlower", "100"},
            {"Vip", OJson::array({OJson{{"TypeName", "金卡"},
                                        {"No", "88000123"},
                                        {"Name", "王先生"},
                                        {"BenJin", "100"},
                                        {"KaZeng", "46"},
                                        {"Balance", "1354"},
                                        {"RechargeBalance", "1000"},
                                        {"FreeBalance", "354"}}})},
            {"VipCiKa", OJson::array({OJson{{"TypeName", "欢唱次卡"},
                                            {"No", "66000518"},
                                            {"Name", "王先生"},
                                            {"Deduct", "1"},
                                            {"Balance", "9"}}})},
            {"VipDiscount", "0"},
            {"MT_Note", "生日派对"},
            {"Balance", "0"},
            {"QR", ""},
            {"F_InputClerk", "张小梅"},
            {"F_SettleClerk", "赵收银"},
            {"IsDeposit", "0"},
            {"IsChekOut", "0"},
            {"DepositTitle", ""},
            {"Time", OJson::array()},
            {"Print_Time", "1714559400"},
        };
    }

    TSysset sysset;
    LayoutPrinter printer;
    RecordingDebugSink sink;
    ManualClock clock;
};

} // namespace ktv::test
