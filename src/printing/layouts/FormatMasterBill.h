#pragma once
// The master bill in the venue's own bill format: the same bills as the
// standard master bill (consumption bill, receipt, flower tab, staff internal
// settlement), laid out by the custom format the login delivered
// (TSysset::billFormat and its sections topTitleInfo ... bottomSumInfo).
// The cloud sends the values ready for print, keyed by the format's ids
// ("/front/summary/bill2"); this layout only places them.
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
// mode asks for (the flower bill of mode "11" only when the detail's
// "花单合计额" is neither empty nor 0), each ending with its cut; an unknown
// mode gives an empty array. A bill the cloud marks as printed is refused
// unless the job is a reprint or a manual print, as for the standard master
// bill. Fails, with the reason, when the job id is not a JSON object or a
// number of the format (size, column, length) does not read.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatFormatMasterBill(std::string_view billType,
                                                                            const PrintJobId &id,
                                                                            const nlohmann::ordered_json &detail,
                                                                            const DanJuContext &context);

} // namespace ktv
