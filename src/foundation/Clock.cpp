/*
 * Gives the real local time through one shared instance, built on first use.
 */
#include "foundation/Clock.h"

namespace ktv {

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

const Clock &SystemClock::instance()
{
    static const SystemClock clock;
    return clock;
}

} // namespace ktv
