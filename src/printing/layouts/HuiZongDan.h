#pragma once
// The summary ticket ("出品汇总单", bill type "02"): every item of a room's
// order on one slip, for the counter that follows what the production points
// make. Its body is the production ticket's (room, bill, guests, booker, who
// ordered or refunded, the item table and totals) under a receipt title,
// with a payment QR code when the cloud sends one.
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

// The ticket in as many copies as the logical printer of the job's "PFS_ID"
// is set to print (at least one); the copy line starts on the second copy,
// the first being the counter's own. A bill without items ("child") prints
// nothing and the job is still finished. Fails when the copies setting,
// the first item's quantity or "Date" is not an integer.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatHuiZongDan(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

} // namespace ktv
