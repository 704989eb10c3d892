// The zoom table for the web application: the page was laid out for a
// 1920-pixel screen at 100 % scaling, so wider screens get a larger level and
// screens whose own scaling already enlarges enough keep what they have.

#include "bridge/TBrowserHost.h"

#include <array>

namespace ktv {

namespace {

// A level, or keep.
constexpr double keep = -1000;

struct WidthRow {
    int minWidth;
    // Columns by DPI factor: >= 2.5, [2.2, 2.5), [2.0, 2.2), [1.75, 2.0),
    // [1.5, 1.75), [1.2, 1.5), < 1.2.
    std::array<double, 7> levels;
};

constexpr std::array<WidthRow, 8> kRows{{
    {3840, {keep, 0.8, 1.4, 2.0, 3.0, 5.2, 5.2}},
    {3200, {keep, keep, 0.8, 1.4, 2.3, 4.5, 4.5}},
    {2880, {keep, keep, keep, 0.6, 1.4, 3.6, 3.6}},
    {2560, {keep, keep, keep, keep, 0.8, 3.0, 3.0}},
    {2048, {keep, keep, keep, keep, keep, keep, 1.8}},
    {1920, {keep, keep, keep, keep, keep, keep, 1.4}},
    {1600, {keep, keep, keep, keep, keep, keep, 0.8}},
    {0, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
}};

int dpiColumn(double d)
{
    if (d >= 2.5)
        return 0;
    if (d >= 2.2)
        return 1;
    if (d >= 2.0)
        return 2;
    if (d >= 1.75)
        return 3;
    if (d >= 1.5)
        return 4;
    if (d >= 1.2)
        return 5;
    return 6;
}

} // namespace

std::optional<double> chooseZoomLevel(int screenWidth, double dpiFactor)
{
    for (const WidthRow &row : kRows) {
        if (screenWidth < row.minWidth)
            continue;
        const double level = row.levels[static_cast<std::size_t>(dpiColumn(dpiFactor))];
        if (level == keep)
            return std::nullopt;
        return level;
    }
    return 1.0;
}

} // namespace ktv
