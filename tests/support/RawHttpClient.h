#pragma once
// HTTP below the client libraries, for tests of servers that must survive
// peers no library would let a test be: a request line or headers of any
// size, a body that keeps coming after the server has answered, a peer that
// sends a byte now and then or connects and says nothing. Each connection
// can be made from a loopback address of the test's choice, so a server
// sees several peers.
//
// Blocking, with every wait bounded; not thread-safe per object. Nothing
// here throws.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace ktv::test {

// A TCP connection to `host`:`port`, from `from` (any port; "" for the
// system's choice). Closed with the object.
class RawConnection {
public:
    RawConnection(const std::string &host, int port, const std::string &from = {});
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    RawConnection(RawConnection &&other) noexcept;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Sends all of `bytes`, waiting at most `timeout`; false when the peer
    // went away or would not take them in time.
    bool send(const std::string &bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The last send failed for its timeout, not because the peer went away.
    bool sendTimedOut() const { return m_sendTimedOut; }
    // Reads until the peer closes, `timeout` passes or `max` bytes came.
    std::string readUntilClosed(std::chrono::milliseconds timeout, std::size_t max = 1 << 20);
    // Whether the peer closed (or reset) the connection within `timeout`;
    // whatever it sent before is dropped.
    bool closedByPeer(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    bool m_sendTimedOut = false;
};

// One request of any shape, written while the answer is read: `head` as
// given, then `filler` bytes of 'x' (a body, or an endless header line). The
// writer stops when the server closes; the answer is what came back within
// `timeout`.
struct RawAnswer {
    bool connected = false;
    std::string bytes;
    // The status code of the status line; 0 when none came.
    int status() const;
    // The body after the blank line ("" when none).
    std::string body() const;
};
RawAnswer rawExchange(const std::string &host, int port, const std::string &head, std::size_t filler = 0,
                      const std::string &from = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Open files of a process (entries of /proc/<pid>/fd); -1 when unreadable.
int openFiles(int pid);
// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
long statusKiB(int pid, const std::string &field);

} // namespace ktv::test
