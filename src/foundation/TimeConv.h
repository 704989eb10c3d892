#pragma once
// Time conversions. The venues and the cloud live in UTC+8 and the program
// takes the PC's clock to be UTC+8 whatever the machine's time zone says: a
// local date-time is read by its calendar fields alone. Results therefore do
// not depend on the time zone the process runs in. Pure functions, any thread.

#include <QDateTime>

#include <cstdint>

namespace ktv {

// Offset of the PC clock from UTC that the cloud assumes, in seconds.
inline constexpr std::int64_t kPcClockOffsetSeconds = 28800;

// Unix seconds of a local date-time: its fields as seconds since 1970-01-01
// 00:00 (rounded to the nearest second) minus 28800. An invalid date-time
// gives the value of 1970-01-01 00:00 (-28800). Times past 2038 wrap like the
// 32-bit field they are stored in.
std::int32_t DateTimeToUnixDate(const QDateTime &d);
// The local date-time whose fields are those of (s + 28800) seconds after
// 1970-01-01 00:00.
QDateTime UnixDateToDateTime(std::int32_t s);
// Milliseconds between 1970-01-01 00:00 and the date-time, both read as local
// fields (no offset). An invalid date-time gives 0.
std::int64_t GetJavaTime(const QDateTime &d);

} // namespace ktv
