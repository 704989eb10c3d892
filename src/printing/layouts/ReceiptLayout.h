#pragma once
// The frame the smaller receipts share (room transfers, staff meals, member
// card slips, table tickets, cashier slips ...): reading bill values the way
// the receipts print them, the logical printer whose font they use, and the
// copies loop with its copy line, title block, body lines and closing cut.
//
// A builder reads its bill once into a title and a list of ReceiptLine, then
// appendReceiptCopies writes every copy. Pure functions and value types; any
// thread (normally the print worker's). Nothing throws.

#include "foundation/Clock.h"
#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"
#include "printing/LayoutPrinter.h"
#include "printing/TPrintSet.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// Time patterns (Qt date-time format) of the receipts' Unix-second fields,
// all shown at the venues' UTC+8.
inline constexpr const char *kFullTime = "yyyy-MM-dd HH:mm:ss";
inline constexpr const char *kChineseMinute = "yyyy年MM月dd日 HH:mm";
inline constexpr const char *kDate = "yyyy-MM-dd";
inline constexpr const char *kShortDate = "yy-MM-dd";
inline constexpr const char *kMinute = "yyyy-MM-dd HH:mm";
inline constexpr const char *kMonthDayMinute = "MM-dd HH:mm";
inline constexpr const char *kMonthDay = "MM-dd";

// The most copies one job may print; a larger setting is a data error, not
// an order for a roll of paper.
inline constexpr int kMaxReceiptCopies = 99;

// Reads values out of a bill detail (or one of its rows) as receipts print
// them. The first value that must be a number and is not is remembered;
// the builder checks ok() once and fails with error().
class BillReader {
public:
    explicit BillReader(const Clock &clock) : m_clock(clock) {}

    // The member's text (GetJsonValue rules: missing reads as empty).
    std::string text(const nlohmann::ordered_json &object, std::string_view key) const;
    // An amount with two decimals ("15" -> "15.00"); empty stays empty.
    std::string money(const nlohmann::ordered_json &object, std::string_view key);
    // Unix seconds in the pattern; empty and "0" (not yet) stay empty.
    std::string time(const nlohmann::ordered_json &object, std::string_view key, const char *pattern);
    // getPrintTime of the member ("Print_Time"): now when empty or "0".
    std::string printTime(const nlohmann::ordered_json &object, std::string_view key = "Print_Time");
    // A decimal; missing or empty counts as 0.
    double number(const nlohmann::ordered_json &object, std::string_view key);

    // "C_YiMing/C_XingMing": the stage name and the real name of a hostess,
    // singer or staff member.
    std::string yiMingXingMing(const nlohmann::ordered_json &object) const;

    // Record a failure of the builder's own (the first one wins).
    void fail(std::string reason);
    bool ok() const { return m_error.empty(); }
    const std::string &error() const { return m_error; }

private:
    const Clock &m_clock;
    std::string m_error;
};

// Unix seconds (as text) shown at UTC+8 in `pattern`; empty when the text is
// not a whole number.
std::string formatUnixTime(std::string_view seconds, const char *pattern);
// The amount with two decimals, rounded half away from zero.
std::string formatMoney(double amount);
// A decimal amount as the cloud sends it (optional sign, digits, point);
// false for anything else, infinities and not-a-number included.
[[nodiscard]] bool parseAmount(std::string_view text, double &out);

// A text at a column of the current line.
struct ReceiptCell {
    int location = 0;
    std::string text;
};

// One line of a receipt body.
struct ReceiptLine {
    std::string text;               // the line's first text
    std::vector<ReceiptCell> cells; // further texts at columns
    std::string size;               // a size code for this line only; empty: the body size
    bool centred = false;
    // Starts with "line" 1 rather than "textNewLine": a line that begins at
    // a column (an empty new line would have no height on a driver printer).
    bool subLine = false;
    // When set, the line is only a centred QR code of this text, 300 dots.
    std::string qrCode;
};

using ReceiptLines = std::vector<ReceiptLine>;

// Convenience makers.
ReceiptLine fieldLine(std::string text);
ReceiptLine centredLine(std::string text);
ReceiptLine sizedLine(std::string size, std::string text);
ReceiptLine columnsLine(std::string first, std::vector<ReceiptCell> cells);
ReceiptLine subLine(std::vector<ReceiptCell> cells);

// 42 "-": the receipts' own dashed line.
const std::string &receiptDashes();

struct ReceiptFrame {
    std::string title;    // with the reprint mark
    std::string bodySize; // "0", or "1" with the larger print
    int lineGap = 70;
    int closingLines = 7;   // "line" before the cut
    int firstCopyLine = 1;  // the first copy that carries the copy line
};

// Append `copies` copies: a copy line ("***** 第N联 *****", only when there
// is more than one copy, from copy firstCopyLine on), the centred title in
// size 3, the body lines (the first as "text", the others on new lines),
// then "line" closingLines and "cut". No copies: nothing.
void appendReceiptCopies(nlohmann::ordered_json &content, int copies, const ReceiptFrame &frame,
                         const ReceiptLines &lines);

// Append one body line as appendReceiptCopies writes it.
void appendReceiptLine(nlohmann::ordered_json &content, const ReceiptLine &line, bool first,
                       const std::string &bodySize);

// The logical printer whose font a receipt uses: the one the job names by
// "PFS_ID" when this worker has it, else the worker's first; null when the
// worker has none.
const TPrintSet *receiptPrintSet(const PrintJobId &id, const LayoutPrinter &printer);
// "1" with the larger print of that printer, else "0".
std::string receiptBodySize(const TPrintSet *printSet);

// A copies setting checked: below 0 counts as 0; above kMaxReceiptCopies
// fails with a message naming `what`.
[[nodiscard]] tl::expected<int, std::string> receiptCopies(long long setting, std::string_view what);

// "(补打)" on a reprint job, else empty.
std::string reprintMark(const PrintJobId &id);

// The result a receipt builder starts from: outcome Print (an empty content
// array until lines are added), its layout name, and the font setting of
// the printer as printDanJu's ZiTiDaXiao.
DanJuResult receiptResult(std::string_view layout, const TPrintSet *printSet);

} // namespace ktv
