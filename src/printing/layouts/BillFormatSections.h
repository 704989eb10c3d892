#pragma once
// The sections of a venue's custom bill format (the login's bill format,
// kept in TSysset's topTitleInfo ... bottomSumInfo) laid out on a master
// bill. Three kinds of section exist:
// - sum options: label and value lines, two options may share a line;
// - detail groups: tables of rows taken from arrays of the bill detail;
// - member rows: sum options repeated for each row of an array.
// The format is the cloud's data, so every number in it (sizes, columns,
// lengths) is checked: one that does not read fails the section with a
// message naming it, instead of a record the printer would reject. A
// section that is not an object is skipped.
//
// Pure functions, any thread.

#include "foundation/TSysset.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/MasterBillPlan.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ktv {

// Whether an option (of a title, sum or member section) shows, judged on
// `values` (the bill detail, or a member row):
// - "hiddenLink" not "1": it shows;
// - with "hiddenLinkEmpty"/"hiddenLinkEqual" key lists: it is hidden when
//   every "Empty" key's value is empty or "0" and every "Equal" key's value
//   equals the option's own value; the keys take the option's suffix;
// - otherwise it shows when its own value is neither empty nor "0".
// "hidden" is not looked at here.
bool billFormatOptionShows(const nlohmann::ordered_json &option, const nlohmann::ordered_json &values,
                           std::string_view suffix);

// The printed label of an option: its "alias", or its "name" when that is
// empty.
std::string billFormatLabel(const nlohmann::ordered_json &option);

// Sum options: the section's visible options, values read from `values`
// under "id" (+ `suffix` for options with "suffix" "1"). When any shows and
// `separator` is given, the separator line comes first. An option with
// "textNewLine" "1" shares the line of the option before it (at the
// section's "location"); a line whose size differs from the line before it
// in the section is preceded by a dashed line; the "QR" option prints the
// detail's "QR" as a centred QR code.
[[nodiscard]] tl::expected<void, std::string>
appendSumOptions(BillLines &lines, const nlohmann::ordered_json &section, const nlohmann::ordered_json &values,
                 std::string_view suffix, const std::optional<std::string> &separator, const TSysset &sysset);

// Detail groups: the section's groups that name a non-empty array of the
// detail and belong on `part` (the flower part takes only "花单数组" and
// "花单支付数组", hidden or not; the others take the groups not hidden, the
// consumption part without those two). Solid line, title, column header,
// dashed line, then per group its name, its rows (and their notes) and its
// footer. Nothing when no group is kept.
[[nodiscard]] tl::expected<void, std::string> appendDetailGroups(BillLines &lines,
                                                                 const nlohmann::ordered_json &section,
                                                                 const nlohmann::ordered_json &detail, BillPart part);

// Member rows: when the detail holds a non-empty array under the section's
// "id", a dashed line, the title and each row as sum options.
[[nodiscard]] tl::expected<void, std::string> appendMemberRows(BillLines &lines, const nlohmann::ordered_json &section,
                                                               const nlohmann::ordered_json &detail,
                                                               const TSysset &sysset);

} // namespace ktv
