#pragma once
// The receipts that are a title and a column of "label: value" lines:
// room transfer tickets ("03"), staff meal tickets ("04"), table tickets
// ("13"), beauty tickets ("14"), singer song orders ("19") and tips ("21").
// Each is a table of fields over the shared receipt frame (ReceiptLayout.h).
//
// All builders: pure apart from the "already printed" record handed to the
// context's debug sink; any thread (normally the print worker's). A bill the
// cloud marks as printed ("Flag" "1") is not printed again unless the job is
// a reprint or a manual print (outcome AlreadyPrinted). A copies setting of
// 0 gives an empty content array: nothing printed, the job still finished.
// They fail, with a message naming the member, when a time is not a whole
// number of Unix seconds or an amount shown with two decimals is not a
// number; an empty time or amount prints empty.

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// "转房台单": one copy.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatZhuanFangDan(std::string_view billType,
                                                                        const PrintJobId &id,
                                                                        const nlohmann::ordered_json &detail,
                                                                        const DanJuContext &context);

// "就餐小票": nYuanGongCanDaYinCiShu copies.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatJiuCanDan(std::string_view billType, const PrintJobId &id,
                                                                     const nlohmann::ordered_json &detail,
                                                                     const DanJuContext &context);

// Table tickets, titled by "TPD_EndFlag" ("0" 上岗凭证, "1" 签到凭证, "2"
// 余额退还凭证, "3" 余额充公凭证; anything else reads as "0"), marked "(临时)"
// for a temporary ticket (kTemporaryTicketKey "1", which also takes the
// temporary copies setting) and "(线下)" when paid offline (no "PL_TradeNo").
[[nodiscard]] tl::expected<DanJuResult, std::string> concatTaiPiaoDan(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

// "美容小票": nHuaZhuangMeiFaXiaoPiaoDaYinCiShu copies, one on a reprint.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatMeiRongDan(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

// "歌手点歌单", or "点歌转台单" for a song moved with its room; "-退款" when the
// order was refunded ("GSDG_YiChangFlag" "2"). One copy.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatDianGeDan(std::string_view billType, const PrintJobId &id,
                                                                     const nlohmann::ordered_json &detail,
                                                                     const DanJuContext &context);

// "歌手打赏单" ("DSD_Type" "1"), "员工打赏单" ("0") or "打赏单". One copy.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatDaShangDan(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

// The member of a table ticket's detail that marks a temporary ticket ("1").
inline constexpr std::string_view kTemporaryTicketKey = "TPD_LinShi";

} // namespace ktv
