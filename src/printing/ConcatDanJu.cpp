/*
 * Dispatches a fetched bill's detail to the layout builder named in its bill type's row and wraps
 * any builder error with the function name, the bill type and the id. Only ChuPinDan and
 * JieZhangDan have code paths here. The other builders come back as NoLayout results that carry
 * the builder's name. None, and any unknown code, give a default DanJuResult.
 */
#include "printing/ConcatDanJu.h"

#include "foundation/JsonValue.h"
#include "printing/BillTypes.h"
#include "printing/ChuPinDan.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// Reports which layout applies without building any content; every other field keeps DanJuResult's
// defaults.
DanJuResult noLayout(std::string_view layout)
{
    DanJuResult r;
    r.outcome = DanJuOutcome::NoLayout;
    r.layout = layout;
    return r;
}

} // namespace

// Example: ("concatDanJu", "01", "abc", "bad") gives "concatDanJu(billType:01 id:abc)异常:bad".
std::string builderFailureMessage(std::string_view function, std::string_view billType, std::string_view id,
                                  std::string_view reason)
{
    return std::string(function) + "(billType:" + std::string(billType) + " id:" + std::string(id) +
           ")异常:" + std::string(reason);
}

std::string_view chooseJieZhangDanLayout(const std::string &id, const TSysset &sysset)
{
    // A SettleID that GetJsonValue finds in the id outranks a custom format: with both present,
    // the settle layout is chosen.
    if (!GetJsonValue(id, "SettleID").empty())
        return "concatSettleBill";
    if (hasBillFormat(sysset))
        return "concatFormatMasterBill";
    return "concatMasterBill";
}

tl::expected<DanJuResult, std::string> concatJieZhangDan(std::string_view billType, const std::string &id,
                                                         const json &detail, const DanJuContext &context)
{
    (void)billType;
    (void)detail;
    // The settlement layouts come with their own module; until then the
    // choice is made and reported, and nothing half-built is printed.
    return noLayout(chooseJieZhangDanLayout(id, context.sysset));
}

tl::expected<DanJuResult, std::string> concatDanJu(std::string_view billType, const std::string &id, const json &detail,
                                                   const DanJuContext &context)
{
    const BillType *type = findBillType(billType);
    // An unknown code falls back to None, so it yields an empty result rather than an error.
    const DanJuBuilder builder = type ? type->builder : DanJuBuilder::None;

    tl::expected<DanJuResult, std::string> result;
    switch (builder) {
    case DanJuBuilder::None: return DanJuResult{};
    case DanJuBuilder::ChuPinDan: result = concatChuPinDan(billType, id, detail, context); break;
    case DanJuBuilder::JieZhangDan:
        // The staff internal settlement on its own printer is always the
        // standard bill; on the shared printer it follows the checkout bill.
        if (billType == "22" && neiJieDanOnOwnPrinter(context.sysset))
            return noLayout("concatMasterBill");
        result = concatJieZhangDan(billType, id, detail, context);
        if (!result)
            return tl::unexpected(builderFailureMessage("concatJieZhangDan", billType, id, result.error()));
        return result;
    // Builders without code here report only their function name, taken from builderName.
    default: return noLayout(builderName(builder));
    }
    // Only ChuPinDan results reach this point.
    if (!result)
        return tl::unexpected(builderFailureMessage("concatDanJu", billType, id, result.error()));
    return result;
}

} // namespace ktv
