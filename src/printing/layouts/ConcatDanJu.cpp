/*
 * Routes a fetched bill to the layout builder for its bill type and shapes its failures for the
 * log. concatDanJu looks the code up with findBillType. It returns an empty DanJuResult for an
 * unknown code or a type without a builder, and otherwise calls that type's builder. Checkout
 * bills go through chooseJieZhangDanLayout and concatJieZhangDan, except "22" when it prints on
 * its own printer. Each failure is wrapped exactly once by builderFailureMessage, naming the
 * dispatching function. notForThisTerminalMessage formats the log line for a bill printed on
 * another terminal.
 */
#include "printing/layouts/ConcatDanJu.h"

#include "foundation/JsonValue.h"
#include "printing/BillTypes.h"
#include "printing/layouts/FormatMasterBill.h"
#include "printing/layouts/MasterBill.h"
#include "printing/layouts/SettleBill.h"
#include "printing/layouts/ChuPinDan.h"
#include "printing/layouts/ChongZhiDan.h"
#include "printing/layouts/CunQuJiuDan.h"
#include "printing/layouts/HuiZongDan.h"
#include "printing/layouts/ShouYinDan.h"
#include "printing/layouts/ShouYinZhuanFangDan.h"
#include "printing/layouts/SmallReceipts.h"

namespace ktv {

using json = nlohmann::ordered_json;

std::string builderFailureMessage(std::string_view function, std::string_view billType, std::string_view id,
                                  std::string_view reason)
{
    // Example: ("concatDanJu", "01", "X", "bad") gives "concatDanJu(billType:01 id:X)异常:bad".
    return std::string(function) + "(billType:" + std::string(billType) + " id:" + std::string(id) +
           ")异常:" + std::string(reason);
}

std::string notForThisTerminalMessage(std::string_view billType, const DanJuResult &result)
{
    return "单据不在本机打印(billType:" + std::string(billType) + "):" + std::string(result.layout) + ":" +
           std::string(result.reason);
}

std::string_view chooseJieZhangDanLayout(const PrintJobId &id, const TSysset &sysset)
{
    // The checks run in this order, so a job with a "SettleID" gets the settle bill even when a
    // custom format exists.
    if (!id.member("SettleID").empty())
        return "concatSettleBill";
    if (hasBillFormat(sysset))
        return "concatFormatMasterBill";
    return "concatMasterBill";
}

tl::expected<DanJuResult, std::string> concatJieZhangDan(std::string_view billType, const PrintJobId &id,
                                                         const json &detail, const DanJuContext &context)
{
    const std::string_view layout = chooseJieZhangDanLayout(id, context.sysset);
    tl::expected<DanJuResult, std::string> result;
    if (layout == "concatSettleBill")
        result = concatSettleBill(billType, id, detail, context);
    else if (layout == "concatFormatMasterBill")
        result = concatFormatMasterBill(billType, id, detail, context);
    else
        result = concatMasterBill(billType, id, detail, context);
    // Recorded under the dispatch step the support desk looks for, with the
    // layout that failed named first in the reason.
    if (!result)
        return tl::unexpected(builderFailureMessage("concatJieZhangDan", billType, id.text(),
                                                    std::string(layout) + ":" + result.error()));
    return result;
}

tl::expected<DanJuResult, std::string> concatDanJu(std::string_view billType, const PrintJobId &id, const json &detail,
                                                   const DanJuContext &context)
{
    const BillType *type = findBillType(billType);
    // An unknown code is not an error: it takes the None case.
    const DanJuBuilder builder = type ? type->builder : DanJuBuilder::None;

    // Every switch case either assigns result or returns, so no default-constructed value reaches
    // the check below.
    tl::expected<DanJuResult, std::string> result;
    switch (builder) {
    case DanJuBuilder::None: return DanJuResult{};
    case DanJuBuilder::ChuPinDan: result = concatChuPinDan(billType, id, detail, context); break;
    case DanJuBuilder::JieZhangDan:
        // The staff internal settlement on its own printer is always the
        // standard bill; on the shared printer it follows the checkout bill.
        if (billType == "22" && neiJieDanOnOwnPrinter(context.sysset)) {
            // This path returns its own wrapped error directly, so the wrapping at the end of the
            // function is skipped and the message is not wrapped twice.
            result = concatMasterBill(billType, id, detail, context);
            if (!result)
                return tl::unexpected(
                    builderFailureMessage("concatDanJu", billType, id.text(), "concatMasterBill:" + result.error()));
            return result;
        }
        // Its failures are recorded under its own name.
        return concatJieZhangDan(billType, id, detail, context);
    case DanJuBuilder::HuiZongDan: result = concatHuiZongDan(billType, id, detail, context); break;
    case DanJuBuilder::ZhuanFangDan: result = concatZhuanFangDan(billType, id, detail, context); break;
    case DanJuBuilder::JiuCanDan: result = concatJiuCanDan(billType, id, detail, context); break;
    case DanJuBuilder::ChongZhiDan: result = concatChongZhiDan(billType, id, detail, context); break;
    case DanJuBuilder::TaiPiaoDan: result = concatTaiPiaoDan(billType, id, detail, context); break;
    case DanJuBuilder::MeiRongDan: result = concatMeiRongDan(billType, id, detail, context); break;
    case DanJuBuilder::HuiShouDan: result = concatHuiShouDan(billType, id, detail, context); break;
    case DanJuBuilder::TuiDan: result = concatTuiDan(billType, id, detail, context); break;
    case DanJuBuilder::CunQuJiuDan: result = concatCunQuJiuDan(billType, id, detail, context); break;
    case DanJuBuilder::DianGeDan: result = concatDianGeDan(billType, id, detail, context); break;
    case DanJuBuilder::ShouYinGaiJiShiDan: result = concatShouYinGaiJiShiDan(billType, id, detail, context); break;
    case DanJuBuilder::DaShangDan: result = concatDaShangDan(billType, id, detail, context); break;
    case DanJuBuilder::ZengSongDan: result = concatZengSongDan(billType, id, detail, context); break;
    case DanJuBuilder::ShouYinZhuanFangDan:
        result = concatShouYinZhuanFangDan(billType, id, detail, context);
        break;
    }
    // Every builder reached through break is wrapped here, once, under "concatDanJu".
    if (!result)
        return tl::unexpected(builderFailureMessage("concatDanJu", billType, id.text(), result.error()));
    return result;
}

} // namespace ktv
