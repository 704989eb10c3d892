#pragma once
// The production ticket ("出品单", bill type "01"): what a room ordered, for
// the kitchen, the bar or another production point. One job prints as many
// copies as its logical printer is set to; each copy is an ordinary ticket
// listing every item, or split tickets (mode "1": one per item, mode "2": one
// per unit), the latter possibly in the venue's own layout or as labels.
//
// Pure functions apart from the "already printed" record handed to the
// context's debug sink; any thread (normally the print worker's). Nothing
// throws: a bill whose numbers do not read fails with a message.

#include "printing/layouts/ChuPinDanBill.h"
#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The whole job: every copy's tickets in one content array, printed with one
// printDanJu (font size: the printer's "FontSize"). A bill the cloud marks as
// printed ("Flag" "1") is not printed again unless the job is a reprint or a
// manual print: the record "4" goes to the debug sink and the result says
// AlreadyPrinted. Without copies the array is empty (nothing printed, the job
// still finished). Fails when the copies setting is not an integer or is
// beyond kMaxChuPinCopies, when the first item's quantity or, in mode "2",
// an item's quantity is not an integer, or when the label settings do not
// read.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatChuPinDan(std::string_view billType, const PrintJobId &id,
                                                                     const nlohmann::ordered_json &detail,
                                                                     const DanJuContext &context);

// Append one ordinary ticket, all items listed, under the copy's title.
void buildChuPinTicket(nlohmann::ordered_json &content, const ChuPinDanBill &bill, const std::string &title);

// Append the split tickets of one copy. Set-meal head rows get none. Mode
// "1": one ticket per item; mode "2": one per unit of the item's quantity
// (a negative quantity gives refund tickets of "-1" each). Fails when a mode
// "2" quantity is not an integer or is beyond kMaxFenKaiTickets.
[[nodiscard]] tl::expected<void, std::string> buildFenKaiChuPinTicket(nlohmann::ordered_json &content,
                                                                      const ChuPinDanBill &bill,
                                                                      const std::string &title, std::string_view mode);

// The most copies a job may print; beyond it the setting is a data error.
inline constexpr long long kMaxChuPinCopies = 99;

// The most tickets one item may get in mode "2". A quantity beyond it is a
// data error, not an order to print that many slips.
inline constexpr long long kMaxFenKaiTickets = 999;

} // namespace ktv
