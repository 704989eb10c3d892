#pragma once
// The clock is passed in wherever time decides behaviour (log file names,
// expiry, business dates), so tests can stand at midnight.

#include <QDateTime>

namespace ktv {

class Clock {
public:
    virtual ~Clock() = default;
    // The PC's local date and time.
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    // The process-wide system clock.
    static const Clock &instance();
};

} // namespace ktv
