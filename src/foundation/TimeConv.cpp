#include "foundation/TimeConv.h"

namespace ktv {

namespace {

constexpr qint64 kUnixEpochJulianDay = 2440588;
constexpr qint64 kMsPerDay = 86400000;

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Milliseconds of the calendar fields since 1970-01-01 00:00, as if they were
// UTC. A date-time given in UTC or with an offset is first brought to the
// PC's local fields.
qint64 fieldMsecs(const QDateTime &d)
{
    const QDateTime local = d.timeSpec() == Qt::LocalTime ? d : d.toLocalTime();
    return (local.date().toJulianDay() - kUnixEpochJulianDay) * kMsPerDay + local.time().msecsSinceStartOfDay();
}

} // namespace

std::int32_t DateTimeToUnixDate(const QDateTime &d)
{
    if (!d.isValid())
        return static_cast<std::int32_t>(-kPcClockOffsetSeconds);
    const qint64 seconds = floorDiv(fieldMsecs(d) + 500, 1000);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds - kPcClockOffsetSeconds));
}

QDateTime UnixDateToDateTime(std::int32_t s)
{
    const qint64 fieldSeconds = static_cast<qint64>(s) + kPcClockOffsetSeconds;
    const qint64 days = floorDiv(fieldSeconds, 86400);
    const qint64 rest = fieldSeconds - days * 86400;
    return QDateTime(QDate::fromJulianDay(kUnixEpochJulianDay + days),
                     QTime::fromMSecsSinceStartOfDay(static_cast<int>(rest * 1000)), Qt::LocalTime);
}

std::int64_t GetJavaTime(const QDateTime &d)
{
    if (!d.isValid())
        return 0;
    return fieldMsecs(d);
}

} // namespace ktv
