#pragma once
// The test process's own peak memory, for tests that state a memory ceiling
// for one operation: reset the peak (VmHWM) to what is resident now, run the
// operation, then read how far the peak rose above that.

#include <cstdint>
#include <optional>

namespace ktv::test {

class PeakMemory {
public:
    // Resets the process's peak to its present resident size and notes it.
    // Nothing when the kernel does not allow the reset (the rise could not
    // be told from earlier peaks).
    static std::optional<PeakMemory> start();

    // How far the peak rose since start(), in KiB.
    std::int64_t riseKiB() const;

private:
    explicit PeakMemory(std::int64_t baseKiB) : m_baseKiB(baseKiB) {}
    std::int64_t m_baseKiB;
};

} // namespace ktv::test
