/*
 * Opens plain TCP sockets, optionally bound to a chosen loopback source address, and does
 * non-blocking sends and reads with a deadline. rawExchange() ties them together: one thread
 * writes the head and filler while the calling thread reads the answer until the server closes or
 * the time is up; then the socket is shut down and the writer joined. RawAnswer picks the status
 * code and body out of the raw bytes. The /proc helpers count a process's open descriptors and
 * read one status field.
 */
#include "support/RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ktv::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at 0, so that poll() called after the deadline
// returns immediately instead of blocking: a deadline 30 ms past gives 0.
int pollLeft(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return int(std::max<long long>(0, left.count()));
}

} // namespace

RawConnection::RawConnection(const std::string &host, int port, const std::string &from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Binds only the address; sin_port stays 0, so the kernel picks the local port.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
    }
    // Set only after connect succeeds; on any failure m_fd stays -1 and connected() is false.
    m_fd = fd;
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

RawConnection::RawConnection(RawConnection &&other) noexcept : m_fd(other.m_fd)
{
    // The moved-from object keeps -1, so its destructor does not close the socket now owned here.
    other.m_fd = -1;
}

bool RawConnection::send(const std::string &bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t sent = 0;
    m_sendTimedOut = false;
    while (m_fd >= 0 && sent < bytes.size()) {
        // MSG_DONTWAIT keeps each call from blocking past the deadline; MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        // Socket buffer full: wait for room in slices of at most 100 ms, checking the deadline
        // before each wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{m_fd, POLLOUT, 0};
            if (SteadyClock::now() >= deadline) {
                // Marks a timeout so callers can tell a slow reader from a peer that went away
                // (sendTimedOut()).
                m_sendTimedOut = true;
                return false;
            }
            if (::poll(&p, 1, std::min(pollLeft(deadline), 100)) < 0)
                return false;
            continue;
        }
        // Any other error, or a zero-byte send, counts as the peer gone.
        return false;
    }
    // True only when every byte went out; an empty `bytes` on a connected socket is true at once.
    return m_fd >= 0;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout, std::size_t max)
{
    std::string out;
    const auto deadline = SteadyClock::now() + timeout;
    char buffer[16384];
    // `max` is checked before each read, so the result can pass it by up to one buffer of 16384
    // bytes.
    while (m_fd >= 0 && out.size() < max) {
        // Bytes already there are read even when the time is up.
        pollfd p{m_fd, POLLIN, 0};
        // Zero means the deadline passed with nothing pending; a negative result is an error. Both
        // end the read.
        if (::poll(&p, 1, pollLeft(deadline)) <= 0)
            break;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            out.append(buffer, std::size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    char buffer[16384];
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, pollLeft(deadline)) <= 0)
            return false;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Data read here is thrown away; only end of stream or a hard error such as a reset counts
        // as closed.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

int RawAnswer::status() const
{
    // "HTTP/1.1 413 ..."
    if (bytes.compare(0, 5, "HTTP/") != 0)
        return 0;
    const auto space = bytes.find(' ');
    // The code is the three characters after the first space, for example "HTTP/1.1 413 Too
    // Large": space at 8, digits at 9 to 11, giving 413. Anything but three digits there gives 0.
    if (space == std::string::npos || space + 4 > bytes.size())
        return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9')
            return 0;
        code = code * 10 + (bytes[i] - '0');
    }
    return code;
}

std::string RawAnswer::body() const
{
    const auto blank = bytes.find("\r\n\r\n");
    // Everything after the first blank line, as received; chunked transfer encoding is not
    // decoded.
    return blank == std::string::npos ? std::string() : bytes.substr(blank + 4);
}

RawAnswer rawExchange(const std::string &host, int port, const std::string &head, std::size_t filler,
                      const std::string &from, std::chrono::milliseconds timeout)
{
    RawAnswer answer;
    RawConnection connection(host, port, from);
    answer.connected = connection.connected();
    if (!answer.connected)
        return answer;
    // The writer goes on while the answer is read: a server that answers
    // before it has read everything must be heard all the same.
    std::atomic<bool> stop{false};
    // The lambda captures `connection` and `stop` by reference, which is why join() below must
    // come before they go out of scope.
    std::thread writer([&] {
        if (!connection.send(head, timeout))
            return;
        // The filler goes out in 64 KiB pieces, so `stop` is checked between pieces and each piece
        // has its own half-second send limit.
        const std::string piece(64 * 1024, 'x');
        for (std::size_t left = filler; left > 0 && !stop;) {
            const std::size_t n = std::min(left, piece.size());
            if (!connection.send(piece.substr(0, n), std::chrono::milliseconds(500))) {
                // Not taken within half a second: the server reads slowly
                // or not at all; try again until told to stop. Gone: done.
                if (stop || !connection.sendTimedOut())
                    return;
                // `left` is unchanged, so the same piece is offered again.
                continue;
            }
            left -= n;
        }
    });
    answer.bytes = connection.readUntilClosed(timeout);
    // Set before the shutdown so that a writer whose send times out sees `stop` and returns
    // instead of retrying.
    stop = true;
    ::shutdown(connection.fd(), SHUT_RDWR);
    // After SHUT_RDWR every further send fails without a timeout, so the writer returns within
    // about one 100 ms poll slice.
    writer.join();
    return answer;
}

int openFiles(int pid)
{
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    // -1 when the directory cannot be listed, for example when the process has already exited.
    return ec ? -1 : n;
}

long statusKiB(int pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches only at the start of a line and including the colon, so "VmHWM" does not match
        // another field that merely begins with those letters. "VmRSS:   2048 kB" gives 2048.
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kib = -1;
        value >> kib;
        return kib;
    }
    return -1;
}

} // namespace ktv::test
