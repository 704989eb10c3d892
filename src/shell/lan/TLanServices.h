#pragma once
// TLanServices: what keeps a terminal in step with its LAN and the cloud.
//
// - The identity exchange on the deployment's UDP port (lanUdpPort): every
//   datagram is a JSON text carrying the deployment's marker (lanIdentity)
//   as "identity". A request ("type" 0: a PC being registered, 1: a venue
//   check after a page load) goes as a broadcast to the deployment's
//   broadcastAddress; a logged-in terminal answers it with its login time
//   and venue. An answer to a registration request registers this PC to
//   the answering venue (createDevice); an answer to a venue check from
//   another venue's terminal that logged in earlier stops this terminal
//   with a message.
// - The ping: "/ping" with the MAC every 60000 ms after a typed login; a
//   reply saying "401 Unauthorized" renews the token.
// - The local HTTP service (lanHttpPort): other programs on the LAN print
//   on this terminal's printers ("/quvexHttpNotice/print") and reach the
//   cloud API with this terminal's credentials (any other path is relayed
//   to URL + path). Requests a browser could have made for a web page (an
//   Origin header, fetch metadata, a Host other than this PC) are refused
//   with 403.
//
// Limits. Everything the LAN sends is bounded before it is used, and each
// refusal is counted and logged once per episode:
// - HTTP: LanHttpServer's limits on connections, time, request line,
//   headers and body (414, 431, 413, 503, LanHttpServer.h);
// - the relay forwards only paths that stay inside the API base
//   (relayPathInsideBase); any other is answered 403 and reaches nobody;
// - a print notice the program's LanPrintNotices refuses (the terminal's
//   measures it against its print job limits) is answered 413;
// - identity requests are answered at most once per sender address and
//   kIdentityAnswerInterval, for at most kIdentityMaxSenders senders at
//   once: a forged sender address gets no stream of answers.
//
// Threads. The object lives on the main thread; every public member is for
// the main thread only. The UDP listener (opened at the first request
// sent), the ping's HTTP exchange and the HTTP server's connection threads
// run on threads of their own; everything they decide that touches the
// settings, the login or the window is handed to the main thread through
// queued invocations, so the main thread must run its event loop. The
// answers to requests are also sent from the main thread. Nothing here
// throws; the listener and the connection threads survive every failure.
//
// stop() ends everything and waits for the threads; it never waits for the
// main thread, so the close sequence may call it at any time. A relay in
// flight is aborted. Idempotent; the destructor calls it.

#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "foundation/LimitEpisode.h"
#include "shell/lan/LanHttpLimits.h"
#include "shell/login/LoginHost.h"
#include "shell/lan/SenderRateLimit.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QTimer;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace ktv {

class LanHttpServer;

// One answer per sender and interval to identity requests...
inline constexpr std::chrono::milliseconds kIdentityAnswerInterval{1000};
// ...for at most this many senders within one interval.
inline constexpr std::size_t kIdentityMaxSenders = 256;

// What the services ask of the login; both run on the main thread and may
// block (cloud calls). Empty functions do nothing.
struct LanServiceCalls {
    // Register this PC to the venue that answered a registration request.
    std::function<void(const std::string &venueId)> createDevice;
    // Renew the bearer token.
    std::function<void()> setWebToken;
};

// What the login asks of these services. An empty function does nothing.
struct LanServiceHooks {
    // loadUrl: clear checkFinish, reset broadTimes, send the first identity
    // request at once and every 5000 ms after.
    std::function<void()> startIdentityRequests;
    // The registration window's LAN request, at once and every 5000 ms while
    // it is open.
    std::function<void()> sendRegistrationRequest;
    // A typed login: ping every 60000 ms and once at once.
    std::function<void()> startPing;
};

// A print notice of the HTTP service, read from its body: the printer it
// names ("PFS_ID"), whether it is a stored-drink notice (the body mentions
// "printFlag_cunJiu") and its "content" array as JSON text.
struct LanPrintNotice {
    std::string printerId;
    bool cunJiu = false;
    std::string content;
};
// Who prints the notices: called on the HTTP service's connection threads
// with the notice and its parsed "content" array. Returns empty when the
// notice is taken, otherwise why it is refused (the sender gets 413).
// Empty function: notices are answered and dropped.
using LanPrintNotices =
    std::function<std::string(const LanPrintNotice &notice, const nlohmann::ordered_json &contentArray)>;

struct LanServiceTimings {
    // Between two venue-check requests after a page load.
    std::chrono::milliseconds broadInterval{5000};
    // Between the end of one ping and the next.
    std::chrono::milliseconds pingInterval{60000};
};

// The notice path's reply: {"err":0}.
std::string quvexHttpNoticeReply();
// The conflict message shown before a terminal of a second venue exits.
std::string venueConflictMessage(const std::string &otherVenueName, const std::string &ownVenueName,
                                 const std::string &mac);
// Whether a Host header names this PC: empty (programs that send none),
// "localhost", or one of `ownAddresses`, each with or without a port
// (IPv6 in brackets). Case-insensitive for names.
bool hostNamesThisPc(const std::string &host, const std::vector<std::string> &ownAddresses);
// The path a relay appends to the API base, from the request's path as the
// server decoded it: its "." and ".." segments resolved. Nothing when a
// ".." would climb above the base, or when the path does not start with
// "/" or holds what a server behind could read as a way out: a backslash, a
// '%' left after decoding (double encoding), '?', '#', ';', a control
// character or a byte that no UTF-8 text holds.
std::optional<std::string> relayPathInsideBase(std::string_view path);

// Refusals of the services so far, by limit.
struct LanLimitCounts {
    LanHttpRefusals http;             // zeros while the HTTP service does not run
    std::uint64_t relayOutsideBase = 0; // 403
    std::uint64_t printJobs = 0;        // 413
    std::uint64_t identityRequests = 0; // left unanswered
};

class TLanServices : public QObject {
    Q_OBJECT
public:
    // `host` shows the conflict message and exits; `printNotices` receives
    // the print notices. Everything referenced must outlive this object.
    TLanServices(TSysset &sysset, HttpApi &api, const DeploymentSettings &deployment, LanPrintNotices printNotices,
                 LoginHost &host, LanServiceCalls calls, QObject *parent = nullptr);
    ~TLanServices() override;
    TLanServices(const TLanServices &) = delete;
    TLanServices &operator=(const TLanServices &) = delete;

    // Tests shorten the intervals; takes effect at the next start.
    void setTimings(LanServiceTimings timings);

    // Tests tighten the HTTP limits; takes effect at the next
    // startHttpServer.
    void setHttpLimits(LanHttpLimits limits) { m_httpLimits = limits; }

    // Requests of this "type" get no answer (the agent leaves "2" alone);
    // empty: every request is answered. Main thread, before the first
    // request arrives.
    void setUnansweredRequestType(std::string type) { m_unansweredRequestType = std::move(type); }

    // The login's hooks, bound to this object.
    LanServiceHooks hooks();

    // A page load: clear checkFinish, broadTimes to 0, one venue check now
    // and one every broadInterval until six have gone.
    void startIdentityRequests();
    // One registration request (the registration window's timer calls it).
    void sendRegistrationRequest();
    // A typed login: ping now, then every pingInterval.
    void startPing();
    // One ping now (TimerPing, and the push channel's online event). Returns
    // at once; the exchange runs on the ping thread, the timer starts again
    // when it ends, also after a failure. A ping already in flight makes
    // this call do nothing.
    void ping();

    // Bind the HTTP service to lanHttpPort on every local address (0: any
    // free port) and serve on its own threads. False, with a log line, when
    // the port cannot be bound; the terminal then runs without the service.
    bool startHttpServer();
    // The port the HTTP service listens on; 0 when it does not run.
    int httpPort() const { return m_httpPort; }

    // End the timers, the HTTP service, the UDP listener and the ping
    // thread. Idempotent.
    void stop();

    // Venue-check steps since the last page load.
    int broadTimes() const { return m_broadTimes; }
    // The UDP sockets are bound and the listener runs.
    bool listening() const { return m_listening; }
    LanLimitCounts limitCounts() const;

private:
    void TimerBroadTimer();
    void TimerPingTimer();
    void broadcastRequest(int type);
    bool openListener();
    void closeListener();
    void udpMainUDPRead();
    void onDatagram(const std::string &bytes, const std::string &senderIp);
    void handleRequest(const nlohmann::ordered_json &type, const std::string &senderIp);
    void handleAnswer(const std::string &type, const std::string &time, const std::string &csid,
                      const std::string &csname);
    bool sendTo(const std::string &text, const std::string &ip);
    void pingLoop();
    void pingDone(const std::string &reply);
    void IdHTTPServer1CommandGet(const httplib::Request &request, const std::string &body,
                                 httplib::Response &response);
    bool requestAllowed(const httplib::Request &request) const;
    std::string relay(const std::string &path, const std::string &body);
    // False when the notice's content is over the print job limits; nothing
    // is queued then and `refusal` says which.
    bool printNotice(const std::string &body, std::string &refusal);
    // sysset.URL read on the main thread; empty when the services stop
    // before the main thread answers.
    std::string apiUrlFromMainThread();

    TSysset &m_sysset;
    HttpApi &m_api;
    const DeploymentSettings &m_deployment;
    LanPrintNotices m_printNotices;
    LoginHost &m_host;
    LanServiceCalls m_calls;
    LanServiceTimings m_timings;
    // deviceIp as it was at construction: the listener's threads compare
    // senders with it without touching the settings.
    const std::string m_deviceIp;

    QTimer *TimerBroad = nullptr;
    QTimer *TimerPing = nullptr;
    int m_broadTimes = 0;
    std::string m_unansweredRequestType;

    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;

    // UDP: the socket on deviceIp sends and takes the answers; the one on
    // the wildcard address takes the broadcasts. Without a usable deviceIp
    // the wildcard socket does both.
    int m_unicastFd = -1;
    int m_broadcastFd = -1;
    int m_wakeFd = -1;
    bool m_listening = false;
    std::thread m_listener;
    // The listener thread's alone.
    SenderRateLimit m_identityAnswers{kIdentityMaxSenders, kIdentityAnswerInterval};
    LimitEpisode m_identityEpisode;

    // Ping: one exchange at a time, handed over under m_pingLock.
    std::mutex m_pingLock;
    std::condition_variable m_pingCond;
    bool m_pingBusy = false;
    bool m_pingQueued = false;
    std::string m_pingUrl;
    std::string m_pingBody;
    std::thread m_pingThread;

    // HTTP service.
    LanHttpLimits m_httpLimits;
    std::unique_ptr<LanHttpServer> m_server;
    std::thread m_serverThread;
    int m_httpPort = 0;
    // Connection threads waiting for the main thread wait here; stop()
    // wakes them.
    std::mutex m_mainCallLock;
    std::condition_variable m_mainCallCond;
    LimitEpisode m_relayEpisode;
    LimitEpisode m_printJobEpisode;
};

} // namespace ktv
