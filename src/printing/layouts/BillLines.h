#pragma once
// The line writer of the settlement bills: appends line records to a content
// array and keeps the little state those bills depend on.
//
// In compact mode (the master bills) a "textSize" or "align" record is only
// written when it changes what the previous one of the same bill set, an
// empty size counting as "0"; on a printer of the large bill size the size
// codes are mapped to the fonts that fill its wider paper ("0" -> "121",
// "1" -> "2", "3" -> "5"). The other mode writes every record as asked.
// Either way a separator asked for right after the same separator is
// written once.
//
// Not thread-safe; one writer per content array being built.

#include "printing/LayoutPrinter.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ktv {

class BillLines {
public:
    enum class Mode { Plain, Compact };

    BillLines(nlohmann::ordered_json &content, const LayoutPrinter &printer, Mode mode);

    // One record, as given (no compacting, no mapping).
    BillLines &record(std::string_view flag, std::string_view value);

    BillLines &size(std::string_view code);
    BillLines &size(int code) { return size(std::to_string(code)); }
    BillLines &align(int alignment);
    BillLines &text(std::string_view value);
    BillLines &line(int count = 1);
    BillLines &location(int x);
    BillLines &lineGap(int gap);
    BillLines &qrCode(std::string_view value, int pixels);

    // A new line holding `left`, then `right` at x. An empty side is left
    // out; with both empty nothing is written.
    BillLines &pair(std::string_view left, int x, std::string_view right);
    // A centred line; alignment goes back to the left afterwards.
    BillLines &centred(std::string_view value);
    // A separator on a new left-aligned line ("line" 1, "align" 0, "text"),
    // skipped when the last text written was this same separator.
    BillLines &separator(const std::string &rule);
    // Ends the bill ("cut"). The next bill starts with fresh compact state,
    // because a driver printer starts a new document in its default font.
    BillLines &cut();

    const LayoutPrinter &printer() const { return m_printer; }
    bool largeBill() const { return m_printer.PrinterBillSize == "1"; }

private:
    nlohmann::ordered_json &m_content;
    const LayoutPrinter &m_printer;
    Mode m_mode;
    std::optional<std::string> m_size; // last size written in this bill
    std::optional<int> m_alignment;    // last alignment written in this bill
    std::optional<std::string> m_lastText;
    bool m_lastTextWasSeparator = false;
};

// The size code a master bill writes on this printer (empty counts as "0";
// the large bill size maps "0", "1" and "3").
std::string masterBillSizeCode(std::string_view code, bool largeBill);

} // namespace ktv
