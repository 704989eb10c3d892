// The zoom table on its own: the edges of the width rows and DPI columns,
// where an off-by-one picks a neighbouring level.
#include "bridge/TBrowserHost.h"

#include <gtest/gtest.h>

#include <optional>

namespace ktv {
namespace {

// One row of the table check: a screen width, a scale factor and the level chooseZoomLevel must
// return, where nullopt means it returns none and the current zoom is kept.
struct ZoomCase {
    const char *name;
    int width;
    double dpi;
    std::optional<double> level; // nullopt: keep
};

TEST(ZoomTable, PicksTheFirstMatchingRowAndColumn)
{
    // Cases come in pairs across an edge: 1920 at 1.0 gives 1.4 but 1919 gives 0.8, and 3840 at
    // 2.5 keeps while 2.49 gives 0.8, so a shifted bound shows as a wrong level.
    const ZoomCase cases[] = {
        {"full HD at 100 %", 1920, 1.0, 1.4},
        {"full HD at 125 % keeps", 1920, 1.25, std::nullopt},
        {"just below full HD", 1919, 1.0, 0.8},
        {"just below 1600", 1599, 1.0, 1.0},
        {"small screen, any scaling", 1366, 3.0, 1.0},
        {"4K at 150 %", 3840, 1.5, 3.0},
        {"4K at 250 % keeps", 3840, 2.5, std::nullopt},
        {"4K just below 250 %", 3840, 2.49, 0.8},
        {"4K at 200 %", 3840, 2.0, 1.4},
        {"4K at 175 %", 3840, 1.75, 2.0},
        {"4K at 120 %", 3840, 1.2, 5.2},
        {"4K just below 120 %", 3840, 1.19, 5.2},
        {"wider than 4K", 5120, 1.0, 5.2},
        {"just below 4K", 3839, 1.5, 2.3},
        {"3200 at 200 %", 3200, 2.0, 0.8},
        {"3200 at 220 % keeps", 3200, 2.2, std::nullopt},
        {"2880 at 175 %", 2880, 1.75, 0.6},
        {"2880 at 100 %", 2880, 1.0, 3.6},
        {"2560 at 150 %", 2560, 1.5, 0.8},
        {"2560 at 175 % keeps", 2560, 1.75, std::nullopt},
        {"2560 at 125 %", 2560, 1.25, 3.0},
        {"2048 at 100 %", 2048, 1.0, 1.8},
        {"2048 at 120 % keeps", 2048, 1.2, std::nullopt},
        {"1600 at 100 %", 1600, 1.0, 0.8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals are compared whole, so a level where keep is expected, or keep where a
        // level is expected, fails.
        EXPECT_EQ(chooseZoomLevel(c.width, c.dpi), c.level);
    }
}

} // namespace
} // namespace ktv
