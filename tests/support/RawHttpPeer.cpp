/*
 * A one-thread HTTP server on a chosen address and port that stores each request exactly as
 * received. start() opens the listening socket and a wake pipe, then runs serve() on its own
 * thread, which accepts connections one at a time and hands each to answer(). answer() reads the
 * head and the Content-Length body, sends the fixed reply and queues the raw request under the
 * mutex; waitRequest() takes requests from that queue in arrival order. stop() wakes serve()
 * through the pipe, joins it and closes every descriptor.
 */
#include "support/RawHttpPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktv::test {

namespace {

// The value of Content-Length in a request head; 0 without one.
std::size_t contentLength(const std::string &head)
{
    std::size_t at = 0;
    // The search starts after each CR LF, so the request line is never taken for a header; the
    // first matching header wins. For "Content-Length: 12" strtoul skips the blank and gives 12.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at >= 15 && ::strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
            return std::size_t(std::strtoul(head.c_str() + at + 15, nullptr, 10));
    }
    return 0;
}

} // namespace

RawHttpPeer::RawHttpPeer(std::string address, int port, std::string replyBody)
    : m_address(std::move(address)), m_port(port), m_reply(std::move(replyBody))
{
}

RawHttpPeer::~RawHttpPeer()
{
    stop();
}

bool RawHttpPeer::start()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(m_port));
    if (m_fd < 0 || ::inet_pton(AF_INET, m_address.c_str(), &a.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_error = "cannot listen on " + m_address + ":" + std::to_string(m_port) + ": " + std::strerror(errno);
        // Closes whatever was opened; no thread exists yet, so nothing is joined.
        stop();
        return false;
    }
    m_thread = std::thread([this] { serve(); });
    return true;
}

void RawHttpPeer::stop()
{
    // One byte makes the read end readable, so serve()'s poll() returns and the thread ends.
    if (m_wake[1] >= 0)
        [[maybe_unused]] const auto n = ::write(m_wake[1], "x", 1);
    // Joined before the descriptors are closed, so serve() never polls or accepts on a closed
    // descriptor.
    if (m_thread.joinable())
        m_thread.join();
    for (int *fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::optional<std::string> RawHttpPeer::waitRequest(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    // The predicate catches requests queued before the call and ignores spurious wakeups; false
    // means the timeout passed with the queue still empty.
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_requests.empty(); }))
        return std::nullopt;
    std::string r = std::move(m_requests.front());
    m_requests.pop_front();
    return r;
}

std::vector<std::string> RawHttpPeer::headerLines(const std::string &request, const std::vector<std::string> &names)
{
    auto wanted = [&names](const std::string &line) {
        if (names.empty())
            return true;
        // The name is the text before the first colon; a line without one is compared whole.
        const std::string name = line.substr(0, line.find(':'));
        for (const std::string &n : names)
            if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.c_str(), n.size()) == 0)
                return true;
        return false;
    };
    std::vector<std::string> out;
    const std::size_t end = request.find("\r\n\r\n");
    // The first CR LF ends the request line, so the lines taken start with the first header.
    std::size_t at = request.find("\r\n");
    // The loop ends when `at` reaches the CR LF that starts the blank line. Without a blank line
    // `end` is npos and every line to the end of the text is taken.
    while (at != std::string::npos && at < end) {
        const std::size_t next = request.find("\r\n", at + 2);
        std::string line = request.substr(at + 2, next - at - 2);
        if (wanted(line))
            out.push_back(std::move(line));
        at = next;
    }
    return out;
}

void RawHttpPeer::serve()
{
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
    // EINTR just repeats the poll; any other poll() error ends the thread.
    while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents == 0)
            continue;
        // Each connection is served to completion before the next is accepted, so a slow client
        // holds up later ones.
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            answer(client);
            ::close(client);
        }
    }
}

void RawHttpPeer::answer(int fd)
{
    // A client that stops sending half-way is given up on after 5 s.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // Reads until the head is complete and the body is in: with a blank line found at 100 and
    // Content-Length 12, that is 100 + 4 + 12 = 116 bytes.
    while (headEnd == std::string::npos || request.size() < headEnd + 4 + contentLength(request.substr(0, headEnd))) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Close, error, or the 5 s receive limit: the connection gets no reply and its partial
        // request is not recorded.
        if (n <= 0)
            return;
        request.append(buffer, std::size_t(n));
        if (headEnd == std::string::npos)
            headEnd = request.find("\r\n\r\n");
    }
    // Content-Length and Connection: close tell the client where the body ends and that the
    // connection will not be reused.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                              std::to_string(m_reply.size()) + "\r\nConnection: close\r\n\r\n" + m_reply;
    [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    {
        std::lock_guard lock(m_lock);
        // Queued only after the reply was sent, so waitRequest() returns only requests that were
        // answered.
        m_requests.push_back(std::move(request));
    }
    // Notified after the lock is released, so a woken waitRequest() does not block again on the
    // mutex at once.
    m_arrived.notify_all();
}

} // namespace ktv::test
