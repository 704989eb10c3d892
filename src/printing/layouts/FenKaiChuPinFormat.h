#pragma once
// The venue's own layout of split production tickets: a list of fields
// ("options" of the logical printer's split format), each with a text before
// and after its value and a size, printed in list order. On a network
// printer whose label settings say "use" "1" the ticket is a TSPL label;
// otherwise (always on a driver printer) it is a receipt.
// Pure functions; any thread.

#include "printing/layouts/ChuPinDanBill.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The value of a field id ("联标题", "房台号", "品名" ...) on one ticket; empty
// for an unknown id. A field with an empty value is not printed.
std::string fenKaiFieldValue(std::string_view fieldId, const ChuPinDanBill &bill, const FenKaiTicket &ticket);

// The ticket is printed as a label: the label settings are in use and the
// worker is a network printer.
bool fenKaiUsesLabel(const ChuPinDanBill &bill);

// Append one ticket in the custom layout. Fails when the label settings
// cannot be read.
[[nodiscard]] tl::expected<void, std::string>
appendFenKaiFormatTicket(nlohmann::ordered_json &content, const ChuPinDanBill &bill, const FenKaiTicket &ticket);

} // namespace ktv
