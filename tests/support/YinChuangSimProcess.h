#pragma once
// The YinChuang box simulator (ktv-yinchuang-sim) as a real process on a
// loopback address and two box ports. Every event it reports is one stdout
// line; waitLine() returns the next line starting with a prefix.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/SimulatorProcess.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class YinChuangSimProcess : public SimulatorProcess {
public:
    YinChuangSimProcess(std::string address, int port, int altPort, std::vector<std::string> extraArgs = {});

    [[nodiscard]] bool start();
    const std::string &address() const { return m_address; }

    // The next stdout line starting with `prefix` (lines before it are
    // skipped); nothing on timeout.
    std::optional<std::string> waitLine(const std::string &prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next line of any kind; nothing on timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

private:
    std::string m_address;
    int m_port;
    int m_altPort;
    std::vector<std::string> m_extra;
};

} // namespace ktv::test
