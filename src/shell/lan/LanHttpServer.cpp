#include "shell/lan/LanHttpServer.h"

#include "foundation/DailyLog.h"
#include "foundation/HttpApi.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

namespace ktv {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char *const kHtmlUtf8 = "text/html; charset=utf-8";
// Waits are cut into slices this long so a stopping server is noticed.
constexpr std::chrono::milliseconds kPollSlice{100};
constexpr std::size_t kReadChunk = 4096;
// A refused request's sender is still writing; its connection is drained
// this long after the answer, so closing it does not reset the connection
// under an answer the sender has not read yet.
constexpr std::chrono::milliseconds kLingerTime{1000};

// Chunk-size lines and trailers travel on top of a chunked body's decoded
// bytes, and a compressed body is smaller on the wire than decoded: the wire
// may carry this much for one body before the connection is cut.
std::size_t bodyWireBudget(std::size_t maxBody)
{
    return 2 * maxBody + 64 * 1024;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// A whole answer of a limit, written by this layer rather than the library:
// the request it refuses was never handed to the library.
std::string limitAnswer(int status, const std::string &message)
{
    const std::string body = HttpApi::errorReply(message);
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\nContent-Type: " + kHtmlUtf8 +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void socketAddress(int sock, bool peer, std::string &ip, int &port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto *a = reinterpret_cast<sockaddr *>(&address);
    if ((peer ? ::getpeername(sock, a, &length) : ::getsockname(sock, a, &length)) != 0)
        return;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(a, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

std::string peerAddress(int sock)
{
    std::string ip;
    int port = 0;
    socketAddress(sock, true, ip, port);
    return ip;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// A Content-Length header line whose value is a number above `max`. Other
// forms of the line are left to the library, which refuses them itself.
bool contentLengthOver(std::string_view line, std::size_t max)
{
    constexpr std::string_view name = "content-length:";
    if (!startsWithNoCase(line, name))
        return false;
    std::size_t i = name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits >= 19)
            return true; // beyond any size this service takes
        value = value * 10 + std::uint64_t(line[i] - '0');
    }
    return digits > 0 && value > max;
}

// Connections the task queue runs on the accepting thread are over the
// limit: process_and_close_socket refuses them at once.
thread_local bool t_overConnectionLimit = false;

} // namespace

// The library's view of one connection: the socket read through a buffer
// that first holds the request line and headers this layer has measured,
// every wait bounded by the request's deadline (reads) or the answer's
// (writes) and cut short when the server stops.
class LanHttpStream final : public httplib::Stream {
public:
    enum class Wait { ready, timedOut, stopped };
    enum class Fill { filled, closed, late, stopped };
    enum class Head {
        complete,
        closed,
        late,
        stopped,
        requestLineTooLong,
        headerLineTooLong,
        tooManyHeaders,
        headTooLarge,
        bodyTooLarge,
    };

    LanHttpStream(int sock, const LanHttpLimits &limits, std::function<bool()> stopping)
        : m_sock(sock), m_limits(limits), m_stopping(std::move(stopping))
    {
    }

    bool is_readable() const override
    {
        return m_pos < m_buffer.size() || wait(POLLIN, m_readDeadline) == Wait::ready;
    }
    bool is_writable() const override
    {
        return wait(POLLOUT, m_writing ? m_writeDeadline : SteadyClock::now() + m_limits.writeDeadline) ==
               Wait::ready;
    }

    ssize_t read(char *ptr, size_t size) override
    {
        m_writing = false;
        if (m_pos == m_buffer.size()) {
            m_buffer.clear();
            m_pos = 0;
            if (m_budget == 0) {
                m_overLimit = true;
                return -1;
            }
            switch (fill(m_readDeadline)) {
            case Fill::filled: break;
            case Fill::closed: return 0;
            case Fill::late: m_late = true; return -1;
            case Fill::stopped: return -1;
            }
        }
        if (m_budget == 0) {
            m_overLimit = true;
            return -1;
        }
        const std::size_t n = std::min({size, m_buffer.size() - m_pos, m_budget});
        std::memcpy(ptr, m_buffer.data() + m_pos, n);
        m_pos += n;
        m_budget -= n;
        return ssize_t(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!m_writing) {
            m_writing = true;
            m_writeDeadline = SteadyClock::now() + m_limits.writeDeadline;
        }
        return writeAll(std::string_view(ptr, size)) ? ssize_t(size) : -1;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { socketAddress(m_sock, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { socketAddress(m_sock, false, ip, port); }
    socket_t socket() const override { return m_sock; }

    // Until the next request's first byte, at most the idle time-out. False
    // when none comes or the server stops; a closed peer counts as a byte
    // (readHead then finds the end).
    bool awaitRequest() const
    {
        return m_pos < m_buffer.size() || wait(POLLIN, SteadyClock::now() + m_limits.idleTimeout) == Wait::ready;
    }

    // Reads the request line and headers, measuring each line as it comes,
    // within the request deadline that starts here. On `complete` the
    // library may read the head and at most bodyWireBudget more.
    Head readHead()
    {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
        m_budget = 0;
        m_readDeadline = SteadyClock::now() + m_limits.requestDeadline;
        m_writing = false;
        m_late = m_overLimit = m_closeAfterAnswer = false;
        std::size_t scan = 0;
        std::size_t lineStart = 0;
        std::size_t lines = 0;
        for (;;) {
            const std::size_t end = m_buffer.find('\n', scan);
            if (end == std::string::npos) {
                const std::size_t partial = m_buffer.size() - lineStart;
                if (lines == 0 && partial > m_limits.maxRequestLine)
                    return Head::requestLineTooLong;
                if (lines > 0 && partial > m_limits.maxHeaderLine)
                    return Head::headerLineTooLong;
                if (m_buffer.size() > m_limits.maxHeaderBytes)
                    return lines == 0 ? Head::requestLineTooLong : Head::headTooLarge;
                scan = m_buffer.size();
                switch (fill(m_readDeadline)) {
                case Fill::filled: continue;
                case Fill::closed: return Head::closed;
                case Fill::late: return Head::late;
                case Fill::stopped: return Head::stopped;
                }
            }
            const std::size_t length = end + 1 - lineStart;
            const std::string_view line(m_buffer.data() + lineStart, length);
            if (end + 1 > m_limits.maxHeaderBytes)
                return lines == 0 ? Head::requestLineTooLong : Head::headTooLarge;
            if (lines == 0) {
                if (length > m_limits.maxRequestLine)
                    return Head::requestLineTooLong;
            } else if (line == "\r\n") {
                m_budget = end + 1 + bodyWireBudget(m_limits.maxBodyBytes);
                return Head::complete;
            } else {
                if (length > m_limits.maxHeaderLine)
                    return Head::headerLineTooLong;
                // `lines` counts the request line: here it is the number of
                // header lines including this one.
                if (lines > m_limits.maxHeaderCount)
                    return Head::tooManyHeaders;
                if (contentLengthOver(line, m_limits.maxBodyBytes))
                    return Head::bodyTooLarge;
            }
            ++lines;
            lineStart = scan = end + 1;
        }
    }

    // Every byte within the answer's deadline.
    bool writeAll(std::string_view bytes)
    {
        if (!m_writing) {
            m_writing = true;
            m_writeDeadline = SteadyClock::now() + m_limits.writeDeadline;
        }
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, m_writeDeadline) == Wait::ready)
                continue;
            return false;
        }
        return true;
    }

    // After an answer to a request this layer refused: no more to send, and
    // whatever the sender still sends is read and dropped for a moment.
    void linger()
    {
        ::shutdown(m_sock, SHUT_WR);
        const auto until = SteadyClock::now() + kLingerTime;
        char scratch[kReadChunk];
        while (wait(POLLIN, until) == Wait::ready) {
            const ssize_t n = ::recv(m_sock, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
        }
    }

    // The request did not arrive whole within its deadline.
    bool late() const { return m_late; }
    // The library tried to read past the request's wire budget.
    bool overLimit() const { return m_overLimit; }
    // A handler's answer ends the connection.
    void closeAfterAnswer() { m_closeAfterAnswer = true; }
    bool mustClose() const { return m_closeAfterAnswer || m_late || m_overLimit; }

private:
    Wait wait(short events, SteadyClock::time_point deadline) const
    {
        for (;;) {
            if (m_stopping())
                return Wait::stopped;
            const auto now = SteadyClock::now();
            if (now >= deadline)
                return Wait::timedOut;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            pollfd p{m_sock, events, 0};
            const int ready = ::poll(&p, 1, int(std::min(left, kPollSlice).count()) + 1);
            if (ready > 0)
                return Wait::ready;
            if (ready < 0 && errno != EINTR)
                return Wait::ready; // let the read or write find the error
        }
    }

    Fill fill(SteadyClock::time_point deadline)
    {
        for (;;) {
            switch (wait(POLLIN, deadline)) {
            case Wait::ready: break;
            case Wait::timedOut: return Fill::late;
            case Wait::stopped: return Fill::stopped;
            }
            const std::size_t old = m_buffer.size();
            m_buffer.resize(old + kReadChunk);
            const ssize_t n = ::recv(m_sock, m_buffer.data() + old, kReadChunk, MSG_DONTWAIT);
            m_buffer.resize(old + std::size_t(std::max<ssize_t>(n, 0)));
            if (n > 0)
                return Fill::filled;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return Fill::closed;
        }
    }

    const int m_sock;
    const LanHttpLimits &m_limits;
    const std::function<bool()> m_stopping;
    std::string m_buffer;
    std::size_t m_pos = 0;    // the next byte the library reads
    std::size_t m_budget = 0; // bytes of this request the library may still read
    SteadyClock::time_point m_readDeadline = SteadyClock::now();
    SteadyClock::time_point m_writeDeadline = SteadyClock::now();
    bool m_writing = false;
    bool m_late = false;
    bool m_overLimit = false;
    bool m_closeAfterAnswer = false;
};

namespace {

// The stream of the request the current connection thread serves, for the
// body reader in serve().
thread_local LanHttpStream *t_stream = nullptr;

} // namespace

// A fixed set of connection threads and no waiting line: a connection that
// finds every thread taken is run on the accepting thread, where
// process_and_close_socket refuses it at once. Without this the library
// queues accepted sockets without end while a few slow peers hold its
// threads.
class LanHttpServer::TaskQueue final : public httplib::TaskQueue {
public:
    explicit TaskQueue(std::size_t threads)
    {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~TaskQueue() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(m_lock);
            if (!m_shutdown && m_busy + m_jobs.size() < m_threads.size()) {
                m_jobs.push_back(std::move(fn));
                m_cond.notify_one();
                return;
            }
        }
        t_overConnectionLimit = true;
        try {
            fn();
        } catch (...) {
        }
        t_overConnectionLimit = false;
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(m_lock);
            if (m_shutdown && m_threads.empty())
                return;
            m_shutdown = true;
        }
        m_cond.notify_all();
        for (std::thread &t : m_threads)
            if (t.joinable())
                t.join();
        m_threads.clear();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(m_lock);
                m_cond.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                fn = std::move(m_jobs.front());
                m_jobs.pop_front();
                ++m_busy;
            }
            try {
                fn();
            } catch (...) {
                Log("LAN HTTP service: a connection ended by an exception");
            }
            std::lock_guard lock(m_lock);
            --m_busy;
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_busy = 0;
    bool m_shutdown = false;
    std::vector<std::thread> m_threads;
};

LanHttpServer::LanHttpServer(LanHttpLimits limits)
    : m_limits(limits),
      m_requestLineEpisode("LAN request line over " + std::to_string(limits.maxRequestLine) + " bytes"),
      m_headEpisode("LAN request headers over " + std::to_string(limits.maxHeaderBytes) + " bytes, " +
                    std::to_string(limits.maxHeaderCount) + " lines or " + std::to_string(limits.maxHeaderLine) +
                    " bytes a line"),
      m_bodyEpisode("LAN request body over " + std::to_string(limits.maxBodyBytes) + " bytes"),
      m_connectionEpisode("LAN connections over " + std::to_string(limits.maxConnections) + " (" +
                          std::to_string(limits.maxConnectionsPerPeer) + " from one address)"),
      m_lateEpisode("LAN request not complete within " + std::to_string(limits.requestDeadline.count()) + " ms")
{
    new_task_queue = [this] { return new TaskQueue(m_limits.maxConnections); };
    set_payload_max_length(m_limits.maxBodyBytes);
    // The Keep-Alive header of every answer tells the peer how long this
    // layer waits for its next request.
    set_keep_alive_timeout(std::max<time_t>(1, time_t((m_limits.idleTimeout.count() + 999) / 1000)));
}

LanHttpServer::~LanHttpServer() = default;

void LanHttpServer::serve(const std::string &pattern, BodyHandler handler)
{
    Get(pattern, [handler](const httplib::Request &request, httplib::Response &response) {
        handler(request, std::string(), response);
    });
    Post(pattern, [this, handler](const httplib::Request &request, httplib::Response &response,
                                  const httplib::ContentReader &reader) {
        std::string body;
        std::size_t decoded = 0;
        bool over = false;
        const auto take = [&](const char *data, std::size_t n, bool keep) {
            decoded += n;
            if (decoded > m_limits.maxBodyBytes) {
                over = true;
                return false;
            }
            if (keep)
                body.append(data, n);
            return true;
        };
        // A form upload's parts were never part of the body the service
        // passes on; they are read, counted and dropped.
        const bool read =
            request.is_multipart_form_data()
                ? reader([](const httplib::MultipartFormData &) { return true; },
                         [&](const char *data, std::size_t n) { return take(data, n, false); })
                : reader([&](const char *data, std::size_t n) { return take(data, n, true); });
        LanHttpStream *stream = t_stream;
        if (read) {
            handler(request, body, response);
            return;
        }
        if (stream)
            stream->closeAfterAnswer();
        response.set_header("Connection", "close");
        if (over || (stream && stream->overLimit())) {
            m_bodyEpisode.refuse(request.remote_addr);
            response.status = 413;
            response.set_content(
                HttpApi::errorReply("request body over " + std::to_string(m_limits.maxBodyBytes) + " bytes"),
                kHtmlUtf8);
        } else if (stream && stream->late()) {
            response.status = 408;
            response.set_content(HttpApi::errorReply("request body not complete within " +
                                                     std::to_string(m_limits.requestDeadline.count()) + " ms"),
                                 kHtmlUtf8);
        } else {
            response.status = 400;
        }
    });
}

int LanHttpServer::bindAndListen(const std::string &host, int port)
{
    if (port == 0)
        port = bind_to_any_port(host);
    else if (!bind_to_port(host, port))
        port = 0;
    if (port <= 0)
        return 0;
    // A second listen() only sets the backlog of the listening socket.
    ::listen(svr_sock_, kLanListenBacklog);
    return port;
}

LanHttpRefusals LanHttpServer::refusals() const
{
    LanHttpRefusals r;
    r.requestLine = m_requestLineEpisode.refusals();
    r.head = m_headEpisode.refusals();
    r.body = m_bodyEpisode.refusals();
    r.connections = m_connectionEpisode.refusals();
    r.late = m_lateEpisode.refusals();
    return r;
}

bool LanHttpServer::stopping() const
{
    return svr_sock_ == INVALID_SOCKET;
}

bool LanHttpServer::takePeerSlot(const std::string &peer)
{
    std::lock_guard lock(m_peersLock);
    std::size_t &count = m_peers[peer];
    if (count >= m_limits.maxConnectionsPerPeer)
        return false;
    ++count;
    return true;
}

void LanHttpServer::releasePeerSlot(const std::string &peer)
{
    std::lock_guard lock(m_peersLock);
    const auto it = m_peers.find(peer);
    if (it != m_peers.end() && --it->second == 0)
        m_peers.erase(it);
}

bool LanHttpServer::process_and_close_socket(socket_t sock)
{
    try {
        const std::string peer = peerAddress(sock);
        if (t_overConnectionLimit || !takePeerSlot(peer)) {
            // Answered without waiting for the request: on the accepting
            // thread nothing may block.
            refuse(m_connectionEpisode, 503, "too many connections", peer, nullptr, sock);
        } else {
            struct Slot {
                LanHttpServer &server;
                const std::string &peer;
                ~Slot() { server.releasePeerSlot(peer); }
            } slot{*this, peer};
            LanHttpStream stream(sock, m_limits, [this] { return stopping(); });
            serveConnection(stream, peer);
        }
    } catch (const std::exception &e) {
        Log(std::string("LAN HTTP service: ") + e.what());
    } catch (...) {
        Log("LAN HTTP service: unknown exception");
    }
    t_stream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void LanHttpServer::serveConnection(LanHttpStream &stream, const std::string &peer)
{
    const std::string over = " over ";
    for (std::size_t left = std::max<std::size_t>(keep_alive_max_count_, 1); left > 0 && !stopping(); --left) {
        if (!stream.awaitRequest())
            return;
        switch (stream.readHead()) {
        case LanHttpStream::Head::complete: break;
        case LanHttpStream::Head::closed:
        case LanHttpStream::Head::stopped: return;
        case LanHttpStream::Head::late: m_lateEpisode.refuse(peer); return;
        case LanHttpStream::Head::requestLineTooLong:
            refuse(m_requestLineEpisode, 414,
                   "request line" + over + std::to_string(m_limits.maxRequestLine) + " bytes", peer, &stream, -1);
            return;
        case LanHttpStream::Head::headerLineTooLong:
            refuse(m_headEpisode, 431, "header line" + over + std::to_string(m_limits.maxHeaderLine) + " bytes",
                   peer, &stream, -1);
            return;
        case LanHttpStream::Head::tooManyHeaders:
            refuse(m_headEpisode, 431, "headers" + over + std::to_string(m_limits.maxHeaderCount) + " lines", peer,
                   &stream, -1);
            return;
        case LanHttpStream::Head::headTooLarge:
            refuse(m_headEpisode, 431, "headers" + over + std::to_string(m_limits.maxHeaderBytes) + " bytes", peer,
                   &stream, -1);
            return;
        case LanHttpStream::Head::bodyTooLarge:
            refuse(m_bodyEpisode, 413, "request body" + over + std::to_string(m_limits.maxBodyBytes) + " bytes",
                   peer, &stream, -1);
            return;
        }
        bool connectionClosed = false;
        t_stream = &stream;
        const bool answered = process_request(stream, left == 1, connectionClosed, nullptr);
        t_stream = nullptr;
        if (stream.late())
            m_lateEpisode.refuse(peer);
        if (!answered || connectionClosed || stream.mustClose())
            return;
    }
}

void LanHttpServer::refuse(LimitEpisode &episode, int status, const std::string &message, const std::string &peer,
                           LanHttpStream *stream, int sock)
{
    episode.refuse(peer);
    const std::string answer = limitAnswer(status, message);
    if (stream) {
        if (stream->writeAll(answer))
            stream->linger();
        return;
    }
    // One try, never waiting: a peer that does not take a few hundred bytes
    // at once goes without its answer.
    [[maybe_unused]] const ssize_t sent = ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
}

} // namespace ktv
