/*
 * Implements the sparse grid. Each text is appended once to a chain of blocks that never move, and
 * is named by its index into m_ends, which holds the running end offset of every text. Cells are
 * (row, column, text index) triples, appended as the readers set them. Shared strings must be
 * added before any cell's own text, so indexes below m_sharedCount are theirs, and setShared
 * points cells at them without copying bytes. finish() sorts and deduplicates the cells once, when
 * they came out of order; row() and text() then find cells by binary search.
 */
#include "sheets/SheetGrid.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace ktv {

namespace {

WorkbookError overLimit(std::string message)
{
    return {std::move(message), true};
}

// Row-major order: (2,5) is before (3,0), and (3,0) is before (3,1). A position is not before
// itself, which place() and finish() use to detect a cell set twice.
bool before(std::uint32_t rowA, std::uint32_t colA, std::uint32_t rowB, std::uint32_t colB)
{
    return rowA < rowB || (rowA == rowB && colA < colB);
}

} // namespace

// m_maxKept is capped at half the 32-bit range because m_ends may hold twice m_maxKept texts, and
// every index must still fit a uint32.
SheetGrid::SheetGrid(const WorkbookLimits &limits)
    : m_limits(limits),
      // Texts are found by 32-bit offsets and indexes.
      m_maxTextBytes(std::min<std::uint64_t>(limits.textBytes, std::numeric_limits<std::uint32_t>::max())),
      m_maxKept(std::min<std::uint64_t>(limits.cells, std::numeric_limits<std::uint32_t>::max() / 2))
{
}

std::string_view SheetGrid::textAt(std::uint32_t index) const
{
    // Text i spans [m_ends[i-1], m_ends[i]). With ends {3, 3, 8}, text 1 is empty (3..3) and text
    // 2 is the bytes 3..8.
    const std::uint32_t begin = index == 0 ? 0 : m_ends[index - 1];
    const std::uint32_t end = m_ends[index];
    // An empty text has no bytes in any block, so returning here also avoids searching when
    // m_blocks is still empty.
    if (begin == end)
        return {};
    // A text lies whole in the last block starting at or before it.
    const auto block = std::prev(std::upper_bound(m_blocks.begin(), m_blocks.end(), begin,
                                                  [](std::uint64_t at, const Block &b) { return at < b.start; }));
    return std::string_view(block->bytes.get() + (begin - block->start), end - begin);
}

tl::expected<std::uint32_t, WorkbookError> SheetGrid::addText(std::string_view text)
{
    // Written as a subtraction, so it cannot overflow: m_textBytes never exceeds m_maxTextBytes.
    if (text.size() > m_maxTextBytes - m_textBytes)
        return tl::unexpected(overLimit("the workbook's texts are over " + std::to_string(m_maxTextBytes) + " bytes"));
    // A cell's own text or a shared one: at most one per cell kept and one
    // per shared string.
    if (m_ends.size() >= m_maxKept * 2)
        return tl::unexpected(overLimit("the workbook has over " + std::to_string(m_maxKept * 2) + " texts"));
    if (!text.empty()) {
        // A text that does not fit the last block's free space starts a new block, and that space
        // stays unused. A text therefore never spans two blocks. For example, with 100 bytes free,
        // a 200-byte text opens a block whose start is m_textBytes.
        if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < text.size()) {
            // Allocated, not touched: a block costs memory as it fills.
            constexpr std::size_t kBlockBytes = 1 << 20;
            // A text over 1 MiB gets a block of exactly its own size.
            const std::size_t capacity = std::max(kBlockBytes, text.size());
            m_blocks.push_back({m_textBytes, capacity, 0, std::unique_ptr<char[]>(new char[capacity])});
        }
        Block &block = m_blocks.back();
        std::memcpy(block.bytes.get() + block.used, text.data(), text.size());
        block.used += text.size();
        m_textBytes += text.size();
    }
    // An empty text still gets an index, whose end equals the previous end.
    m_ends.push_back(static_cast<std::uint32_t>(m_textBytes));
    return static_cast<std::uint32_t>(m_ends.size() - 1);
}

tl::expected<void, WorkbookError> SheetGrid::place(std::uint32_t row, std::uint32_t col, std::uint32_t text)
{
    if (row >= m_limits.rows)
        return tl::unexpected(overLimit("the sheet has over " + std::to_string(m_limits.rows) + " rows"));
    if (col >= m_limits.columns)
        return tl::unexpected(overLimit("the sheet has over " + std::to_string(m_limits.columns) + " columns"));
    // The used range grown to cover the new cell. With the last cell at (9,2) and a new one at
    // (0,40), the range is 10 x 41 = 410 cells, and that product is checked against limits.cells.
    const std::uint64_t rows = std::max<std::int64_t>(m_lastRow, row) + 1;
    const std::uint64_t cols = std::max<std::int64_t>(m_lastCol, col) + 1;
    if (rows * cols > m_limits.cells || m_cells.size() >= m_maxKept)
        return tl::unexpected(overLimit("the sheet's used range is over " + std::to_string(m_limits.cells) + " cells"));
    // Any cell not strictly after the previous one, whether written backwards or at the same
    // position, makes finish() sort.
    if (!m_cells.empty() && !before(m_cells.back().row, m_cells.back().col, row, col))
        m_ordered = false;
    m_cells.push_back({row, col, text});
    // The last row and column only grow, since rows and cols are maxima.
    m_lastRow = static_cast<int>(rows - 1);
    m_lastCol = static_cast<int>(cols - 1);
    return {};
}

tl::expected<void, WorkbookError> SheetGrid::set(std::uint32_t row, std::uint32_t col, std::string_view text)
{
    if (text.empty())
        return {};
    // If place() then refuses the cell, the text stays stored and still counts toward the byte and
    // text limits.
    auto index = addText(text);
    if (!index)
        return tl::unexpected(index.error());
    return place(row, col, *index);
}

tl::expected<void, WorkbookError> SheetGrid::addShared(std::string_view text)
{
    // Shared texts come before any cell's own text, so the first indexes
    // are theirs.
    if (m_sharedCount != m_ends.size())
        return tl::unexpected(WorkbookError{"shared texts after cell texts", false});
    if (m_sharedCount >= m_maxKept)
        return tl::unexpected(overLimit("the workbook has over " + std::to_string(m_maxKept) + " shared strings"));
    auto index = addText(text);
    if (!index)
        return tl::unexpected(index.error());
    // Counted only after the text is stored, so m_sharedCount equals m_ends.size() as long as only
    // shared texts have been added.
    ++m_sharedCount;
    return {};
}

tl::expected<void, WorkbookError> SheetGrid::setShared(std::uint32_t row, std::uint32_t col, std::uint64_t index)
{
    // An index not added, or an empty shared string, leaves the cell empty and the used range
    // unchanged, as set() does for an empty text.
    if (index >= m_sharedCount || textAt(static_cast<std::uint32_t>(index)).empty())
        return {};
    return place(row, col, static_cast<std::uint32_t>(index));
}

void SheetGrid::finish()
{
    // Cells that arrived strictly ascending are already sorted and hold no duplicates.
    if (m_ordered)
        return;
    // Out of order (rows written backwards, a cell written twice): sort,
    // keeping the last text of a cell set more than once.
    std::stable_sort(m_cells.begin(), m_cells.end(),
                     [](const Cell &a, const Cell &b) { return before(a.row, a.col, b.row, b.col); });
    std::vector<Cell> kept;
    kept.reserve(m_cells.size());
    // stable_sort kept each position's cells in the order they were set, so keeping only the last
    // of a run keeps the last text. For example, (1,1,"a"), (1,1,"b"), (1,2,"c") keeps "b" and
    // "c".
    for (std::size_t i = 0; i < m_cells.size(); ++i)
        if (i + 1 == m_cells.size() || before(m_cells[i].row, m_cells[i].col, m_cells[i + 1].row, m_cells[i + 1].col))
            kept.push_back(m_cells[i]);
    m_cells.swap(kept);
    m_ordered = true;
}

SheetGrid::Row SheetGrid::row(int row) const
{
    // A negative row, or a grid with no cells, gives an empty Row whose text() finds nothing.
    if (row < 0 || m_cells.empty())
        return Row(*this, nullptr, nullptr);
    const auto r = static_cast<std::uint32_t>(row);
    // The run of cells in this row, from the cells ordered by finish(), turned into pointers for
    // Row.
    const auto begin = std::lower_bound(m_cells.begin(), m_cells.end(), r,
                                        [](const Cell &cell, std::uint32_t at) { return cell.row < at; });
    const auto end = std::upper_bound(begin, m_cells.end(), r,
                                      [](std::uint32_t at, const Cell &cell) { return at < cell.row; });
    return Row(*this, m_cells.data() + (begin - m_cells.begin()), m_cells.data() + (end - m_cells.begin()));
}

std::string_view SheetGrid::Row::text(int col) const
{
    if (col < 0)
        return {};
    const auto c = static_cast<std::uint32_t>(col);
    // Within a row, cells are ordered by column, so a binary search finds the column.
    const Cell *found =
        std::lower_bound(m_begin, m_end, c, [](const Cell &cell, std::uint32_t at) { return cell.col < at; });
    if (found == m_end || found->col != c)
        return {};
    return m_grid->textAt(found->text);
}

std::string_view SheetGrid::text(int row, int col) const
{
    // Searches the row on every call; reading a whole row is cheaper through row().
    return this->row(row).text(col);
}

} // namespace ktv
