#include "shell/lan/SenderRateLimit.h"

namespace ktv {

SenderRateLimit::SenderRateLimit(std::size_t maxSenders, std::chrono::milliseconds interval)
    : m_maxSenders(maxSenders), m_interval(interval)
{
}

bool SenderRateLimit::allow(const std::string &sender, TimePoint now)
{
    const auto known = m_last.find(sender);
    if (known != m_last.end()) {
        // A time before the remembered one (a caller's own clock) lets the
        // sender pass rather than silence it until that time comes round.
        if (now >= known->second && now - known->second < m_interval)
            return false;
        known->second = now;
        return true;
    }
    if (m_last.size() >= m_maxSenders)
        forgetOlderThan(now - m_interval);
    if (m_last.size() >= m_maxSenders)
        return false;
    m_last.emplace(sender, now);
    return true;
}

void SenderRateLimit::forgetOlderThan(TimePoint limit)
{
    for (auto it = m_last.begin(); it != m_last.end();)
        it = it->second <= limit ? m_last.erase(it) : std::next(it);
}

} // namespace ktv
