// The first sheet of an older .xls (BIFF in an OLE2 compound file), through
// libfreexl. libfreexl reads the whole file at open; the cells are then
// taken one by one.

#include "sheets/CellFormat.h"
#include "sheets/WorkbookReader.h"

#include <freexl.h>

#include <memory>

namespace ktv {

namespace {

struct FreexlCloser {
    void operator()(const void *handle) const { freexl_close(handle); }
};

std::string failure(const char *what, int code)
{
    return std::string(what) + " (libfreexl error " + std::to_string(code) + ")";
}

} // namespace

tl::expected<SheetGrid, std::string> readXlsFirstSheet(const std::filesystem::path &file,
                                                     const std::function<void()> &onRow)
{
    const void *raw = nullptr;
    const int opened = freexl_open(file.c_str(), &raw);
    std::unique_ptr<const void, FreexlCloser> handle(raw);
    if (opened != FREEXL_OK)
        return tl::unexpected(failure("not a readable Excel workbook", opened));
    if (const int r = freexl_select_active_worksheet(raw, 0); r != FREEXL_OK)
        return tl::unexpected(failure("the workbook has no sheet", r));
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (const int r = freexl_worksheet_dimensions(raw, &rows, &columns); r != FREEXL_OK)
        return tl::unexpected(failure("damaged workbook", r));

    SheetGrid grid;
    for (unsigned int row = 0; row < rows; ++row) {
        if (onRow)
            onRow();
        for (unsigned short col = 0; col < columns; ++col) {
            FreeXL_CellValue cell;
            if (const int r = freexl_get_cell_value(raw, row, col, &cell); r != FREEXL_OK)
                return tl::unexpected(failure("damaged workbook", r));
            switch (cell.type) {
            case FREEXL_CELL_INT:
                grid.set(row, col, std::to_string(cell.value.int_value));
                break;
            case FREEXL_CELL_DOUBLE:
                grid.set(row, col, generalNumberText(cell.value.double_value));
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
                if (cell.value.text_value)
                    grid.set(row, col, cell.value.text_value);
                break;
            default:
                break;
            }
        }
    }
    return grid;
}

} // namespace ktv
