/*
 * A fixed table of eighteen bill-type rows and helpers that look rows up by code and choose a
 * settlement bill's fetch path from the terminal's settings. The rows hold string_views into
 * literals, so the table is constexpr with static storage, and the span from billTypes and the
 * pointer from findBillType stay valid for the life of the program. fetchPathFor overrides a row's
 * fetchPath only for "11" and "22"; every other code gets its row's path as it stands.
 */
#include "printing/BillTypes.h"

#include <array>

namespace ktv {

namespace {

// The plain settlement detail, used by both the "11" and the "22" rows and returned by
// fetchPathFor whenever no custom format applies.
constexpr std::string_view kSettleBill = "/front/summary/bill";
// The custom-format settlement detail; no table row holds it, so only fetchPathFor ever returns
// it.
constexpr std::string_view kFormatSettleBill = "/front/summary/bill2";

// "16" and "23" share "/front/bill": the cashier refund and gift receipts are
// two views of the same cashier bill. "22" is the staff internal settlement,
// fetched like "11" and never confirmed.
constexpr std::array<BillType, 18> kBillTypes{{
    {"00", "", "", "", "", DanJuBuilder::None},
    {"01", "出品单", "/print/item", "/print/confirm", "/print/need/list", DanJuBuilder::ChuPinDan},
    {"02", "汇总单", "/print/summary/item", "/print/summary/confirm", "/print/summary/need", DanJuBuilder::HuiZongDan},
    {"03", "转房单", "/front/transfer/bill", "/front/transfer/print/confirm", "/front/transfer/print/list",
     DanJuBuilder::ZhuanFangDan},
    {"04", "就餐单", "/ticket/meal/print/item", "/ticket/meal/print/confirm", "/ticket/meal/print/need",
     DanJuBuilder::JiuCanDan},
    {"11", "结账单", kSettleBill, "/front/settle/print/confirm", "/front/settle/print/list", DanJuBuilder::JieZhangDan},
    {"12", "充值单", "/front/vip/recharge/print", "/front/vip/print/confirm", "/front/vip/print/list",
     DanJuBuilder::ChongZhiDan},
    {"13", "台票单", "/ticket/print/item", "/ticket/print/confirm", "/ticket/print/need", DanJuBuilder::TaiPiaoDan},
    {"14", "美容单", "/ticket/makeup/print/item", "/ticket/makeup/print/confirm", "/ticket/makeup/print/need",
     DanJuBuilder::MeiRongDan},
    {"15", "挂账回收单", "/front/credit/print", "", "", DanJuBuilder::HuiShouDan},
    {"16", "收银退单", "/front/bill", "", "", DanJuBuilder::TuiDan},
    {"17", "转房单", "/front/transfer/timeBill", "", "", DanJuBuilder::ShouYinZhuanFangDan},
    {"18", "存取酒单", "/wine/query/store/info", "/wine/take/confirmPrint", "/wine/take/needPrint",
     DanJuBuilder::CunQuJiuDan},
    {"19", "歌手点歌单", "/management/song/print/item", "/management/song/print/confirm", "/management/song/print/list",
     DanJuBuilder::DianGeDan},
    {"20", "更换计时单", "/front/room/changeTimeBill", "", "", DanJuBuilder::ShouYinGaiJiShiDan},
    {"21", "打赏单", "/reward/amount/print", "", "", DanJuBuilder::DaShangDan},
    {"22", "员工内结单B", kSettleBill, "", "", DanJuBuilder::JieZhangDan},
    {"23", "收银赠送单", "/front/bill", "", "", DanJuBuilder::ZengSongDan},
}};

} // namespace

std::string_view builderName(DanJuBuilder builder)
{
    switch (builder) {
    // None has no builder function, so its name is the empty view.
    case DanJuBuilder::None: return {};
    case DanJuBuilder::ChuPinDan: return "concatChuPinDan";
    case DanJuBuilder::HuiZongDan: return "concatHuiZongDan";
    case DanJuBuilder::ZhuanFangDan: return "concatZhuanFangDan";
    case DanJuBuilder::JiuCanDan: return "concatJiuCanDan";
    case DanJuBuilder::JieZhangDan: return "concatJieZhangDan";
    case DanJuBuilder::ChongZhiDan: return "concatChongZhiDan";
    case DanJuBuilder::TaiPiaoDan: return "concatTaiPiaoDan";
    case DanJuBuilder::MeiRongDan: return "concatMeiRongDan";
    case DanJuBuilder::HuiShouDan: return "concatHuiShouDan";
    case DanJuBuilder::TuiDan: return "concatTuiDan";
    case DanJuBuilder::ShouYinZhuanFangDan: return "concatShouYinZhuanFangDan";
    case DanJuBuilder::CunQuJiuDan: return "concatCunQuJiuDan";
    case DanJuBuilder::DianGeDan: return "concatDianGeDan";
    case DanJuBuilder::ShouYinGaiJiShiDan: return "concatShouYinGaiJiShiDan";
    case DanJuBuilder::DaShangDan: return "concatDaShangDan";
    case DanJuBuilder::ZengSongDan: return "concatZengSongDan";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer; it
    // gets the same empty name as None.
    return {};
}

std::span<const BillType> billTypes()
{
    // The span views the static array, so it never dangles.
    return kBillTypes;
}

const BillType *findBillType(std::string_view code)
{
    // Linear scan over the eighteen rows, returning the first match; a code not in the table,
    // including the empty one, gives null.
    for (const BillType &t : kBillTypes)
        if (t.code == code)
            return &t;
    return nullptr;
}

bool hasBillFormat(const TSysset &sysset)
{
    // The login leaves it null when the venue has no custom format, also
    // when the cloud sent the empty format "{}".
    const auto &f = sysset.billFormat;
    // A null value, a discarded parse result and an empty object all count as no format; a
    // non-empty object or any other non-null value, even an empty array, counts as a format.
    return !f.is_null() && !f.is_discarded() && !(f.is_object() && f.empty());
}

bool neiJieDanOnOwnPrinter(const TSysset &sysset)
{
    // Both conditions are needed: size "1" alone keeps the bill on the bound printer, and so does
    // a separate IP without size "1".
    return sysset.PrintBillSize == "1" && !sysset.sNeiJieDanDuLiDaYinIP.empty();
}

std::string fetchPathFor(std::string_view billType, std::string_view id, const TSysset &sysset)
{
    const BillType *type = findBillType(billType);
    // An unknown code gives the same empty path as a known type with no fetch path, so callers
    // cannot tell the two apart.
    if (!type)
        return {};
    // Example: with a custom format, an id containing "JieZhangDan" gets "/front/summary/bill2",
    // while any other "11" id gets "/front/summary/bill"; without a format, every "11" id gets the
    // plain path.
    if (billType == "11") {
        if (hasBillFormat(sysset) && id.find("JieZhangDan") != std::string_view::npos)
            return std::string(kFormatSettleBill);
        return std::string(kSettleBill);
    }
    if (billType == "22") {
        // On the separate internal-settlement printer the bill is always
        // the standard layout, which reads the plain detail.
        if (neiJieDanOnOwnPrinter(sysset))
            return std::string(kSettleBill);
        // Unlike "11", the id is not checked here: with a custom format, any "22" job on the
        // shared printer gets "/front/summary/bill2".
        return std::string(hasBillFormat(sysset) ? kFormatSettleBill : kSettleBill);
    }
    // Codes other than "11" and "22" use the row's path unchanged, which may be empty.
    return std::string(type->fetchPath);
}

} // namespace ktv
