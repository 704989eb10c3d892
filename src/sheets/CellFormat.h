#pragma once
// The text a spreadsheet shows for a number under a number format, as far
// as the page's imports need it:
// - "General" (and text "@"): up to 15 significant digits, no trailing
//   zeros, a scientific form "1.5E+20" only for very large or small values;
// - fixed and grouped numbers ("0", "0.00", "#,##0.00", "0.0#"), percent
//   ("0%", "0.00%"), scientific ("0.00E+00"), with literal text around the
//   number (quoted, escaped, "[$¥-804]" currency) and a separate section
//   for negative numbers and zero;
// - dates and times ("yyyy-mm-dd", "yyyy/m/d h:mm", "yyyy年m月d日",
//   "mmm-yy", "h:mm:ss AM/PM", elapsed "[h]:mm") from the serial day number
//   of the 1900 or 1904 date system.
// Fractions ("# ?/?") and text placed between the digits ("000-0000") are
// not supported: such numbers show in General form. Rounding is decimal,
// half away from zero, on the value's 15 significant digits, as the
// spreadsheet programs round. Pure functions; any thread.

#include <memory>
#include <string>

namespace ktv {

// The format code of a built-in number format id; "General" for ids the
// workbook is expected to define itself. Ids 14 and 22 are the dates of the
// Chinese locale ("yyyy/m/d", "yyyy/m/d h:mm").
std::string builtinNumberFormat(int id);

// The number in General form.
std::string generalNumberText(double value);

// A format code read once, for the many cells that share it.
class NumberFormat {
public:
    explicit NumberFormat(const std::string &code = "General");
    // The number as the format shows it. `date1904`: the workbook counts
    // days from 1904-01-01 instead of 1900-01-01.
    std::string format(double value, bool date1904 = false) const;

private:
    struct Parsed;
    std::shared_ptr<const Parsed> m_parsed;
};

// The number as the format code shows it. `date1904`: the workbook counts
// days from 1904-01-01 instead of 1900-01-01.
std::string formatNumber(double value, const std::string &formatCode, bool date1904 = false);

} // namespace ktv
