#include "support/YinChuangSimProcess.h"

#include <fstream>
#include <sstream>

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
    if (!m_process.start(argv, errFile)) {
        m_error = "cannot start ktv-yinchuang-sim: " + m_process.lastError();
        return false;
    }
    if (!m_process.waitForLine("listening ", std::chrono::seconds(10))) {
        m_process.stop();
        std::ifstream in(errFile);
        std::stringstream err;
        err << in.rdbuf();
        m_error = "ktv-yinchuang-sim did not start; stderr:\n" + err.str();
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
