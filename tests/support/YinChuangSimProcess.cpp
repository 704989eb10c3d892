/*
 * Runs ktv-yinchuang-sim as a child process, and hands the line reads straight to the process's
 * own reader.
 */
#include "support/YinChuangSimProcess.h"

namespace ktv::test {

YinChuangSimProcess::YinChuangSimProcess(std::string address, int port, int altPort,
                                         std::vector<std::string> extraArgs)
    : m_address(std::move(address)), m_port(port), m_altPort(altPort), m_extra(std::move(extraArgs))
{
}

bool YinChuangSimProcess::start()
{
    // Both ports go in one argument. For example, 6000 and 6001 become "--ports 6000,6001", and
    // the extra arguments follow unchanged.
    std::vector<std::string> args{"--address", m_address, "--ports",
                                  std::to_string(m_port) + "," + std::to_string(m_altPort)};
    args.insert(args.end(), m_extra.begin(), m_extra.end());
    return startProgram("ktv-yinchuang-sim", std::move(args));
}

std::optional<std::string> YinChuangSimProcess::waitLine(const std::string &prefix, std::chrono::milliseconds timeout)
{
    return m_process.waitForLine(prefix, timeout);
}

std::optional<std::string> YinChuangSimProcess::nextLine(std::chrono::milliseconds timeout)
{
    return m_process.readLine(timeout);
}

} // namespace ktv::test
