/*
 * Counts refusals under one mutex and uses the clock to decide whether each refusal opens a new
 * episode. Only an opening refusal builds and logs a line, which carries the previous episode's
 * count.
 */
#include "foundation/LimitEpisode.h"

#include "foundation/DailyLog.h"

#include <utility>

namespace ktv {

LimitEpisode::LimitEpisode(std::string what, int quietSeconds, const Clock &clock)
    : m_what(std::move(what)), m_quietSeconds(quietSeconds), m_clock(clock)
{
}

bool LimitEpisode::refuse(std::string_view detail)
{
    std::string line;
    {
        const qint64 nowMs = m_clock.now().toMSecsSinceEpoch();
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_refusals;
        // A refusal opens an episode if it is the first ever, comes quietSeconds or more after the
        // last one, or the clock went backwards; e.g. with quiet 60, last at 10,000 ms and now
        // 70,000 ms, it opens.
        const bool opens = m_episodes == 0 || nowMs - m_lastMs >= qint64(m_quietSeconds) * 1000 ||
                           nowMs < m_lastMs;
        m_lastMs = nowMs;
        if (!opens) {
            ++m_inEpisode;
            return false;
        }
        const std::uint64_t previous = m_inEpisode;
        ++m_episodes;
        m_inEpisode = 1;
        line = "输入超出限制: " + m_what;
        if (!detail.empty())
            line += " (" + std::string(detail) + ")";
        if (m_episodes > 1)
            line += "; 上次共拒绝 " + std::to_string(previous) + " 次";
    }
    // Logged outside the lock: Log only queues, but keep the lock short.
    Log(line);
    return true;
}

std::uint64_t LimitEpisode::refusals() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_refusals;
}

std::uint64_t LimitEpisode::episodes() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_episodes;
}

} // namespace ktv
