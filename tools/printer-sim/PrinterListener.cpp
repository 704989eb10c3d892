#include "PrinterListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace ktv::printersim {

namespace {

constexpr int kPollMs = 200;

} // namespace

PrinterListener::PrinterListener(std::string address, int port, FaultMode mode, size_t closeAfterBytes,
                                 int jobSeconds)
    : m_address(std::move(address)), m_port(port), m_mode(mode), m_closeAfter(closeAfterBytes),
      m_jobSeconds(jobSeconds)
{
}

PrinterListener::~PrinterListener()
{
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

tl::expected<int, std::string> PrinterListener::bind()
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(m_port));
    if (::inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr) != 1)
        return tl::unexpected("not an IPv4 address: " + m_address);
    // The world stays on this machine: only loopback addresses are served.
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        return tl::unexpected("only loopback addresses (127.0.0.0/8) are allowed: " + m_address);
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return tl::unexpected(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_mode == FaultMode::AcceptNeverRead) {
        // A small window fills quickly, so the sender blocks as it would on
        // a hung printer.
        int small = 2048;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return tl::unexpected("bind " + m_address + ":" + std::to_string(m_port) + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    // A bound socket that does not listen answers every SYN with a reset:
    // exactly a printer whose port refuses connections.
    if (m_mode != FaultMode::Refuse && ::listen(m_listenFd, 8) != 0)
        return tl::unexpected(std::string("listen: ") + std::strerror(errno));
    return int(ntohs(addr.sin_port));
}

void PrinterListener::run(const JobHandler &onJob)
{
    std::vector<int> heldOpen;
    while (!m_stop) {
        if (m_mode == FaultMode::Refuse) {
            ::poll(nullptr, 0, kPollMs);
            continue;
        }
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (m_mode == FaultMode::AcceptNeverRead) {
            heldOpen.push_back(fd);
            continue;
        }
        JobEnd end = JobEnd::Closed;
        std::string job = readJob(fd, end);
        if (end == JobEnd::CutShort || end == JobEnd::TooBig || end == JobEnd::TooLong) {
            // Reset rather than close, as a printer that fails mid-job does:
            // the sender learns that not everything was printed.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        // A connection that brought nothing is no job, unless the printer
        // itself cut it (the fault mode shows that it did).
        if (!job.empty() || end == JobEnd::CutShort)
            onJob(job, end);
    }
    for (int fd : heldOpen)
        ::close(fd);
}

std::string PrinterListener::readJob(int fd, JobEnd &end)
{
    std::string job;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(m_jobSeconds);
    auto lastByte = started;
    char buf[8192];
    end = JobEnd::Closed;
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            end = JobEnd::TooLong;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            // A sender that goes silent without closing still ends its job,
            // as a real printer prints what it has after a while.
            if (std::chrono::steady_clock::now() - lastByte > std::chrono::milliseconds(kIdleEndMs)) {
                end = JobEnd::Idle;
                break;
            }
            continue;
        }
        // One byte past the limit tells a job of exactly the limit, then
        // closed, from one that goes on.
        size_t want = std::min(sizeof buf, kMaxJobBytes + 1 - job.size());
        if (m_mode == FaultMode::CloseMidJob)
            want = std::min(want, m_closeAfter - job.size());
        ssize_t n = ::read(fd, buf, want);
        if (n <= 0)
            break;
        job.append(buf, size_t(n));
        lastByte = std::chrono::steady_clock::now();
        if (m_mode == FaultMode::CloseMidJob && job.size() >= m_closeAfter) {
            end = JobEnd::CutShort;
            break;
        }
        if (job.size() > kMaxJobBytes) {
            job.resize(kMaxJobBytes);
            end = JobEnd::TooBig;
            break;
        }
    }
    return job;
}

} // namespace ktv::printersim
