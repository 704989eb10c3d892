#include "sheets/XlsxSheetWriter.h"

#include <xlsxwriter.h>

namespace ktv {

XlsxSheetWriter::XlsxSheetWriter(const std::filesystem::path &file, const std::string &sheetName) : m_file(file)
{
    // Rows go to a temporary file as they are written instead of staying in
    // memory; an export of many rows then costs no more than a few.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    m_workbook = workbook_new_opt(file.c_str(), &options);
    if (!m_workbook) {
        m_failure = "cannot create the workbook";
        return;
    }
    m_sheet = workbook_add_worksheet(m_workbook, sheetName.c_str());
    if (!m_sheet)
        m_failure = "cannot add the sheet " + sheetName;
}

XlsxSheetWriter::~XlsxSheetWriter()
{
    // Unsaved: free without writing the file.
    if (m_workbook)
        lxw_workbook_free(m_workbook);
}

tl::expected<void, std::string> XlsxSheetWriter::status() const
{
    if (!m_failure.empty())
        return tl::unexpected(m_failure);
    return {};
}

tl::expected<void, std::string> XlsxSheetWriter::setText(unsigned row, unsigned col, const std::string &text)
{
    if (!m_failure.empty())
        return tl::unexpected(m_failure);
    if (text.empty())
        return {};
    if (row >= LXW_ROW_MAX || col >= LXW_COL_MAX)
        return tl::unexpected(std::string("the sheet has no cell at row ") + std::to_string(row + 1) +
                              ", column " + std::to_string(col + 1));
    const lxw_error error = worksheet_write_string(m_sheet, row, static_cast<lxw_col_t>(col), text.c_str(), nullptr);
    if (error != LXW_NO_ERROR)
        return tl::unexpected(std::string(lxw_strerror(error)));
    return {};
}

tl::expected<void, std::string> XlsxSheetWriter::save()
{
    if (!m_failure.empty())
        return tl::unexpected(m_failure);
    if (!m_workbook)
        return tl::unexpected(std::string("the workbook is already saved"));
    // workbook_close writes the file and frees the workbook, whatever it
    // returns.
    const lxw_error error = workbook_close(m_workbook);
    m_workbook = nullptr;
    m_sheet = nullptr;
    if (error != LXW_NO_ERROR) {
        m_failure = lxw_strerror(error);
        return tl::unexpected(m_failure);
    }
    return {};
}

} // namespace ktv
