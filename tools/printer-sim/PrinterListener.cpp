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
                                 int jobSeconds, const PrinterState *state, PrinterAnswers answers)
    : m_address(std::move(address)), m_port(port), m_mode(mode), m_closeAfter(closeAfterBytes),
      m_jobSeconds(jobSeconds), m_state(state), m_answers(answers)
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
        releaseHeld(onJob);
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
        std::string job = readJob(fd, end, onJob);
        if (end == JobEnd::CutShort || end == JobEnd::TooBig || end == JobEnd::TooLong) {
            // Reset rather than close, as a printer that fails mid-job does:
            // the sender learns that not everything was printed.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        // A connection that brought nothing is no job, unless the printer
        // itself cut it (the fault mode shows that it did).
        // A held job whose connection went stays in the buffer.
        if (!m_waiting.empty())
            m_held.push_back(std::move(m_waiting));
        m_waiting.clear();
        m_waitingId.clear();
        if (!job.empty() || end == JobEnd::CutShort)
            finishJob(std::move(job), end, onJob);
    }
    for (int fd : heldOpen)
        ::close(fd);
}

void PrinterListener::finishJob(std::string job, JobEnd end, const JobHandler &onJob)
{
    // What the printer cut itself is shown as it came, stopped or not.
    if (end != JobEnd::Closed && end != JobEnd::Idle) {
        onJob(job, end);
        return;
    }
    if (job.empty())
        return;
    if (!stopped()) {
        onJob(job, end);
    } else if (m_answers.holdWhileStopped) {
        m_held.push_back(std::move(job));
    } else {
        onJob(job, JobEnd::Dropped);
    }
}

void PrinterListener::releaseHeld(const JobHandler &onJob)
{
    if (m_held.empty() || stopped())
        return;
    std::vector<std::string> held;
    held.swap(m_held);
    for (const std::string &job : held)
        onJob(job, JobEnd::Closed);
}

void PrinterListener::answerRequests(int fd, std::string &job, size_t &scan, const JobHandler &onJob)
{
    constexpr unsigned char DLE = 0x10, EOT = 0x04, GS = 0x1D;
    auto reply = [fd](const std::string &bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    while (scan < job.size()) {
        const unsigned char c = job[scan];
        const size_t left = job.size() - scan;
        if (c == DLE) {
            if (left < 3)
                return; // the rest of it comes with the next read
            const unsigned char n = job[scan + 2];
            if ((unsigned char)job[scan + 1] == EOT && n >= 1 && n <= 4 && m_answers.status) {
                // Real-time: answered at once, whatever the printer is doing.
                const std::uint8_t status = m_state ? m_state->statusByte(n) : PrinterState{}.statusByte(n);
                reply(std::string(1, char(status)));
                job.erase(scan, 3);
                continue;
            }
            ++scan;
        } else if (c == GS) {
            if (left < 3)
                return;
            const unsigned char cmd = job[scan + 1];
            if (cmd == 'v' && job[scan + 2] == '0') {
                // Raster data may hold any byte; it is skipped whole.
                if (left < 8)
                    return;
                const size_t size = size_t((unsigned char)job[scan + 4] + 256 * (unsigned char)job[scan + 5]) *
                                    size_t((unsigned char)job[scan + 6] + 256 * (unsigned char)job[scan + 7]);
                if (left < 8 + size)
                    return;
                scan += 8 + size;
            } else if (cmd == '(' && job[scan + 2] == 'H' && m_answers.processId) {
                if (left < 11)
                    return;
                if (job[scan + 3] != 6 || job[scan + 4] != 0 || job[scan + 5] != '0' || job[scan + 6] != '0') {
                    ++scan;
                    continue;
                }
                const std::string id = job.substr(scan + 7, 4);
                std::string before = job.substr(0, scan);
                job.erase(0, scan + 11);
                scan = 0;
                // Everything before the request is printed first. A stopped
                // printer keeps it in its buffer and answers once it has
                // printed it, or drops it and never answers.
                if (!stopped() && m_waitingId.empty()) {
                    finishJob(std::move(before), JobEnd::Closed, onJob);
                    reply(std::string("\x37\x22", 2) + id + std::string(1, '\0'));
                } else if (m_answers.holdWhileStopped) {
                    m_waiting += before;
                    m_waitingId = id;
                } else {
                    if (!before.empty())
                        onJob(before, JobEnd::Dropped);
                }
            } else {
                ++scan;
            }
        } else {
            ++scan;
        }
    }
}

std::string PrinterListener::readJob(int fd, JobEnd &end, const JobHandler &onJob)
{
    std::string job;
    size_t scan = 0;
    size_t received = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(m_jobSeconds);
    auto lastByte = started;
    char buf[8192];
    end = JobEnd::Closed;
    m_waiting.clear();
    m_waitingId.clear();
    while (!m_stop) {
        if (!m_waitingId.empty() && !stopped()) {
            // Well again: the held job prints, then its answer goes out.
            if (!m_waiting.empty())
                onJob(m_waiting, JobEnd::Closed);
            const std::string answer = std::string("\x37\x22", 2) + m_waitingId + std::string(1, '\0');
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            m_waiting.clear();
            m_waitingId.clear();
        }
        const auto now = std::chrono::steady_clock::now();
        // A connection waiting for its held job is the printer's doing.
        if (now >= deadline && m_waitingId.empty()) {
            end = JobEnd::TooLong;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            // A sender that goes silent without closing still ends its job,
            // as a real printer prints what it has after a while; one
            // waiting for its held job's answer is not silent.
            if (m_waitingId.empty() &&
                std::chrono::steady_clock::now() - lastByte > std::chrono::milliseconds(kIdleEndMs)) {
                end = JobEnd::Idle;
                break;
            }
            continue;
        }
        // One byte past the limit tells a job of exactly the limit, then
        // closed, from one that goes on.
        size_t want = std::min(sizeof buf, kMaxJobBytes + 1 - job.size());
        if (m_mode == FaultMode::CloseMidJob)
            want = std::min(want, m_closeAfter - received);
        ssize_t n = ::read(fd, buf, want);
        if (n <= 0)
            break;
        job.append(buf, size_t(n));
        received += size_t(n);
        lastByte = std::chrono::steady_clock::now();
        if (m_mode == FaultMode::CloseMidJob && received >= m_closeAfter) {
            end = JobEnd::CutShort;
            break;
        }
        answerRequests(fd, job, scan, onJob);
        if (job.size() > kMaxJobBytes) {
            job.resize(kMaxJobBytes);
            end = JobEnd::TooBig;
            break;
        }
    }
    return job;
}

} // namespace ktv::printersim
