/*
 * These tests cover the conversions between QDateTime and Unix seconds or Java milliseconds.
 * DateTimeToUnixDate and UnixDateToDateTime treat local fields as UTC+8, so 08:00 on 1970-01-01 is
 * 0. GetJavaTime reads the same fields as if they were UTC, so midnight is 0 and its result runs
 * 28800000 ms ahead of the Unix seconds times 1000. Each test runs under three TZ settings, and
 * every result must be the same in all of them.
 */
#include "foundation/TSysset.h"
#include "foundation/TimeConv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace ktv;

namespace {

QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// Runs the checks under several machine time zones: the program takes the PC
// clock as UTC+8 by its fields, so none of them may change a result.
class TimeConvTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // TZ is saved so TearDown can restore it, and tzset makes the C library use the new zone.
        if (const char *tz = std::getenv("TZ"))
            m_saved = tz;
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // An empty value means TZ was not set, so TearDown unsets it instead of writing an empty zone.
    std::optional<std::string> m_saved;
};

TEST_P(TimeConvTest, EpochIsEightInTheMorning)
{
    EXPECT_EQ(DateTimeToUnixDate(local(1970, 1, 1, 8, 0, 0)), 0);
    EXPECT_EQ(DateTimeToUnixDate(local(1970, 1, 1, 0, 0, 0)), -28800);
    const QDateTime zero = UnixDateToDateTime(0);
    EXPECT_EQ(zero.date(), QDate(1970, 1, 1));
    EXPECT_EQ(zero.time(), QTime(8, 0, 0));
    EXPECT_EQ(zero.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(GetJavaTime(local(1970, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(GetJavaTime(local(1970, 1, 1, 8, 0, 0)), 28800000);
    EXPECT_EQ(TSysset::DateTimeToUnixDate(local(1970, 1, 1, 8, 0, 1)), 1);
}

TEST_P(TimeConvTest, KnownInstantsAndRoundTrip)
{
    // 2024-05-01 12:00:00 in UTC+8 is 04:00 UTC.
    EXPECT_EQ(DateTimeToUnixDate(local(2024, 5, 1, 12, 0, 0)), 1714536000);
    // 1714536000 s, plus 28800 s for the UTC reading, plus 250 ms, gives 1714564800250.
    EXPECT_EQ(GetJavaTime(local(2024, 5, 1, 12, 0, 0, 250)), 1714564800250LL);
    EXPECT_EQ(UnixDateToDateTime(1714536000), local(2024, 5, 1, 12, 0, 0));
    // Before the epoch: whole days are counted down, not truncated toward 0.
    EXPECT_EQ(UnixDateToDateTime(-28801), local(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(DateTimeToUnixDate(local(1969, 12, 31, 23, 59, 59)), -28801);
    // The round trip covers both 32-bit extremes, so neither direction overflows or shifts by a
    // day.
    for (std::int32_t s : {0, 1, -1, 86399, 1700000000, 2147483647, -2147483647 - 1})
        EXPECT_EQ(DateTimeToUnixDate(UnixDateToDateTime(s)), s) << s;
}

TEST_P(TimeConvTest, RoundsToTheNearestSecond)
{
    // At 499 ms the value rounds down and at 500 ms it rounds up; 07:59:59.600 rounds to the epoch
    // itself.
    EXPECT_EQ(DateTimeToUnixDate(local(1970, 1, 1, 8, 0, 10, 499)), 10);
    EXPECT_EQ(DateTimeToUnixDate(local(1970, 1, 1, 8, 0, 10, 500)), 11);
    EXPECT_EQ(DateTimeToUnixDate(local(1970, 1, 1, 7, 59, 59, 600)), 0);
}

TEST_P(TimeConvTest, UtcInputIsReadAsTheSameInstantInLocalFields)
{
    // An instant given in UTC is first turned into the PC's local fields.
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(DateTimeToUnixDate(now.toUTC()), DateTimeToUnixDate(now));
    // An invalid, default-built QDateTime gives 0.
    EXPECT_EQ(GetJavaTime(QDateTime()), 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeConvTest, ::testing::Values("UTC", "Asia/Shanghai", "America/New_York"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // The slash in zone names is replaced with an underscore, because a
                             // gtest parameter name may only hold letters, digits and underscores.
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '/')
                                     c = '_';
                             return n;
                         });

} // namespace
