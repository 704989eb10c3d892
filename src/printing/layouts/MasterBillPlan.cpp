/*
 * Turns a settlement job into a printing plan before any layout runs. readMasterBillJob reads the
 * id's flags, planMasterBillParts maps the print mode to an ordered list of parts, and
 * masterBillSheet then fixes each part's title, reprint mark and item visibility from the bill
 * state, the flags and the venue settings. partSuffix gives the custom format's key suffix for
 * each part.
 */
#include "printing/layouts/MasterBillPlan.h"

#include "foundation/JsonValue.h"

namespace ktv {

using json = nlohmann::ordered_json;

MasterBillJob readMasterBillJob(const json &id)
{
    MasterBillJob job;
    // Each flag is set only by the exact text "1"; any other value, or a missing key, reads as
    // false.
    job.reprint = GetJsonValue(id, "Reprint") == "1";
    job.hand = GetJsonValue(id, "Hand") == "1";
    job.neiJie = GetJsonValue(id, "NeiJie") == "1";
    job.printMode = GetJsonValue(id, "YuJieDanPrintMode");
    return job;
}

// Example: "11" gives the consumption part then the flower part marked onlyWithFlowerTotal; "00"
// or any unknown text gives no parts at all.
std::vector<PlannedPart> planMasterBillParts(std::string_view printMode)
{
    if (printMode.empty())
        return {{BillPart::Both, false}};
    if (printMode == "10")
        return {{BillPart::Consumption, false}};
    if (printMode == "01")
        return {{BillPart::Flower, false}};
    if (printMode == "11")
        return {{BillPart::Consumption, false}, {BillPart::Flower, true}};
    return {};
}

bool isConsumptionBill(std::string_view state)
{
    // An empty or missing state counts as a consumption bill too.
    return state != "L" && state != "O";
}

MasterBillSheet masterBillSheet(BillPart part, const json &detail, const MasterBillJob &job, const TSysset &sysset)
{
    MasterBillSheet sheet;
    sheet.part = part;
    const std::string state = GetJsonValue(detail, "MT_State");
    sheet.consumptionBill = isConsumptionBill(state);
    const std::string consumptionTitle = state == "Q" ? "取消开台单" : "消费账单";
    switch (part) {
    case BillPart::Both:
        if (sheet.consumptionBill) {
            sheet.title = consumptionTitle;
        } else {
            sheet.title = "收款账单";
            // Only the receipt of both parts consults the venue setting; every other sheet keeps
            // its flower items shown.
            sheet.showFlowerItems = sysset.bShouKuanZhangDanShangDaYinHuaDanXiang;
        }
        break;
    case BillPart::Consumption: sheet.title = consumptionTitle; break;
    case BillPart::Flower: sheet.title = sysset.sHuaDanTiHuanMing + "账单"; break;
    }
    // Staff settle among themselves; the paper must never pass for a
    // guest's bill, whatever state the room is in.
    if (job.neiJie)
        sheet.title = "员工内结单B";
    if (job.reprint)
        sheet.reprintMark = "(补打)";
    return sheet;
}

std::string_view partSuffix(BillPart part)
{
    switch (part) {
    case BillPart::Both: return "_消费和花单";
    case BillPart::Consumption: return "_消费";
    case BillPart::Flower: return "_花单";
    }
    // Reached only for a value outside the three enumerators; it gives an empty suffix.
    return {};
}

} // namespace ktv
