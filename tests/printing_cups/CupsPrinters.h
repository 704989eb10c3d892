#pragma once
// Printers for the tests on the private scheduler: script backend bodies
// that behave as receipt printers do, and a recorder of what print workers
// report of a printer's health.

#include "printing/PrinterHealth.h"

#include <filesystem>
#include <mutex>
#include <string>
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

// Script backend bodies: $1 is the job id; the document is the file $6 (on
// a queue without filters) or stdin.
inline std::string printsTo(const std::filesystem::path &folder, const std::string &queue)
{
    return "cat \"${6:-/dev/stdin}\" > '" + (folder / queue).string() + "-$1.pdf'\nexit 0";
}
// A printer that waits for the staff: the scheduler's cancel ends it.
inline std::string waitsWith(const std::string &reason)
{
    return "echo 'STATE: +" + reason + "' >&2\ncat > /dev/null\nexec sleep 60";
}
inline const char *const kStopsTheQueue = "cat > /dev/null\nexit 4"; // CUPS_BACKEND_STOP

// The documents printsTo wrote for the queue.
inline std::vector<std::filesystem::path> printedOn(const std::filesystem::path &folder, const std::string &queue)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(queue + "-", 0) == 0)
            files.push_back(e.path());
    return files;
}

} // namespace ktv::test
