#pragma once
// A real HTTP server on a free loopback port, running on its own thread for
// the life of the fixture. Tests register handlers on server() before
// start(), then call the base URL.

#include <httplib.h>

#include <string>
#include <thread>

namespace ktv::test {

class LocalHttpServer {
public:
    LocalHttpServer() = default;
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    httplib::Server &server() { return m_server; }
    // Binds 127.0.0.1 on a free port and starts listening; returns the port.
    int start();
    void stop();
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace ktv::test
