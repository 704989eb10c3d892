#pragma once
// Reading the first sheet of a workbook file as the texts its cells show:
// an .xlsx (Office Open XML, a zip of XML parts) or an older .xls (BIFF,
// through libfreexl), told apart by the file's first bytes, not its name.
//
// .xlsx: the first sheet of xl/workbook.xml, found through the workbook's
// relations; shared strings, inline and rich strings (phonetic runs left
// out), booleans ("TRUE"/"FALSE"), error values as their text, formula
// results, and numbers formatted by the cell's number format (CellFormat.h),
// in the workbook's 1900 or 1904 date system. The parts are streamed, never
// held as a document: only the shared strings and the cells' texts are kept.
// .xls: text and numbers (General form); dates and times as libfreexl gives
// them ("yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "hh:mm:ss"); other number
// formats are not known to libfreexl and show as General.
//
// The file is read within `limits` (WorkbookLimits.h): a workbook beyond one
// comes back as an error marked overLimit, having cost no more than the
// limit; a cell reference outside A1:XFD1048576 is a damaged workbook.
//
// Any thread; blocks on the file. `serve`, when given, is called often
// while the workbook is read (per block inflated or read, per row), so the
// caller can keep its user interface alive; it should return at once when
// it has nothing to do. Never throws: a failure comes back as its message.

#include "sheets/SheetGrid.h"
#include "sheets/WorkbookLimits.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>

namespace ktv {

[[nodiscard]] tl::expected<SheetGrid, WorkbookError> readFirstSheet(const std::filesystem::path &file,
                                                                  const WorkbookLimits &limits = {},
                                                                  const std::function<void()> &serve = {});

[[nodiscard]] tl::expected<SheetGrid, WorkbookError> readXlsxFirstSheet(const std::filesystem::path &file,
                                                                      const WorkbookLimits &limits = {},
                                                                      const std::function<void()> &serve = {});
[[nodiscard]] tl::expected<SheetGrid, WorkbookError> readXlsFirstSheet(const std::filesystem::path &file,
                                                                     const WorkbookLimits &limits = {},
                                                                     const std::function<void()> &serve = {});

} // namespace ktv
