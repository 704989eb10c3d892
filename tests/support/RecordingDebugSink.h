#pragma once
// A DebugSink that keeps every record it is handed, split by channel, so a
// test can see what would have reached the debug store.

#include "foundation/DebugSink.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ktv::test {

class RecordingDebugSink final : public DebugSink {
public:
    void PushRequest(std::string r) override
    {
        std::lock_guard l(m_lock);
        m_debugOnly.push_back(std::move(r));
    }
    void PushAlwaysRequest(std::string r) override
    {
        std::lock_guard l(m_lock);
        m_always.push_back(std::move(r));
    }
    bool isDebugMode() const override { return m_debug; }
    void switchDebugModeOn() override { m_debug = true; }

    // Records handed to PushRequest (kept by a store only in debug mode).
    std::vector<std::string> debugOnly() const
    {
        std::lock_guard l(m_lock);
        return m_debugOnly;
    }
    // Records handed to PushAlwaysRequest.
    std::vector<std::string> always() const
    {
        std::lock_guard l(m_lock);
        return m_always;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_debugOnly, m_always;
    std::atomic<bool> m_debug{false};
};

} // namespace ktv::test
