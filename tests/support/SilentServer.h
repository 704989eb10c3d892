#pragma once
// A TCP server on 127.0.0.1 at a free port that accepts every connection and
// reads what arrives, and never answers: a database or service that has hung
// after its listener took the connection. Peers wait until their own
// time-outs, or until the server is stopped (closing every connection).
//
//   SilentServer sql;
//   ASSERT_TRUE(sql.start());
//   connect to "127.0.0.1," + std::to_string(sql.port()) ...
//
// Thread-safe queries; start and stop from the test's thread. Nothing here
// throws.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ktv::test {

class SilentServer {
public:
    SilentServer() = default;
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    [[nodiscard]] bool start();
    // Closes the listener and every connection; the peers see the end.
    void stop();

    int port() const { return m_port; }
    // Connections accepted so far.
    int accepted() const { return m_accepted; }

private:
    void serve();

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

} // namespace ktv::test
