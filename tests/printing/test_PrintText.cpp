/*
 * Checks the text helpers for printed bills. roundFloat keeps at most two decimals with no
 * trailing zeros. Copy captions name copies 1 to 10. getPrintTime formats a seconds value, or the
 * clock's now when none is given.
 */
#include "printing/PrintText.h"

#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ktv;

namespace {

TEST(PrintText, RoundFloat)
{
    // Halves round away from zero even when the double lies just below, as with 2.675 and 1.005.
    // Both -0.004 and NaN print as 0.
    const std::vector<std::pair<double, const char *>> rows{
        {3.456, "3.46"},   {12.5, "12.5"},     {0.001, "0"},      {12.0, "12"},    {0, "0"},
        {2.675, "2.68"},   {1.005, "1.01"},    {0.1 + 0.2, "0.3"}, {9.995, "10"},   {99.999, "100"},
        {-2.675, "-2.68"}, {-0.004, "0"},      {-12.5, "-12.5"},  {0.125, "0.13"}, {1234567.891, "1234567.89"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const auto &[value, text] : rows)
        EXPECT_EQ(roundFloat(value), text) << value;
}

TEST(PrintText, CopyNames)
{
    EXPECT_EQ(getPrintCountName(1), "***** 第一联 *****");
    EXPECT_EQ(getPrintCountName(4), "***** 第四联 *****");
    EXPECT_EQ(getPrintCountName(10), "***** 第十联 *****");
    EXPECT_EQ(getCunQuJiuPrintCountName(2), "第二联");
    EXPECT_EQ(getCunQuJiuPrintCountName(9), "第九联");
    // Numbers outside 1 to 10 give an empty caption.
    for (int n : {0, 11, -1}) {
        EXPECT_EQ(getPrintCountName(n), "") << n;
        EXPECT_EQ(getCunQuJiuPrintCountName(n), "") << n;
    }
}

TEST(PrintText, PrintTimeIsTheVenuesTime)
{
    const test::ManualClock clock(QDateTime(QDate(2024, 5, 1), QTime(23, 59, 58)));
    // An empty or "0" value falls back to the manual clock's time, and text that is not a number
    // gives an empty result.
    const std::vector<std::pair<const char *, const char *>> rows{
        {"1700000000", "2023-11-15 06:13:20"}, // 22:13:20 UTC
        {"1714579200", "2024-05-02 00:00:00"},
        {"", "2024-05-01 23:59:58"},
        {"0", "2024-05-01 23:59:58"},
        {"12ab", ""},
    };
    for (const auto &[seconds, text] : rows)
        EXPECT_EQ(getPrintTime(seconds, clock), text) << seconds;
}

} // namespace
