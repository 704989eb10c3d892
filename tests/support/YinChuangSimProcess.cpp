#include "support/YinChuangSimProcess.h"

namespace ktv::test {

YinChuangSimProcess::YinChuangSimProcess(std::string address, int port, int altPort,
                                         std::vector<std::string> extraArgs)
    : m_address(std::move(address)), m_port(port), m_altPort(altPort), m_extra(std::move(extraArgs))
{
}

YinChuangSimProcess::~YinChuangSimProcess()
{
    stop();
}

bool YinChuangSimProcess::start()
{
    std::vector<std::string> argv{ChildProcess::toolsBinDir() + "/ktv-yinchuang-sim", "--address", m_address,
                                  "--ports", std::to_string(m_port) + "," + std::to_string(m_altPort)};
    argv.insert(argv.end(), m_extra.begin(), m_extra.end());
    const std::string errFile = (m_dir.path() / "sim.err").string();
    if (!m_process.startUntilReady(argv, errFile, "listening ", std::chrono::seconds(10))) {
        m_error = m_process.lastError();
        return false;
    }
    return true;
}

void YinChuangSimProcess::stop()
{
    m_process.stop();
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
