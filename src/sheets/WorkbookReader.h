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
// Any thread; blocks on the file. Never throws: a failure comes back as its
// message.

#include "sheets/SheetGrid.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace ktv {

// `onRow`, when given, is called once per sheet row read (the caller keeps
// its user interface alive with it).
[[nodiscard]] tl::expected<SheetGrid, std::string> readFirstSheet(const std::filesystem::path &file,
                                                                const std::function<void()> &onRow = {});

[[nodiscard]] tl::expected<SheetGrid, std::string> readXlsxFirstSheet(const std::filesystem::path &file,
                                                                    const std::function<void()> &onRow = {});
[[nodiscard]] tl::expected<SheetGrid, std::string> readXlsFirstSheet(const std::filesystem::path &file,
                                                                   const std::function<void()> &onRow = {});

} // namespace ktv
