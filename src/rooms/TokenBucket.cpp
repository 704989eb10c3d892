/*
 * Counts credit in nanoseconds. Each token is one interval of 1 s / perSecond, and the bucket
 * holds burst intervals. refill adds the time passed since the last look, capped at the capacity,
 * and capping elapsed first keeps the sum within twice the capacity.
 */
#include "rooms/TokenBucket.h"

#include <algorithm>

namespace ktv {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMilli = 1'000'000;

} // namespace

TokenBucket::TokenBucket(int perSecond, int burst, Now now)
    : m_interval(kSecond / std::max(perSecond, 1)), m_capacity(m_interval * std::max(burst, 1)),
      m_now(now ? std::move(now) : Now([] { return Clock::now(); })), m_credit(m_capacity), m_last(m_now())
{
}

void TokenBucket::refill()
{
    const Clock::time_point now = m_now();
    if (now <= m_last)
        return;
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_last).count();
    m_credit = std::min(m_capacity, m_credit + std::min(elapsed, m_capacity));
    m_last = now;
}

bool TokenBucket::tryTake()
{
    std::lock_guard lock(m_lock);
    refill();
    if (m_credit < m_interval)
        return false;
    m_credit -= m_interval;
    return true;
}

std::chrono::milliseconds TokenBucket::untilNext()
{
    std::lock_guard lock(m_lock);
    refill();
    if (m_credit >= m_interval)
        return std::chrono::milliseconds(0);
    // Example: 10 a second gives a 100 ms interval; with 30 ms of credit the wait is 70 ms,
    // rounded up so a caller waking then finds a whole token.
    return std::chrono::milliseconds((m_interval - m_credit + kMilli - 1) / kMilli);
}

} // namespace ktv
