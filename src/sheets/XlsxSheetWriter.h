#pragma once
// A one-sheet .xlsx workbook of texts, written with libxlsxwriter: cells are
// set row by row (rows in increasing order; the sheet is streamed to a
// temporary file, so memory does not grow with the rows) and the workbook is
// written to its file by save(). Nothing is written to the file before
// save(); a writer destroyed unsaved leaves no file.
//
// One thread at a time; blocks on the file in save(). Never throws.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

struct lxw_workbook;
struct lxw_worksheet;

namespace ktv {

class XlsxSheetWriter {
public:
    // The workbook for `file` with its first sheet named `sheetName`.
    XlsxSheetWriter(const std::filesystem::path &file, const std::string &sheetName);
    ~XlsxSheetWriter();
    XlsxSheetWriter(const XlsxSheetWriter &) = delete;
    XlsxSheetWriter &operator=(const XlsxSheetWriter &) = delete;

    // The workbook could not be created (out of memory, bad sheet name).
    [[nodiscard]] tl::expected<void, std::string> status() const;
    // A text cell (0-based); an empty text leaves the cell empty. Fails for
    // a cell outside the sheet, a row before the last one written or a text
    // longer than a cell holds.
    [[nodiscard]] tl::expected<void, std::string> setText(unsigned row, unsigned col, const std::string &text);
    // Write the workbook to its file; only once.
    [[nodiscard]] tl::expected<void, std::string> save();

private:
    lxw_workbook *m_workbook = nullptr;
    lxw_worksheet *m_sheet = nullptr;
    std::string m_failure;
    std::filesystem::path m_file;
};

} // namespace ktv
