#pragma once
// Member card receipts (bill type "12"): a recharge of a stored-value card
// ("会员充值单"), a recharge of a time card ("次卡充值单"), and a consumption
// paid from a stored-value card, in a room ("会员消费单") or deducted at the
// counter ("会员余额减扣单"). The bill's record part is "time" for a time card
// (when "time.BillOrderNo" is present), otherwise "detail".
//
// Pure apart from the "already printed" record handed to the context's debug
// sink; any thread (normally the print worker's).

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The receipt in nVipRechargePrintCount copies (one on a reprint).
//
// Only a terminal whose login delivered its own printer (TSysset::Print)
// prints member card receipts. Elsewhere the result is NotForThisTerminal
// with the reason kChongZhiDanNotHere: the worker logs it and removes the
// job, which stays unconfirmed at the cloud, instead of keeping it taken for
// the rest of the run. Fails when a card balance member is not a number or a time does not
// read.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatChongZhiDan(std::string_view billType,
                                                                       const PrintJobId &id,
                                                                       const nlohmann::ordered_json &detail,
                                                                       const DanJuContext &context);

// Why a member card receipt is not printed on a terminal without its own
// printer.
inline constexpr std::string_view kChongZhiDanNotHere = "本机没有绑定打印机,不打印会员单";

// The title of the receipt for its record part ("time" or "detail"), bill
// number and room, without the reprint mark.
std::string chongZhiDanTitle(std::string_view part, std::string_view billOrderNo, std::string_view roomName);

} // namespace ktv
