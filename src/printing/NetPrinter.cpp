#include "printing/NetPrinter.h"

#include "foundation/Encoding.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ktv {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errnoText(const char *what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

int wholeSeconds(std::chrono::milliseconds ms)
{
    // The kernel takes keep-alive times in seconds and refuses 0.
    return int(std::max<long long>(1, (ms.count() + 999) / 1000));
}

// Non-blocking connect bounded by `deadline`, the socket then made blocking
// again. Returns the socket or the failure.
tl::expected<int, std::string> connectOne(const addrinfo &ai, SteadyClock::time_point deadline)
{
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0)
        return tl::unexpected(errnoText("socket", errno));
    auto fail = [fd](std::string why) {
        ::close(fd);
        return tl::unexpected(std::move(why));
    };

    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return fail(errnoText("connect", errno));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
                return fail("connect: timed out");
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return fail(errnoText("poll", errno));
            if (r == 0)
                return fail("connect: timed out");
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return fail(errnoText("getsockopt", errno));
        if (err != 0)
            return fail(errnoText("connect", err));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errnoText("fcntl", errno));
    return fd;
}

// A printer sends little on its own (status answers, process-id answers);
// more than this unread is not a printer talking, and is dropped.
constexpr std::size_t kMaxInbox = 4096;

constexpr std::uint8_t DLE = 0x10, EOT = 0x04, GS = 0x1D;
// The process-id answer: 37 22 d1 d2 d3 d4 00.
constexpr std::uint8_t kProcessIdHeader = 0x37;
constexpr std::size_t kProcessIdAnswerSize = 7;

bool bit(std::uint8_t b, int n)
{
    return (b >> n) & 1;
}

void addCause(std::string &causes, const char *cause)
{
    if (!causes.empty())
        causes += ", ";
    causes += cause;
}

} // namespace

PrinterReading readEscPosStatus(const EscPosStatusBytes &status)
{
    const std::uint8_t printer = status[0], offline = status[1], error = status[2], paper = status[3];
    // A printer whose paper ran out is also offline and stopped; the staff
    // need the cause, not the consequence, so the most specific bit wins.
    struct Rule {
        bool set;
        PrinterCondition condition;
        const char *cause;
    };
    const Rule rules[] = {
        {(paper & 0x60) == 0x60, PrinterCondition::PaperOut, "paper roll end sensor"},
        {bit(offline, 5), PrinterCondition::PaperOut, "stopped at paper end"},
        {bit(offline, 2), PrinterCondition::CoverOpen, "cover open"},
        {bit(error, 3), PrinterCondition::Fault, "cutter error"},
        {bit(error, 5), PrinterCondition::Fault, "unrecoverable error"},
        {bit(error, 6), PrinterCondition::Fault, "auto-recoverable error"},
        {bit(offline, 6), PrinterCondition::Fault, "error"},
        {bit(offline, 3), PrinterCondition::Offline, "paper being fed by the feed button"},
        {bit(printer, 3), PrinterCondition::Offline, "offline"},
        {(paper & 0x0C) == 0x0C, PrinterCondition::PaperNearEnd, "paper roll near end sensor"},
    };
    PrinterReading reading;
    for (const Rule &r : rules) {
        if (!r.set)
            continue;
        if (reading.cause.empty())
            reading.condition = r.condition;
        addCause(reading.cause, r.cause);
    }
    return reading;
}

NetPrinter::NetPrinter(std::string host, NetPrinterOptions options) : m_host(std::move(host)), m_options(options) {}

NetPrinter::~NetPrinter()
{
    disconnect();
}

tl::expected<void, std::string> NetPrinter::connectPrinter()
{
    if (m_fd < 0) {
        if (m_host.empty())
            return tl::unexpected(std::string("connect: no printer address"));
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *list = nullptr;
        const std::string service = std::to_string(m_options.port);
        const int rc = ::getaddrinfo(m_host.c_str(), service.c_str(), &hints, &list);
        if (rc != 0)
            return tl::unexpected("cannot resolve " + m_host + ": " + ::gai_strerror(rc));

        // One deadline for all the addresses of the name, so a printer name
        // with several addresses cannot multiply the wait.
        const auto deadline = SteadyClock::now() + m_options.connectTimeout;
        std::string lastError = "connect: no address";
        for (addrinfo *ai = list; ai; ai = ai->ai_next) {
            auto fd = connectOne(*ai, deadline);
            if (fd) {
                m_fd = *fd;
                break;
            }
            lastError = fd.error();
        }
        ::freeaddrinfo(list);
        if (m_fd < 0) {
            // While the printer is away it may be swapped for another
            // model: what this one could tell is asked again next time.
            m_status = Answers::Unknown;
            m_processId = Answers::Unknown;
            return tl::unexpected(lastError + " (" + m_host + ":" + service + ")");
        }
        m_inbox.clear();
    }
    return setSocketOptions();
}

tl::expected<void, std::string> NetPrinter::setSocketOptions()
{
    timeval tv{};
    tv.tv_sec = m_options.sendTimeout.count() / 1000;
    tv.tv_usec = (m_options.sendTimeout.count() % 1000) * 1000;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        const int err = errno;
        disconnect();
        return tl::unexpected(errnoText("Socket: Could not set send timeout", err));
    }
    // Keep-alive finds a printer that vanished while the connection was
    // idle, so the next send fails instead of waiting on a dead peer.
    const int on = 1;
    // The status and process-id requests are a few bytes each, sent while
    // the printer's acknowledgement of the last write is still delayed:
    // Nagle's algorithm would hold each of them back for that delay.
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int err = errno;
        disconnect();
        return tl::unexpected(errnoText("Socket: Could not set TCP_NODELAY", err));
    }
    const int idle = wholeSeconds(m_options.keepAliveIdle);
    const int interval = wholeSeconds(m_options.keepAliveInterval);
    const int probes = std::max(1, m_options.keepAliveProbes);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        disconnect();
        return tl::unexpected(std::string("Socket: Could not set KeepAlive"));
    }
    return {};
}

tl::expected<void, std::string> NetPrinter::sendBytes(std::string_view bytes)
{
    if (m_fd < 0)
        return tl::unexpected(std::string("send: not connected"));
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL: a printer that closed the connection must fail the
        // send, not end the program with SIGPIPE.
        const ssize_t n = ::send(m_fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return tl::unexpected("send: timed out with " + std::to_string(left) + " bytes unsent");
            return tl::unexpected(errnoText("send", errno));
        }
        p += n;
        left -= std::size_t(n);
    }
    return {};
}

tl::expected<void, std::string> NetPrinter::sendText(std::string_view text)
{
    return sendBytes(toAnsi(text));
}

tl::expected<void, std::string> NetPrinter::finishJob()
{
    if (m_fd < 0)
        return tl::unexpected(std::string("finish: not connected"));
    if (::shutdown(m_fd, SHUT_WR) != 0) {
        const int err = errno;
        disconnect();
        return tl::unexpected(errnoText("finish: shutdown", err));
    }
    const auto deadline = SteadyClock::now() + m_options.finishTimeout;
    char buf[256];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            disconnect();
            return tl::unexpected("finish: the printer did not take the job within " +
                                  std::to_string(m_options.finishTimeout.count()) + " ms");
        }
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) {
            const int err = errno;
            disconnect();
            return tl::unexpected(errnoText("finish: poll", err));
        }
        if (r <= 0)
            continue;
        // Status bytes a printer sends back are not needed; the deadline
        // bounds a printer that keeps sending them.
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n == 0) {
            disconnect();
            return {};
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;
            disconnect();
            return tl::unexpected(errnoText("finish: the printer dropped the job", err));
        }
    }
}

void NetPrinter::disconnect()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_inbox.clear();
}

template <typename Enough>
tl::expected<bool, std::string> NetPrinter::receiveUntil(std::chrono::milliseconds timeout, Enough enough)
{
    if (m_fd < 0)
        return tl::unexpected(std::string("receive: not connected"));
    const auto deadline = SteadyClock::now() + timeout;
    char buf[256];
    while (!enough(m_inbox)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return tl::unexpected(errnoText("receive: poll", errno));
        if (r <= 0)
            continue;
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return tl::unexpected(std::string("receive: the printer closed the connection"));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return tl::unexpected(errnoText("receive", errno));
        }
        if (m_inbox.size() + std::size_t(n) > kMaxInbox)
            m_inbox.clear();
        m_inbox.append(buf, std::size_t(n));
    }
    return true;
}

tl::expected<std::optional<PrinterReading>, std::string> NetPrinter::readStatus()
{
    if (m_status == Answers::No)
        return std::nullopt;
    if (m_fd < 0)
        return tl::unexpected(std::string("status: not connected"));
    // All four at once: one round trip, answered in order.
    static const std::string query = {char(DLE), char(EOT), 1, char(DLE), char(EOT), 2,
                                      char(DLE), char(EOT), 3, char(DLE), char(EOT), 4};
    if (auto sent = sendBytes(query); !sent)
        return tl::unexpected(sent.error());
    EscPosStatusBytes status{};
    std::size_t got = 0;
    auto collect = [&](std::string &inbox) {
        // A process-id answer may arrive among the status bytes (a held job
        // printed meanwhile): it is kept for its waiter, not read as status
        // (its digits can look like status bytes). Other bytes are skipped.
        std::string kept;
        std::size_t at = 0;
        while (at < inbox.size() && got < status.size()) {
            if (std::uint8_t(inbox[at]) == kProcessIdHeader) {
                if (inbox.size() - at < kProcessIdAnswerSize)
                    break; // the rest of it is still on its way
                kept.append(inbox, at, kProcessIdAnswerSize);
                at += kProcessIdAnswerSize;
                continue;
            }
            if (isEscPosStatusByte(std::uint8_t(inbox[at])))
                status[got++] = std::uint8_t(inbox[at]);
            ++at;
        }
        inbox = kept + inbox.substr(at);
        return got == status.size();
    };
    auto done = receiveUntil(m_options.statusTimeout, collect);
    if (!done)
        return tl::unexpected(done.error());
    if (!*done) {
        // Nothing at all: a printer without real-time status. Part of an
        // answer: a printer that can tell but was slow this once.
        if (got == 0)
            m_status = Answers::No;
        return std::nullopt;
    }
    m_status = Answers::Yes;
    return readEscPosStatus(status);
}

tl::expected<bool, std::string> NetPrinter::requestProcessId(std::chrono::milliseconds timeout)
{
    m_lastProcessId = m_lastProcessId % 9999 + 1;
    char id[12];
    std::snprintf(id, sizeof id, "%04d", m_lastProcessId);
    // GS ( H pL pH fn m d1..d4: fn 48 and m 48 ask for the process-id
    // answer, ids are four digits.
    std::string request = {char(GS), '(', 'H', 6, 0, '0', '0'};
    request.append(id, 4);
    if (auto sent = sendBytes(request); !sent)
        return tl::unexpected(sent.error());
    return awaitAnswer(timeout);
}

tl::expected<bool, std::string> NetPrinter::awaitAnswer(std::chrono::milliseconds timeout)
{
    char id[12];
    std::snprintf(id, sizeof id, "%04d", m_lastProcessId);
    std::string answer = {char(kProcessIdHeader), 0x22};
    answer.append(id, 4);
    answer.push_back('\0');
    return receiveUntil(timeout, [&answer](std::string &inbox) {
        const auto at = inbox.find(answer);
        if (at == std::string::npos) {
            // Keep only what may still be the start of the answer.
            if (inbox.size() > answer.size())
                inbox.erase(0, inbox.size() - answer.size());
            return false;
        }
        inbox.erase(0, at + answer.size());
        return true;
    });
}

tl::expected<bool, std::string> NetPrinter::answersProcessId()
{
    if (m_processId == Answers::Unknown) {
        auto answered = requestProcessId(m_options.statusTimeout);
        if (!answered)
            return tl::unexpected(answered.error());
        m_processId = *answered ? Answers::Yes : Answers::No;
    }
    return m_processId == Answers::Yes;
}

tl::expected<bool, std::string> NetPrinter::awaitProcessed()
{
    return requestProcessId(m_options.processIdTimeout);
}

} // namespace ktv
