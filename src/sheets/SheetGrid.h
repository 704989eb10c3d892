#pragma once
// The texts of a sheet's cells as the spreadsheet shows them, row by row
// (0-based). Rows and cells past the last used ones are not kept; a row may
// be shorter than others (its missing cells are empty).

#include <string>
#include <vector>

namespace ktv {

struct SheetGrid {
    std::vector<std::vector<std::string>> rows;

    // The last row and column holding a non-empty text; -1 for an empty
    // sheet.
    int lastRow() const { return static_cast<int>(rows.size()) - 1; }
    int lastCol() const
    {
        std::size_t width = 0;
        for (const auto &row : rows)
            width = std::max(width, row.size());
        return static_cast<int>(width) - 1;
    }
    // The text of a cell; empty outside the used range.
    const std::string &text(int row, int col) const
    {
        static const std::string empty;
        if (row < 0 || row >= static_cast<int>(rows.size()) || col < 0 ||
            col >= static_cast<int>(rows[row].size()))
            return empty;
        return rows[row][col];
    }

    // Store a cell's text; an empty one changes nothing (it is not "used").
    void set(std::size_t row, std::size_t col, std::string text)
    {
        if (text.empty())
            return;
        if (rows.size() <= row)
            rows.resize(row + 1);
        if (rows[row].size() <= col)
            rows[row].resize(col + 1);
        rows[row][col] = std::move(text);
    }
};

} // namespace ktv
