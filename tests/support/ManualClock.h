#pragma once
// A clock that stands still until the test moves it.

#include "foundation/Clock.h"

#include <mutex>

namespace ktv::test {

class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime t) : m_now(std::move(t)) {}
    QDateTime now() const override
    {
        std::lock_guard lock(m_lock);
        return m_now;
    }
    void set(QDateTime t)
    {
        std::lock_guard lock(m_lock);
        m_now = std::move(t);
    }

private:
    mutable std::mutex m_lock;
    QDateTime m_now;
};

} // namespace ktv::test
