#pragma once
// The pay-now and deposit receipts of the checkout bill ("11" with a
// "SettleID" in the job id): "即付款单" (paid while the room is still open),
// "离台收款单" (paid on leaving) and the deposit receipt ("预收押金单", or
// the cloud's own "DepositTitle"), each in the number of copies the venue
// set for its kind.
//
// Pure apart from the "already printed" record handed to the context's debug
// sink; any thread (normally the print worker's). Nothing throws.

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The most copies a receipt may print; beyond it the setting is a data
// error, not an order to print that many.
inline constexpr int kMaxSettleBillCopies = 99;

// Every copy in one content array, each ending with its cut; no copies gives
// an empty array (the job is finished as printed). A receipt the cloud marks
// as printed ("Flag" "1") is refused unless the job is a reprint or a manual
// print ("<title>已打印,放弃打印" goes to the debug sink). Fails, with the
// reason, when the job id is not a JSON object, an amount or time does not
// read as a number, or the copies setting is beyond kMaxSettleBillCopies.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatSettleBill(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

} // namespace ktv
