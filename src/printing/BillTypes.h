#pragma once
// The bill types the terminal prints, keyed by their two-digit code: where a
// bill is fetched, where its printing is confirmed, which unprinted list
// brings it back, and which layout builds it. One table, so the fetch step,
// the dispatch, the confirmation and the poll cannot disagree about a type.
// Pure data and functions; any thread.

#include "foundation/TSysset.h"

#include <span>
#include <string>
#include <string_view>

namespace ktv {

// The layout builder of a bill type.
enum class DanJuBuilder {
    None,                // nothing to build ("00" prints its content as it is)
    ChuPinDan,           // production ticket
    HuiZongDan,          // summary ticket
    ZhuanFangDan,        // room transfer ticket
    JiuCanDan,           // staff meal ticket
    JieZhangDan,         // settlement bills (the choice among three layouts)
    ChongZhiDan,         // member recharge receipt
    TaiPiaoDan,          // table ticket
    MeiRongDan,          // beauty ticket
    HuiShouDan,          // credit recovery bill
    TuiDan,              // cashier refund receipt
    ShouYinZhuanFangDan, // cashier room transfer receipt
    CunQuJiuDan,         // liquor deposit or withdrawal receipt
    DianGeDan,           // singer song order
    ShouYinGaiJiShiDan,  // change of timing receipt
    DaShangDan,          // tip receipt
    ZengSongDan,         // cashier gift receipt
};

// The builder function's name, as logs and reports name it ("concatChuPinDan").
std::string_view builderName(DanJuBuilder builder);

struct BillType {
    std::string_view code;        // "00" ... "23"
    std::string_view name;        // the program's own name, "出品单"
    std::string_view fetchPath;   // relative to the API base; empty: not fetched
    std::string_view confirmPath; // empty: removed once printed, never confirmed
    std::string_view listPath;    // the unprinted list that brings it back; empty: none
    DanJuBuilder builder;
};

// Every bill type, in code order.
std::span<const BillType> billTypes();
// The row of a code; null for an unknown code.
const BillType *findBillType(std::string_view code);

// A custom bill format was delivered by the login ("billFormat" set).
bool hasBillFormat(const TSysset &sysset);

// The staff internal settlement bill ("22") prints on its own printer: the
// bound printer has the large bill size and the separate printer is set.
bool neiJieDanOnOwnPrinter(const TSysset &sysset);

// The fetch path of a job, relative to the API base. The settlement bills
// choose theirs: "11" asks for the custom-format detail ("/front/summary/
// bill2") when the terminal has a custom format and the job is a checkout
// bill ("JieZhangDan" in the id); "22" asks for the plain detail when it goes
// to the separate internal-settlement printer, otherwise as "11" with a
// custom format. Empty when the type is not fetched.
std::string fetchPathFor(std::string_view billType, std::string_view id, const TSysset &sysset);

} // namespace ktv
