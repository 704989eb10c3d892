#pragma once
// The standard master bill: the bill of a room's consumption ("消费账单"),
// the receipt of a settled bill ("收款账单"), the flower tab's bill and the
// staff internal settlement bill ("员工内结单B"), in the system's own layout.
// Used for the checkout bill ("11") when the venue has no custom bill
// format, and always for "22" on the separate internal-settlement printer.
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

// The whole job in one content array: one bill per part the job's print
// mode ("YuJieDanPrintMode") asks for, each ending with its cut; an unknown
// mode gives an empty array (the job is finished as printed). A bill the
// cloud marks as printed ("Flag" "1") is refused unless the job is a reprint
// or a manual print: the record "4" goes to the debug sink and the result
// says AlreadyPrinted. Fails, with the reason, when the job id is not a JSON
// object or an amount or time of the bill does not read as a number.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatMasterBill(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

} // namespace ktv
