/*
 * Wraps one bound IPv4 UDP socket. open binds it and, when a handler is given, starts a listener
 * thread that polls both the socket and an eventfd; that thread passes each accepted datagram's
 * bytes, sender IP and port to the handler. Without a handler the endpoint only sends. close
 * signals the eventfd, joins the thread and then closes both descriptors; open and the destructor
 * both call close, so reopening first tears down the previous socket. Datagrams longer than the
 * optional limit are counted and reported to a LimitEpisode instead of reaching the handler.
 */
#include "foundation/UdpEndpoint.h"

#include "foundation/DailyLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace ktv {

namespace {

// Any datagram up to the UDP maximum is read whole, so a long one is judged
// as one text instead of arriving cut.
constexpr std::size_t kDatagramMax = 65536;

bool toAddress(const std::string &ip, int port, sockaddr_in &out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(std::uint16_t(port));
    if (ip.empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    // inet_pton returns 1 only for a full dotted IPv4 address, so a host name or "1.2.3" is
    // rejected.
    return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

} // namespace

UdpEndpoint::~UdpEndpoint()
{
    close();
}

tl::expected<void, std::string> UdpEndpoint::open(const std::string &ip, int port, bool broadcast, Handler handler,
                                                  std::string name, std::size_t maxDatagram)
{
    close();
    const std::string where = (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(port);
    // Port 0 is accepted and lets the kernel choose a free port.
    if (port < 0 || port > 65535)
        return tl::unexpected(name + ": port out of range " + where);
    sockaddr_in address{};
    if (!toAddress(ip, port, address))
        return tl::unexpected(name + ": not an IPv4 address " + where);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return tl::unexpected(name + ": no socket: " + std::strerror(errno));
    const int on = 1;
    if (broadcast)
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return tl::unexpected(name + ": cannot bind " + where + ": " + why);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    m_fd = fd;
    // The port is read back from getsockname, so m_port holds the kernel's choice when 0 was asked
    // for.
    m_port = ntohs(bound.sin_port);
    m_name = std::move(name);
    m_handler = std::move(handler);
    m_maxDatagram = maxDatagram;
    m_tooLong = maxDatagram > 0 ? std::make_unique<LimitEpisode>(m_name + " datagram over " +
                                                                 std::to_string(maxDatagram) + " bytes")
                                : nullptr;
    // This is reset before the thread starts, because an earlier close left it true and the new
    // loop would otherwise end at once.
    m_stopping = false;
    if (m_handler) {
        // The eventfd is non-blocking, so the write in close can never block.
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0) {
            const std::string why = std::strerror(errno);
            // close here also releases the socket that was just bound and clears the handler,
            // while m_name stays set for the message.
            close();
            return tl::unexpected(m_name + ": no wake-up descriptor: " + why);
        }
        m_listener = std::thread([this] { listen(); });
    }
    return {};
}

bool UdpEndpoint::sendTo(const std::string &bytes, const std::string &ip, int port) const
{
    sockaddr_in to{};
    // Sending needs an open socket and a concrete destination, so an empty IP or port 0 is refused
    // rather than read as "any". The result is true only when the whole datagram went out.
    if (m_fd < 0 || ip.empty() || port <= 0 || port > 65535 || !toAddress(ip, port, to))
        return false;
    return ::sendto(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           ssize_t(bytes.size());
}

void UdpEndpoint::close()
{
    m_stopping = true;
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    }
    // The join comes before the descriptors are closed, so the listener never polls a closed or
    // reused descriptor number.
    if (m_listener.joinable())
        m_listener.join();
    for (int *fd : {&m_fd, &m_wakeFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_port = 0;
    m_handler = nullptr;
}

void UdpEndpoint::listen()
{
    std::vector<char> buffer(kDatagramMax);
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
    while (!m_stopping) {
        try {
            // With a timeout of -1, poll wakes only for a datagram, a socket error or the close
            // signal.
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno != EINTR) {
                    Log(m_name + ": poll failed: " + std::strerror(errno));
                    // The pause keeps a persistent poll error from spinning the CPU.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            // The wake descriptor is checked first, so close ends the loop even while datagrams
            // are still pending.
            if (fds[0].revents != 0)
                break;
            if (fds[1].revents == 0)
                continue;
            // A pending socket error (an ICMP unreachable for an earlier
            // send) is read, and so cleared, like a datagram; left alone it
            // would wake poll at once forever.
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT keeps the thread from blocking in recvfrom when poll reported only an
            // error; a failed read is skipped.
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < 0)
                continue;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            // The 65536-byte buffer holds any datagram, so n is its full length. For example, with
            // a limit of 1024, a 1500-byte datagram is refused here.
            if (m_maxDatagram > 0 && std::size_t(n) > m_maxDatagram) {
                // Refused before it is copied, decoded or queued: a flood of
                // long datagrams costs this thread a read each and nothing
                // more.
                ++m_refused;
                m_tooLong->refuse(ip);
                continue;
            }
            ++m_received;
            m_handler(std::string(buffer.data(), std::size_t(n)), ip, ntohs(from.sin_port));
        } catch (const std::exception &e) {
            Log(m_name + ": " + e.what());
        } catch (...) {
            Log(m_name + ": unknown exception");
        }
    }
}

} // namespace ktv
