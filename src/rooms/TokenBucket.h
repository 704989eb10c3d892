#pragma once
// TokenBucket: a rate with a burst. It holds up to `burst` tokens and gains
// `perSecond` of them each second; every take spends one. A quiet link so
// passes a burst at once, and a flood gets through at the steady rate only.
//
// Time is steady (it never steps back with the PC clock) and counted in
// whole nanoseconds, so the arithmetic is exact; tests pass their own time.
//
// Thread-safe; never blocks beyond a short lock; never throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ktv {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Starts full. `perSecond` and `burst` below 1 count as 1. `now` empty:
    // the steady clock.
    TokenBucket(int perSecond, int burst, Now now = {});

    // Spend one token; false (and nothing spent) when none is there.
    bool tryTake();
    // How long until a token is there, rounded up; zero when one is now.
    std::chrono::milliseconds untilNext();

private:
    void refill();

    const std::int64_t m_interval; // nanoseconds per token
    const std::int64_t m_capacity; // nanoseconds of saved-up time, burst tokens
    const Now m_now;
    std::mutex m_lock;
    std::int64_t m_credit;
    Clock::time_point m_last;
};

} // namespace ktv
