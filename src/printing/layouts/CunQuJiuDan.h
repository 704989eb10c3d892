#pragma once
// Liquor deposit and withdrawal receipts (bill type "18", 存取酒单). A guest
// leaves bottles at the bar (a deposit: the 存酒卡 card, or 续存单 when a
// deposit is renewed) or takes them back (a withdrawal: 取酒单). The job id's
// "Flag" tells them apart ("0" deposit, "1" withdrawal); the items are the
// elements of the detail's "data", the header values come from the first.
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

// The receipts of the job, eight items to a page, each page with the full
// header. A deposit prints the receipts sCunJiuDanDaYin chooses ("0" all
// items on one, "1" one per item, "2" the unopened items together and one
// per opened item, "3" one per opened item only, anything else none), each
// nCunJiuDanDaYinCiShu times; a withdrawal prints all its items on one
// receipt nQuJiuDanDaYinCiShu times. Another "Flag", or no items, prints
// nothing (the job is still finished). Fails when the paper setting is not
// an integer or a date is not Unix seconds.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatCunQuJiuDan(std::string_view billType,
                                                                       const PrintJobId &id,
                                                                       const nlohmann::ordered_json &detail,
                                                                       const DanJuContext &context);

// Items on one page of a liquor receipt.
inline constexpr int kCunJiuItemsPerPage = 8;

// The member of the first deposit item that marks a renewed deposit ("1").
inline constexpr std::string_view kCunJiuRenewalKey = "XuCunFlag";

} // namespace ktv
