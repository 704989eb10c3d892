#pragma once
// The texts of a sheet's cells as the spreadsheet shows them (0-based rows
// and columns), kept sparsely: memory follows the cells that hold a text,
// not the sheet's extent, so one cell at XFD3000 costs one cell. A text
// shared by many cells (an .xlsx shared string) is kept once.
//
// The readers fill a grid within their WorkbookLimits: a cell beyond the
// rows, columns or used range allowed, one cell too many or one byte of text
// too many is refused with an over-limit error. finish() then orders the
// cells for reading.
//
// One thread at a time; never throws (running out of memory aside).

#include "sheets/WorkbookLimits.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class SheetGrid {
public:
    explicit SheetGrid(const WorkbookLimits &limits = {});

    // The last row and column holding a non-empty text; -1 for an empty
    // sheet.
    int lastRow() const { return m_lastRow; }
    int lastCol() const { return m_lastCol; }
    // The text of a cell; empty outside the used range. After finish().
    std::string_view text(int row, int col) const;

private:
    struct Cell {
        std::uint32_t row;
        std::uint32_t col;
        std::uint32_t text; // index into the texts
    };

public:
    // One row's cells, found once for reading the row cell by cell. Valid
    // while the grid is unchanged.
    class Row {
    public:
        // The text of the row's cell in `col`; empty when it has none.
        std::string_view text(int col) const;

    private:
        friend class SheetGrid;
        Row(const SheetGrid &grid, const Cell *begin, const Cell *end) : m_grid(&grid), m_begin(begin), m_end(end) {}
        const SheetGrid *m_grid;
        const Cell *m_begin;
        const Cell *m_end;
    };
    Row row(int row) const;
    // Cells holding a text.
    std::size_t cellCount() const { return m_cells.size(); }

    // Store a cell's text; an empty one changes nothing (it is not "used").
    // A cell set twice shows its last text.
    [[nodiscard]] tl::expected<void, WorkbookError> set(std::uint32_t row, std::uint32_t col, std::string_view text);
    // Keep a text many cells may show (by its index, in the order added).
    [[nodiscard]] tl::expected<void, WorkbookError> addShared(std::string_view text);
    std::size_t sharedCount() const { return m_sharedCount; }
    // A cell showing shared text `index`; an index not added leaves the cell
    // empty.
    [[nodiscard]] tl::expected<void, WorkbookError> setShared(std::uint32_t row, std::uint32_t col,
                                                              std::uint64_t index);
    // Orders the cells for text(); once, after the last set.
    void finish();

private:
    tl::expected<std::uint32_t, WorkbookError> addText(std::string_view text);
    tl::expected<void, WorkbookError> place(std::uint32_t row, std::uint32_t col, std::uint32_t text);
    std::string_view textAt(std::uint32_t index) const;

    // Texts are stored one after the other in blocks that are never moved:
    // a block that grew by doubling would copy a hundred megabytes at a time
    // with nothing else running.
    struct Block {
        std::uint64_t start; // offset of its first byte among all texts
        std::size_t capacity;
        std::size_t used;
        std::unique_ptr<char[]> bytes;
    };

    WorkbookLimits m_limits;
    std::uint64_t m_maxTextBytes;
    std::uint64_t m_maxKept; // cells, and shared strings
    std::vector<Block> m_blocks;
    std::uint64_t m_textBytes = 0;
    std::vector<std::uint32_t> m_ends; // where each text ends among all texts
    std::uint32_t m_sharedCount = 0;   // texts [0, m_sharedCount) are shared
    std::vector<Cell> m_cells;
    bool m_ordered = true; // the cells came in row and column order
    int m_lastRow = -1;
    int m_lastCol = -1;
};

} // namespace ktv
