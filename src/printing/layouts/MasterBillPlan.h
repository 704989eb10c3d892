#pragma once
// What a master bill job asks for, before any line is laid out: which parts
// of the room's bill to print (the consumption part, the flower tab or
// both), in which order, and under which title. Both master bill layouts
// (standard and custom format) follow the same plan. Pure, any thread.

#include "foundation/TSysset.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

enum class BillPart {
    Both,        // consumption and flower tab on one bill
    Consumption, // the consumption part only
    Flower,      // the flower tab only
};

// The flags of a settlement job id ("Reprint", "Hand", "NeiJie",
// "YuJieDanPrintMode"); a missing key reads as empty.
struct MasterBillJob {
    bool reprint = false;
    bool hand = false;
    bool neiJie = false;   // staff internal settlement
    std::string printMode; // "YuJieDanPrintMode"
};
MasterBillJob readMasterBillJob(const nlohmann::ordered_json &id);

// The parts a print mode asks for: "" both, "10" consumption, "01" flower,
// "11" consumption then flower (the flower bill only when `flowerTotal` says
// there is one), anything else nothing.
struct PlannedPart {
    BillPart part = BillPart::Both;
    bool onlyWithFlowerTotal = false; // print only when the flower total is not 0
};
std::vector<PlannedPart> planMasterBillParts(std::string_view printMode);

// A bill counts as a consumption bill (not yet settled) unless its state
// ("MT_State") is "L" or "O"; "Q" is a cancelled opening.
bool isConsumptionBill(std::string_view state);

// One bill of the job: the part as printed and its title (without the
// reprint mark).
struct MasterBillSheet {
    BillPart part = BillPart::Both;
    std::string title;
    std::string reprintMark; // "(补打)" on a reprint
    bool consumptionBill = false;
    // False on a receipt of a venue that keeps the flower tab's items off
    // its receipts: those items are left out, their amounts still count.
    bool showFlowerItems = true;
};

// Title and effective part of one planned part. A settled bill printed with
// both parts is the receipt "收款账单"; when the venue does not print the
// flower tab on receipts (bShouKuanZhangDanShangDaYinHuaDanXiang false) its
// flower items are left out (showFlowerItems), while its totals, paid
// amounts and keys stay those of both parts: the receipt must still add up
// to what the guest paid.
MasterBillSheet masterBillSheet(BillPart part, const nlohmann::ordered_json &detail, const MasterBillJob &job,
                                const TSysset &sysset);

// The key suffix of the custom format's values for a part: "_消费和花单",
// "_消费" or "_花单".
std::string_view partSuffix(BillPart part);

// The guard text of both master bill layouts.
inline constexpr std::string_view kMasterBillPrintedText = "消费账单已打印,放弃打印";

} // namespace ktv
