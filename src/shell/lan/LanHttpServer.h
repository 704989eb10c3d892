#pragma once
// LanHttpServer: the terminal's LAN HTTP service, cpp-httplib's request
// handling with every input bounded.
//
// The library as the system ships it (compiled into its shared library)
// reads a request line and header lines of any length before it looks at
// them, any number of headers, chunked or unsized bodies to the end, waits
// five seconds per read however slowly the bytes come, and queues accepted
// connections without limit for a few threads. This class keeps the
// library's parsing, routing and answers and puts its own connection layer
// under them:
// - at most maxConnections connections at once (maxConnectionsPerPeer from
//   one address); one more is answered 503 and closed at once, on the
//   accepting thread, so waiting connections never pile up;
// - a request's first byte must come within idleTimeout (also between the
//   requests of a kept-alive connection), the whole request within
//   requestDeadline of it and the whole answer within writeDeadline, so a
//   peer that sends or reads a byte now and then cannot hold a thread;
// - the request line and headers are read and measured before the library
//   parses them: over maxRequestLine the answer is 414, over maxHeaderLine,
//   maxHeaderCount or maxHeaderBytes 431, a Content-Length over
//   maxBodyBytes 413, all without reading further;
// - bodies reach the handlers through serve(), read to at most maxBodyBytes
//   after decoding (chunked, compressed or sized alike): over it, 413.
// Each refusal is counted and written to the daily log once per episode.
// Answers of these limits carry HttpApi::errorReply's JSON and close the
// connection; ordinary requests are answered by the library as before.
//
// Threads: configure (serve, the library's setters) before listening; the
// connection threads call the handlers. refusals() may be called from any
// thread. The library's stop() ends the accept loop; connection threads
// notice it within a tenth of a second, also in the middle of a request.

#include "foundation/LimitEpisode.h"
#include "shell/lan/LanHttpLimits.h"

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ktv {

class LanHttpStream;

class LanHttpServer : public httplib::Server {
public:
    // The request's body as read within the limit: empty for a GET.
    using BodyHandler = std::function<void(const httplib::Request &, const std::string &body, httplib::Response &)>;

    explicit LanHttpServer(LanHttpLimits limits = {});
    ~LanHttpServer() override;

    // GET and POST requests on `pattern` (a regular expression over the
    // path) go to `handler` with their body. A body over maxBodyBytes gets
    // 413 without the handler; a body that does not arrive whole in time
    // gets 408 (400 when the peer broke off).
    void serve(const std::string &pattern, BodyHandler handler);

    // Bind `host`:`port` (0: any free port) and listen with
    // kLanListenBacklog. The bound port, or 0 when it cannot be bound.
    int bindAndListen(const std::string &host, int port);

    const LanHttpLimits &limits() const { return m_limits; }
    LanHttpRefusals refusals() const;

private:
    class TaskQueue;

    bool process_and_close_socket(socket_t sock) override;
    void serveConnection(LanHttpStream &stream, const std::string &peer);
    bool stopping() const;
    // Counts the peer's connection; false when it has too many.
    bool takePeerSlot(const std::string &peer);
    void releasePeerSlot(const std::string &peer);
    // Counts the refusal and answers it: on `stream` with a linger, or
    // without one on `sock` once, never waiting.
    void refuse(LimitEpisode &episode, int status, const std::string &message, const std::string &peer,
                LanHttpStream *stream, int sock);

    const LanHttpLimits m_limits;
    std::mutex m_peersLock;
    std::map<std::string, std::size_t> m_peers;
    LimitEpisode m_requestLineEpisode;
    LimitEpisode m_headEpisode;
    LimitEpisode m_bodyEpisode;
    LimitEpisode m_connectionEpisode;
    LimitEpisode m_lateEpisode;
};

} // namespace ktv
