#include "support/PeakMemory.h"

#include <fstream>
#include <string>

namespace ktv::test {

namespace {

// A "Name:   123 kB" line of /proc/self/status, in KiB; -1 when missing.
std::int64_t statusKiB(const std::string &name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}

} // namespace

std::optional<PeakMemory> PeakMemory::start()
{
    // "5" resets the peak resident size to the present one (Linux 4.0 on).
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear)
        return std::nullopt;
    const std::int64_t peak = statusKiB("VmHWM");
    const std::int64_t resident = statusKiB("VmRSS");
    if (peak < 0 || resident < 0)
        return std::nullopt;
    return PeakMemory(peak);
}

std::int64_t PeakMemory::riseKiB() const
{
    return statusKiB("VmHWM") - m_baseKiB;
}

} // namespace ktv::test
