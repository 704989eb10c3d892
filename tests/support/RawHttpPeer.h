#pragma once
// An HTTP peer that keeps each request exactly as it came off the wire, for
// tests of what a client sends: header names, values and their order, which
// an HTTP library's parsed headers no longer show. It listens on a given
// loopback address and port (a LAN device's fixed port on an address of the
// test's LoopbackBlock), reads one request per connection (head, then a body
// of Content-Length bytes), answers it with a fixed JSON body and closes.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ktv::test {

class RawHttpPeer {
public:
    RawHttpPeer(std::string address, int port, std::string replyBody);
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer &) = delete;
    RawHttpPeer &operator=(const RawHttpPeer &) = delete;

    [[nodiscard]] bool start();
    void stop();
    const std::string &lastError() const { return m_error; }
    int port() const { return m_port; }

    // The next request, head and body as received; nothing on timeout.
    std::optional<std::string> waitRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The header lines of a raw request, in order, without their CR LF;
    // with `names`, only the lines of those names (compared without regard
    // to case).
    static std::vector<std::string> headerLines(const std::string &request,
                                                const std::vector<std::string> &names = {});

private:
    void serve();
    void answer(int fd);

    std::string m_address;
    int m_port;
    std::string m_reply;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::string> m_requests;
    std::string m_error;
};

} // namespace ktv::test
