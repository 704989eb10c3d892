/*
 * Keeps the records in a deque and the report claim in a flag, both under one mutex; one condition
 * variable wakes every waiter, whether for a new record or after wake(), and each waiter rechecks
 * its own predicate.
 */
#include "rooms/DianGeQueue.h"

#include <algorithm>

namespace ktv {

bool DianGeQueue::inDianGe(const std::string &record)
{
    if (record.empty())
        return false;
    {
        std::lock_guard lock(m_lock);
        // A linear search over all waiting records, so a duplicate is caught anywhere in the
        // queue.
        if (std::find(m_records.begin(), m_records.end(), record) != m_records.end())
            return false;
        m_records.push_back(record);
    }
    m_cond.notify_all();
    return true;
}

bool DianGeQueue::waitTake(std::string &out, std::chrono::milliseconds timeout,
                           const std::function<bool()> &interrupted)
{
    std::unique_lock lock(m_lock);
    const auto ready = [&] { return !m_records.empty() || (interrupted && interrupted()); };
    // With a predicate, wait_for returns false only when no record arrived and no interrupt came
    // within the timeout.
    if (!m_cond.wait_for(lock, timeout, ready))
        return false;
    // A stop outranks a waiting record: when both hold, the record stays queued for the next
    // worker.
    if (interrupted && interrupted())
        return false;
    out = std::move(m_records.front());
    m_records.pop_front();
    return true;
}

void DianGeQueue::wake()
{
    // Taking the lock orders the caller's change before any waiter's next
    // check, so the wake-up cannot fall between a check and the wait.
    { std::lock_guard lock(m_lock); }
    m_cond.notify_all();
}

void DianGeQueue::pause(std::chrono::milliseconds timeout, const std::function<bool()> &interrupted)
{
    std::unique_lock lock(m_lock);
    // Notifications for new records wake this wait too, but the predicate sends it back to sleep.
    m_cond.wait_for(lock, timeout, [&] { return interrupted && interrupted(); });
}

std::size_t DianGeQueue::count() const
{
    std::lock_guard lock(m_lock);
    return m_records.size();
}

bool DianGeQueue::claimIdentifiersReport()
{
    std::lock_guard lock(m_lock);
    if (m_identifiersClaimed)
        return false;
    m_identifiersClaimed = true;
    return true;
}

} // namespace ktv
