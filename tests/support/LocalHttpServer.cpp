#include "support/LocalHttpServer.h"

#include <chrono>
#include <stdexcept>

namespace ktv::test {

LocalHttpServer::~LocalHttpServer()
{
    stop();
}

int LocalHttpServer::start()
{
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so a fixture torn down
    // early would hang; return only once the server is really serving.
    for (int i = 0; i < 500 && !m_server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_port;
}

void LocalHttpServer::stop()
{
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

std::string LocalHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace ktv::test
