#pragma once
// A recorder of what print workers report of a printer's health, oldest
// first. Thread-safe: workers report from their own threads.

#include "printing/PrinterHealth.h"

#include <mutex>
#include <vector>

namespace ktv::test {

class RecordingHealth final : public PrinterHealthReport {
public:
    void reportPrinterHealth(const PrinterHealth &health) override
    {
        std::lock_guard lock(m_lock);
        m_reports.push_back(health);
    }
    std::vector<PrinterHealth> reports() const
    {
        std::lock_guard lock(m_lock);
        return m_reports;
    }
    std::vector<PrinterCondition> conditions() const
    {
        std::vector<PrinterCondition> c;
        for (const PrinterHealth &h : reports())
            c.push_back(h.condition);
        return c;
    }

private:
    mutable std::mutex m_lock;
    std::vector<PrinterHealth> m_reports;
};

} // namespace ktv::test
