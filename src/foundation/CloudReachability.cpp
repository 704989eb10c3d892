/*
 * Tracks whether the cloud answers by matching each ended call's URL against the cloud address
 * plus "/" and keeping the latest outcome under a mutex.
 */
#include "foundation/CloudReachability.h"

namespace ktv {

CloudReachability::CloudReachability(std::string cloudAddress) : m_prefix(std::move(cloudAddress) + "/") {}

bool CloudReachability::callEnded(const std::string &url, bool answered)
{
    // "http://cloud:8080/x" is the cloud's; "http://cloud:80801/x" is not.
    if (m_prefix.size() <= 1 || url.compare(0, m_prefix.size(), m_prefix) != 0)
        return false;
    std::lock_guard lock(m_lock);
    // A repeated outcome returns false, so watchers hear only of changes.
    if (m_reachable == answered)
        return false;
    m_reachable = answered;
    return true;
}

bool CloudReachability::reachable() const
{
    std::lock_guard lock(m_lock);
    return m_reachable;
}

} // namespace ktv
