/*
 * Starts the set-top box simulator with its address, port and answer mode, waits up to 10 s for
 * its listening line and takes the port from it. setAnswer posts a new mode over HTTP while it
 * runs, and waitRequest reads the recorded calls from stdout in order.
 */
#include "support/StbBoxSimProcess.h"

#include <httplib.h>

namespace ktv::test {

StbBoxSimProcess::StbBoxSimProcess(std::string address, std::string answer, int port)
    : m_address(std::move(address)), m_answer(std::move(answer)), m_port(port)
{
}

StbBoxSimProcess::~StbBoxSimProcess()
{
    stop();
}

bool StbBoxSimProcess::start()
{
    const std::vector<std::string> argv{ChildProcess::toolsBinDir() + "/ktv-stb-box-sim",
                                        "--address",
                                        m_address,
                                        "--port",
                                        std::to_string(m_port),
                                        "--answer",
                                        m_answer};
    if (!m_process.start(argv, (m_dir / "stb-box.err").string())) {
        m_error = "cannot start ktv-stb-box-sim: " + m_process.lastError();
        return false;
    }
    auto line = m_process.waitForLine("listening ", std::chrono::seconds(10));
    if (!line) {
        m_process.stop();
        // The simulator's stderr goes into the error, so a failed start shows why.
        m_error = "ktv-stb-box-sim did not report its port; stderr:\n" + readFile(m_dir / "stb-box.err");
        return false;
    }
    // "listening " is 10 characters, so "listening 2007" gives port 2007; a number that does not
    // parse gives 0 and start returns false.
    m_port = std::atoi(line->c_str() + 10);
    return m_port > 0;
}

void StbBoxSimProcess::stop()
{
    m_process.stop();
}

bool StbBoxSimProcess::setAnswer(const std::string &answer)
{
    httplib::Client client(m_address, m_port);
    client.set_connection_timeout(std::chrono::seconds(5));
    auto res = client.Post("/sim/answer", answer, "text/plain");
    // Only an HTTP 200 counts; no result means the simulator could not be reached within the 5 s
    // connection timeout or did not answer.
    return res && res->status == 200;
}

std::optional<nlohmann::ordered_json> StbBoxSimProcess::waitRequest(std::chrono::milliseconds timeout)
{
    return m_process.waitForJsonLine("request ", timeout);
}

} // namespace ktv::test
