#pragma once
// The cashier's room transfer receipt (bill type "17", 转房单): the guests
// moved to another room and the cashier prints what the old room's bill
// carries over. It is built like the pay-now receipt: the standard bill's
// title and room line (the new room), a header about the transfer (who
// moved the guests, from which room, under which rule, when), the room's
// time charges, the item groups, the receipt's totals and the member cards,
// then the print time, the cashier and a line for the credit signature.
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

// nLiangFanZhuanFangDanDaYinCiShu copies in one content array, each ending
// with its cut and, when there are several, headed by its copy line; no
// copies gives an empty array (nothing printed, the job still finished). A
// receipt the cloud marks as printed ("Flag" "1") is refused unless the job
// is a reprint or a manual print ("收银转房单已打印,放弃打印" goes to the
// debug sink). Fails, naming the member, when an amount or a time does not
// read as a number, or the copies setting is beyond kMaxReceiptCopies; the
// whole bill is read before anything is laid out.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatShouYinZhuanFangDan(std::string_view billType,
                                                                               const PrintJobId &id,
                                                                               const nlohmann::ordered_json &detail,
                                                                               const DanJuContext &context);

} // namespace ktv
