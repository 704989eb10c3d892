/*
 * Starts the song server simulator and learns its ports from its first stdout lines. While it
 * runs, runtime switches are posted to it over HTTP, and its recorded requests are read from
 * stdout.
 */
#include "support/SongServerSimProcess.h"

#include <httplib.h>

namespace ktv::test {

SongServerSimProcess::SongServerSimProcess(std::string address, int port, std::vector<std::string> extraArgs)
    : m_address(std::move(address)), m_port(port), m_extra(std::move(extraArgs))
{
}

SongServerSimProcess::~SongServerSimProcess()
{
    stop();
}

bool SongServerSimProcess::start()
{
    std::vector<std::string> argv{ChildProcess::toolsBinDir() + "/ktv-song-server-sim", "--address", m_address,
                                  "--port", std::to_string(m_port)};
    argv.insert(argv.end(), m_extra.begin(), m_extra.end());
    if (!m_process.start(argv, (m_dir / "song-server.err").string())) {
        m_error = "cannot start ktv-song-server-sim: " + m_process.lastError();
        return false;
    }
    // "presearch <port>" comes first when the service is on.
    m_presearchPort = 0;
    auto line = m_process.readLine(std::chrono::seconds(10));
    if (line && line->rfind("presearch ", 0) == 0) {
        // Both prefixes are 10 characters long, so the number starts at offset 10: "presearch
        // 8888" gives 8888.
        m_presearchPort = std::atoi(line->c_str() + 10);
    }
    // When the first line was not the listening line, that line is awaited for up to another 10 s;
    // if no first line came, line stays empty and start fails below.
    if (line && line->rfind("listening ", 0) != 0)
        line = m_process.waitForLine("listening ", std::chrono::seconds(10));
    if (!line) {
        m_process.stop();
        m_error = "ktv-song-server-sim did not report its port; stderr:\n" + readFile(m_dir / "song-server.err");
        return false;
    }
    m_port = std::atoi(line->c_str() + 10);
    // A number that does not parse gives 0, and so false.
    return m_port > 0;
}

void SongServerSimProcess::stop()
{
    m_process.stop();
}

bool SongServerSimProcess::setOldUnsupported(bool on)
{
    httplib::Client client(m_address, m_port);
    client.set_connection_timeout(std::chrono::seconds(5));
    // Only an HTTP 200 counts as taken; a refused connection gives no result.
    auto res = client.Post("/sim/old-unsupported", on ? "1" : "0", "text/plain");
    return res && res->status == 200;
}

std::optional<nlohmann::ordered_json> SongServerSimProcess::waitRequest(std::chrono::milliseconds timeout)
{
    // Events come in the order the simulator printed them.
    return m_process.waitForJsonLine("request ", timeout);
}

} // namespace ktv::test
