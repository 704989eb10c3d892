#pragma once
// The pieces of the standard settlement layouts: the standard master bill,
// the pay-now and deposit receipt, and the cashier's receipts built like
// them. Each piece reads what it needs from the bill detail (the cloud's
// fetch reply of the settlement bills) and appends its lines through a
// BillLines writer; the caller decides the order and the conditions.
//
// Contract shared by every piece:
// - Values are read as text with GetJsonValue rules (missing = empty).
// - Amounts are decimal texts; an empty amount counts as 0, anything else
//   that is not a number fails the reading function with a message naming
//   the key, so the caller can return it as the builder's failure.
// - Times are Unix seconds shown at the venues' UTC+8; empty or "0" shows
//   as empty.
// - Columns are printer dots and depend on the worker's bill size only.
// Pure functions, any thread.

#include "foundation/TSysset.h"
#include "printing/layouts/BillLines.h"
#include "printing/LayoutPrinter.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// Where things go on the paper: the regular bill size / the large one.
struct StandardColumns {
    std::size_t nameLength = 12; // characters of an item name kept (13)
    int quantity = 302;          // (382)
    int unitPrice = 362;         // (472)
    int amount = 440;            // (560)
    int subTotal = 302;          // (425)
    int headerSecond = 250;      // second text of a header line (331)
    int totalsSecond = 280;      // second text of a totals line (356)
    int receiptTotals = 280;     // second text of the pay-now receipt's totals (331)
};
StandardColumns standardColumns(const LayoutPrinter &printer);

// --- Reading ----------------------------------------------------------------

// The amount under `key` of an object (empty: 0). Fails with
// "<key> \"<text>\" is not a number".
[[nodiscard]] tl::expected<double, std::string> billAmount(const nlohmann::ordered_json &object, std::string_view key);

// The time under `key` (Unix seconds) as "yyyy-MM-dd" or "HH:mm" (Qt
// format); empty or "0" gives empty. Fails when it is not a whole number.
[[nodiscard]] tl::expected<std::string, std::string> billTime(const nlohmann::ordered_json &detail,
                                                              std::string_view key, const char *format);

// A time member of the bill, its format and where its text goes.
struct BillTimeField {
    const char *key;
    const char *format;
    std::string *out;
};
// billTime for each field in turn; the first that fails fails the read.
[[nodiscard]] tl::expected<void, std::string> readBillTimes(const nlohmann::ordered_json &detail,
                                                            std::initializer_list<BillTimeField> fields);

// Empty or "0": the cloud's way of saying a value is not there.
bool isBlankOrZero(std::string_view text);

// The text of a direct member of an object, GetJsonValue's rules; the keys
// of the bills are plain names and never read as paths. Empty when missing.
std::string billField(const nlohmann::ordered_json &object, std::string_view key);
// The array under `key`, or null when there is none.
const nlohmann::ordered_json *billArray(const nlohmann::ordered_json &object, std::string_view key);

struct BillItemChild {
    std::string FD_Name, FD_GuiGe, ShuLiang, FD_DanWei;
};

struct BillItem {
    std::string FoodName, FD_GuiGe, ShuLiang, FD_DanWei, F_Price, JinE;
    std::string F_InputClerk;            // who gave it (gift group)
    std::string F_HuaDanClerk;           // who sold it (flower group)
    double amount = 0;                   // JinE as a number
    std::vector<BillItemChild> children; // contents of a set meal ("child")
};

// One group of items of the bill: the detail's array it came from ("In",
// "Free", "Flower" ...) and the label line printed above it (empty for
// "In").
struct BillItemGroup {
    std::string name;
    std::string label;
    std::vector<BillItem> items;

    // Payments, not consumption: no quantity or unit price, summed apart.
    bool isPay() const { return name.find("Pay") != std::string::npos; }
    // The flower tab's groups ("Flower", "PayFlower").
    bool isFlower() const { return name == "Flower" || name == "PayFlower"; }
};

// The item groups of the detail, in the order the bills print them, only
// those with items: "In", "Out", "ChangYin", "TimeFree", "Free", "Recharge",
// "VipFree", "VipRedeem", "WineCard", "Return", "Pay", "Flower", "PayFlower".
// `huaDanName` is the venue's name for the flower tab (sHuaDanTiHuanMing).
// Fails when an item's JinE is not a number.
[[nodiscard]] tl::expected<std::vector<BillItemGroup>, std::string> groupBillItems(const nlohmann::ordered_json &detail,
                                                                                   std::string_view huaDanName);

// One entry of the room's timed charges (the detail's "Time" array).
struct RoomTimeEntry {
    std::string MTTP_Comment, MTTP_Note, MTTP_ShiChang, MTTP_JinE, F_Price;
    double price = 0; // F_Price as a number: what the guest pays for it
};
// Fails when an entry's F_Price is not a number.
[[nodiscard]] tl::expected<std::vector<RoomTimeEntry>, std::string> readRoomTime(const nlohmann::ordered_json &detail);
double roomTimeTotal(const std::vector<RoomTimeEntry> &entries);

// --- Heading ----------------------------------------------------------------

// Size 3, centred; the venue name and two lines when the venue prints its
// name on bills (bZhangDanShangDaYinChangSuoMing); the title text (already
// carrying its reprint mark).
void appendBillTitle(BillLines &lines, const TSysset &sysset, std::string_view title);

// The room line under the title: size 0, two lines, line gap 70, left, size
// 1, `room` and, at the header column, `booker` (left out when empty); size
// 0 and the dashed line.
void appendRoomLine(BillLines &lines, const StandardColumns &columns, std::string_view room, std::string_view booker);

// A header line: a new line with `left`, and `right` at the header column
// when it is not empty. Written even when `left` is empty (an empty line
// keeps the header's shape).
void appendHeaderLine(BillLines &lines, const StandardColumns &columns, std::string_view left, std::string_view right);

// --- Body -------------------------------------------------------------------

// The room information block of a timed room: solid line, centred
// "包房消费信息", the "项目"/"时长"/"金额" header and one entry per charge
// (comment; note at 50, duration at the unit-price column, amount at the
// amount column, "JinE/F_Price" when they differ); then the dashed line and,
// on a new line 20 dots left of the unit-price column in size 1,
// `totalLabel` + the sum of F_Price. Size 0 afterwards, so the items that
// follow print as on other rooms.
void appendRoomInfoBlock(BillLines &lines, const StandardColumns &columns, const std::vector<RoomTimeEntry> &entries,
                         std::string_view totalLabel);

// What the printed item groups add up to.
struct ItemGroupSums {
    double consumption = 0; // JinE of the groups that are not payments
    double pay = 0;         // JinE of the payment groups
};

// The item table: solid line, the "项目名称"/"数量"/"单价"/"金额" header
// (`quantityShift` dots moves "数量" left, the flower table uses 5), solid
// line; then per group its label centred, its items (name and size (GuiGe)
// cut to the name length; quantity and unit price except in payment groups;
// amount), the gift line of "Free", the seller line of "Flower", the
// contents of set meals, "---手续费：" + `flowerFee` before the sub-total of
// "Flower" when the fee is not blank or 0, and "---小计：" + the group's sum.
// Nothing at all when `groups` is empty.
ItemGroupSums appendItemGroups(BillLines &lines, const StandardColumns &columns,
                               const std::vector<const BillItemGroup *> &groups, int quantityShift,
                               std::string_view flowerFee);

// Member card payments ("Vip") and time cards ("VipCiKa"), as the master
// bill prints them: centred labels, second texts at the totals column.
void appendMasterMemberPayments(BillLines &lines, const StandardColumns &columns, const nlohmann::ordered_json &detail);

// The same as the pay-now receipt prints them: full-width labels, the
// balance line with principal and gift balances, second texts at the
// receipt's totals column.
void appendReceiptMemberPayments(BillLines &lines, const StandardColumns &columns,
                                 const nlohmann::ordered_json &detail);

// The totals of the pay-now receipt: the dashed line, then with a flower
// fee ("FlowerFee" not blank or 0) the flower total, the fee, the sum of
// both and the payments; otherwise the consumption total (an empty text when
// it is 0 or less) and the payments. Fails when FlowerFee is not a number.
[[nodiscard]] tl::expected<void, std::string> appendReceiptTotals(BillLines &lines, const StandardColumns &columns,
                                                                  const TSysset &sysset,
                                                                  const nlohmann::ordered_json &detail,
                                                                  const ItemGroupSums &sums);

} // namespace ktv
