#include "shell/lan/TLanServices.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "printing/PrintLine.h"
#include "shell/lan/LanHttpServer.h"

#include <httplib.h>

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// Requests per page load: the step that would send the seventh stops the
// timer instead.
constexpr int kBroadSteps = 7;
const char *const kNoticePath = "/quvexHttpNotice";
const char *const kPrintPath = "/quvexHttpNotice/print";
const char *const kHtmlUtf8 = "text/html; charset=utf-8";
// A datagram of the exchange is a few dozen bytes; anything up to the UDP
// maximum is read whole so a long one is judged as one text.
constexpr std::size_t kDatagramMax = 65536;

std::string lowerAscii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

int udpSocket(const std::string &ip, int port, bool broadcast)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Every terminal on this PC (tests, demos with loopback addresses)
    // shares the port: the wildcard socket of each one must see the
    // broadcasts, and the address-bound ones must coexist with them.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (broadcast)
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    if (ip.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The host part of a Host header: without the port, IPv6 without brackets.
std::string hostWithoutPort(const std::string &host)
{
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    // More than one colon: a bare IPv6 address, which has no port.
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
        return host.substr(0, colon);
    return host;
}

std::vector<std::string> localAddresses(const std::string &deviceIp)
{
    std::vector<std::string> out;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        QHostAddress plain = address;
        plain.setScopeId(QString());
        out.push_back(plain.toString().toStdString());
    }
    if (!deviceIp.empty())
        out.push_back(deviceIp);
    return out;
}

} // namespace

std::string quvexHttpNoticeReply()
{
    json reply = json::object();
    reply["err"] = 0;
    return dumpJson(reply);
}

std::string venueConflictMessage(const std::string &otherVenueName, const std::string &ownVenueName,
                                 const std::string &mac)
{
    return "局域网内不允许有多个场所的设备同时使用：<" + otherVenueName + ">的设备已经开启了，<" + ownVenueName +
           ">的设备不可使用!本机Mac:<" + mac + ">";
}

bool hostNamesThisPc(const std::string &host, const std::vector<std::string> &ownAddresses)
{
    if (host.empty())
        return true;
    const std::string name = lowerAscii(hostWithoutPort(host));
    if (name == "localhost")
        return true;
    // Addresses are compared in their canonical form, so "::0001" or an
    // upper-case IPv6 text is still this PC.
    const QHostAddress asked(QString::fromStdString(name));
    if (asked.isNull())
        return false;
    for (const std::string &own : ownAddresses) {
        const QHostAddress mine(QString::fromStdString(own));
        if (!mine.isNull() && mine.isEqual(asked, QHostAddress::StrictConversion))
            return true;
    }
    return false;
}

std::optional<std::string> relayPathInsideBase(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        // A backslash is a separator to some servers, '%' what is left of a
        // second encoding, '?' and '#' would end the path early (so a
        // ".." before them would count after all), ';' starts parameters
        // some servers strip from a segment ("..;" is ".." to them).
        if (b < 0x20 || b == 0x7F || c == '\\' || c == '%' || c == '?' || c == '#' || c == ';')
            return std::nullopt;
        // Bytes that never occur in UTF-8; overlong forms of '.' and '/'
        // start with them.
        if (b == 0xC0 || b == 0xC1 || b >= 0xF5)
            return std::nullopt;
    }
    // Dot segments resolved as a URL's path is, refusing a ".." at the top:
    // appended to the base, it would climb out of it.
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        if (segment == "..") {
            if (segments.empty())
                return std::nullopt;
            segments.pop_back();
            // "a/.." keeps the slash after "a"'s parent.
            if (last)
                segments.emplace_back();
        } else if (segment == ".") {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string out;
    for (const std::string_view segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? std::string("/") : out;
}

TLanServices::TLanServices(TSysset &sysset, HttpApi &api, const DeploymentSettings &deployment,
                           LanPrintNotices printNotices, LoginHost &host, LanServiceCalls calls, QObject *parent)
    : QObject(parent),
      m_sysset(sysset),
      m_api(api),
      m_deployment(deployment),
      m_printNotices(std::move(printNotices)),
      m_host(host),
      m_calls(std::move(calls)),
      m_deviceIp(sysset.deviceIp),
      m_identityEpisode("LAN identity requests over one per sender every " +
                        std::to_string(kIdentityAnswerInterval.count()) + " ms (" +
                        std::to_string(kIdentityMaxSenders) + " senders)"),
      m_relayEpisode("LAN relay path outside the API base"),
      m_printJobEpisode("LAN print notice over the print job limits")
{
    TimerBroad = new QTimer(this);
    connect(TimerBroad, &QTimer::timeout, this, &TLanServices::TimerBroadTimer);
    TimerPing = new QTimer(this);
    TimerPing->setSingleShot(true);
    connect(TimerPing, &QTimer::timeout, this, &TLanServices::TimerPingTimer);
    m_pingThread = std::thread([this] { pingLoop(); });
}

TLanServices::~TLanServices()
{
    stop();
}

void TLanServices::setTimings(LanServiceTimings timings)
{
    m_timings = timings;
}

LanServiceHooks TLanServices::hooks()
{
    LanServiceHooks h;
    h.startIdentityRequests = [this] { startIdentityRequests(); };
    h.sendRegistrationRequest = [this] { sendRegistrationRequest(); };
    h.startPing = [this] { startPing(); };
    return h;
}

// ---------------------------------------------------------------- broadcasts

void TLanServices::startIdentityRequests()
{
    if (m_stopped)
        return;
    m_sysset.checkFinish = false;
    m_broadTimes = 0;
    TimerBroad->stop();
    TimerBroadTimer();
    TimerBroad->start(int(m_timings.broadInterval.count()));
}

void TLanServices::TimerBroadTimer()
{
    ++m_broadTimes;
    if (m_broadTimes < kBroadSteps)
        broadcastRequest(1);
    else
        TimerBroad->stop();
}

void TLanServices::sendRegistrationRequest()
{
    if (!m_stopped)
        broadcastRequest(0);
}

void TLanServices::broadcastRequest(int type)
{
    if (!m_listening && !openListener())
        return;
    json request = json::object();
    request["identity"] = m_deployment.lanIdentity;
    request["type"] = type;
    if (!sendTo(dumpJson(request), m_deployment.broadcastAddress))
        Log("LAN identity request not sent: " + std::string(std::strerror(errno)));
}

bool TLanServices::sendTo(const std::string &text, const std::string &ip)
{
    const int fd = m_unicastFd >= 0 ? m_unicastFd : m_broadcastFd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(m_deployment.lanUdpPort));
    if (fd < 0 || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
        return false;
    return ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           ssize_t(text.size());
}

// ---------------------------------------------------------------- listener

bool TLanServices::openListener()
{
    if (m_stopped)
        return false;
    const int port = m_deployment.lanUdpPort;
    // Sent from the terminal's own address, its broadcasts come back with
    // that address as the sender and are recognised as its own; answers to
    // it arrive on this socket alone even when several terminals share the
    // PC.
    if (!m_deviceIp.empty() && m_deviceIp != "0.0.0.0")
        m_unicastFd = udpSocket(m_deviceIp, port, true);
    m_broadcastFd = udpSocket({}, port, m_unicastFd < 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_broadcastFd < 0 || m_wakeFd < 0) {
        Log("LAN identity port " + std::to_string(port) + " cannot be opened: " + std::strerror(errno));
        closeListener();
        return false;
    }
    if (m_unicastFd < 0 && !m_deviceIp.empty())
        Log("LAN identity exchange: " + m_deviceIp + " is not an address of this PC; sending from any");
    m_listening = true;
    m_listener = std::thread([this] { udpMainUDPRead(); });
    return true;
}

void TLanServices::closeListener()
{
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    }
    if (m_listener.joinable())
        m_listener.join();
    for (int *fd : {&m_unicastFd, &m_broadcastFd, &m_wakeFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_listening = false;
}

void TLanServices::udpMainUDPRead()
{
    std::vector<char> buffer(kDatagramMax);
    pollfd fds[3] = {{m_wakeFd, POLLIN, 0}, {m_broadcastFd, POLLIN, 0}, {m_unicastFd, POLLIN, 0}};
    const nfds_t count = m_unicastFd >= 0 ? 3 : 2;
    while (!m_stopping) {
        try {
            const int ready = ::poll(fds, count, -1);
            if (ready < 0) {
                if (errno != EINTR) {
                    Log("LAN identity listener: poll failed: " + std::string(std::strerror(errno)));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            if (fds[0].revents != 0)
                break;
            for (nfds_t i = 1; i < count; ++i) {
                // A pending socket error is read (and so cleared) like a
                // datagram; left alone it would wake poll at once forever.
                if (fds[i].revents == 0)
                    continue;
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n < 0)
                    continue;
                char ip[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                onDatagram(std::string(buffer.data(), std::size_t(n)), ip);
            }
        } catch (const std::exception &e) {
            Log(std::string("LAN identity listener: ") + e.what());
        } catch (...) {
            Log("LAN identity listener: unknown exception");
        }
    }
}

void TLanServices::onDatagram(const std::string &bytes, const std::string &senderIp)
{
    // Own broadcasts come back to the wildcard socket.
    if (senderIp == m_deviceIp)
        return;
    const json message = parseJson(bytes);
    if (!message.is_object() || GetJsonValue(message, "identity") != m_deployment.lanIdentity)
        return;
    const std::string type = GetJsonValue(message, "type");
    const json *csid = findJsonMember(message, "csid");
    // What to do depends on the settings the login writes and may lead to
    // the login or the window: decided on the main thread.
    if (!csid) {
        // Refused here, on the listener thread: a flood must not reach the
        // main thread's queue either.
        if (!m_identityAnswers.allow(senderIp, std::chrono::steady_clock::now())) {
            m_identityEpisode.refuse(senderIp);
            return;
        }
        json requestType = message.contains("type") ? message["type"] : json();
        QMetaObject::invokeMethod(
            this, [this, requestType = std::move(requestType), senderIp] { handleRequest(requestType, senderIp); },
            Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, type, time = GetJsonValue(message, "time"), id = jsonText(*csid),
         name = GetJsonValue(message, "csname")] { handleAnswer(type, time, id, name); },
        Qt::QueuedConnection);
}

void TLanServices::handleRequest(const nlohmann::ordered_json &type, const std::string &senderIp)
{
    if (m_stopped || m_sysset.deviceLoginTime <= 0)
        return;
    if (!m_unansweredRequestType.empty() && jsonText(type) == m_unansweredRequestType)
        return;
    json answer = json::object();
    answer["identity"] = m_deployment.lanIdentity;
    answer["type"] = type;
    answer["time"] = std::to_string(m_sysset.deviceLoginTime);
    answer["csid"] = m_sysset.CurrentID;
    answer["csname"] = m_sysset.CurrentName;
    if (!sendTo(dumpJson(answer), senderIp))
        Log("LAN identity answer to " + senderIp + " not sent: " + std::strerror(errno));
}

void TLanServices::handleAnswer(const std::string &type, const std::string &time, const std::string &csid,
                                const std::string &csname)
{
    TSysset &sysset = m_sysset;
    if (m_stopped || (sysset.regFinish && sysset.checkFinish))
        return;
    if (type == "0") {
        if (sysset.regFinish)
            return;
        // Later answers (other terminals of the venue) find it set.
        sysset.regFinish = true;
        if (m_calls.createDevice)
            m_calls.createDevice(csid);
        return;
    }
    if (type != "1" || sysset.checkFinish || time.empty())
        return;
    std::int64_t otherLoginTime = 0;
    const auto parsed = std::from_chars(time.data(), time.data() + time.size(), otherLoginTime);
    if (parsed.ec != std::errc() || parsed.ptr != time.data() + time.size())
        return;
    // The terminal that logged in first keeps running; a terminal of the
    // same venue is no conflict.
    if (otherLoginTime >= sysset.deviceLoginTime || csid == sysset.CurrentID)
        return;
    sysset.checkFinish = true;
    m_host.msgbox().Msgbox(venueConflictMessage(csname, sysset.CurrentName, sysset.deviceMac), MB_OK);
    m_host.doExitApp();
}

// ---------------------------------------------------------------- ping

void TLanServices::startPing()
{
    ping();
}

void TLanServices::TimerPingTimer()
{
    ping();
}

void TLanServices::ping()
{
    if (m_stopped)
        return;
    TimerPing->stop();
    json body = json::object();
    body["Mac"] = m_sysset.deviceMac;
    {
        std::lock_guard lock(m_pingLock);
        if (m_pingBusy)
            return;
        m_pingBusy = true;
        m_pingQueued = true;
        m_pingUrl = m_sysset.URL + "/ping";
        m_pingBody = dumpJson(body);
    }
    m_pingCond.notify_all();
}

void TLanServices::pingLoop()
{
    // A ping in flight when the window closes ends at once.
    const ScopedHttpAbort abort(&m_stopping);
    for (;;) {
        std::string url, body;
        {
            std::unique_lock lock(m_pingLock);
            m_pingCond.wait(lock, [this] { return m_pingQueued || m_stopping; });
            if (m_stopping)
                return;
            m_pingQueued = false;
            url = m_pingUrl;
            body = m_pingBody;
        }
        std::string reply;
        try {
            reply = m_api.PostWebPage(url, {body});
        } catch (...) {
            // The client does not throw; a ping that did is one that failed.
        }
        QMetaObject::invokeMethod(this, [this, reply] { pingDone(reply); }, Qt::QueuedConnection);
    }
}

void TLanServices::pingDone(const std::string &reply)
{
    {
        std::lock_guard lock(m_pingLock);
        m_pingBusy = false;
    }
    if (m_stopped)
        return;
    // The cloud rejects an expired token with this text; any other failure
    // is tried again at the next ping.
    if (reply.find("401 Unauthorized") != std::string::npos && m_calls.setWebToken)
        m_calls.setWebToken();
    if (!m_stopped)
        TimerPing->start(int(m_timings.pingInterval.count()));
}

// ---------------------------------------------------------------- HTTP service

bool TLanServices::startHttpServer()
{
    if (m_stopped || m_server)
        return m_server != nullptr;
    auto server = std::make_unique<LanHttpServer>(m_httpLimits);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // process on the same port take a share of the connections (and of the
    // terminal's credentials): this port belongs to one terminal.
    server->set_socket_options([](auto sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server->set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        if (requestAllowed(request))
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("", kHtmlUtf8);
        return httplib::Server::HandlerResponse::Handled;
    });
    server->serve(".*", [this](const httplib::Request &request, const std::string &body, httplib::Response &response) {
        IdHTTPServer1CommandGet(request, body, response);
    });

    const int port = server->bindAndListen("0.0.0.0", m_deployment.lanHttpPort);
    if (port == 0) {
        Log("LAN HTTP service: port " + std::to_string(m_deployment.lanHttpPort) + " cannot be bound");
        return false;
    }
    m_httpPort = port;
    m_server = std::move(server);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_serverThread = std::thread([server = m_server.get(), ended] {
        try {
            server->listen_after_bind();
        } catch (...) {
            Log("LAN HTTP service ended by an exception");
        }
        *ended = true;
    });
    // The library's stop() does nothing until its accept loop has begun; a
    // stop that came earlier would leave that loop running for good.
    while (!m_server->is_running() && !*ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

bool TLanServices::requestAllowed(const httplib::Request &request) const
{
    // A browser names the page's origin on cross-site requests; a page on
    // the LAN must not print or spend the terminal's token. Programs send no
    // Origin.
    if (request.has_header("Origin"))
        return false;
    // A request a page makes without one (an image or script address, a
    // navigation) still carries the fetch metadata every current browser
    // adds; no program sends it.
    if (request.has_header("Sec-Fetch-Site") || request.has_header("Sec-Fetch-Mode"))
        return false;
    // A page that rebinds its own host name to this PC still sends that
    // name as the Host.
    return hostNamesThisPc(request.get_header_value("Host"), localAddresses(m_deviceIp));
}

void TLanServices::IdHTTPServer1CommandGet(const httplib::Request &request, const std::string &body,
                                           httplib::Response &response)
{
    std::string answer = quvexHttpNoticeReply();
    int status = 200;
    try {
        const std::string &path = request.path;
        if (path.find(kNoticePath) == std::string::npos) {
            if (const auto inside = relayPathInsideBase(path)) {
                answer = relay(*inside, body);
            } else {
                // The token goes nowhere but the API it was issued for.
                m_relayEpisode.refuse(request.remote_addr);
                status = 403;
                answer = HttpApi::errorReply("relay path outside the API base");
            }
        } else if (path == kPrintPath) {
            std::string refusal;
            if (!printNotice(body, refusal)) {
                m_printJobEpisode.refuse(request.remote_addr);
                status = 413;
                answer = HttpApi::errorReply(refusal);
            }
        }
    } catch (const std::exception &e) {
        Log(std::string("LAN HTTP service: ") + e.what());
    } catch (...) {
        Log("LAN HTTP service: unknown exception");
    }
    response.status = status;
    response.set_content(answer, kHtmlUtf8);
}

std::string TLanServices::relay(const std::string &path, const std::string &body)
{
    const std::string url = apiUrlFromMainThread();
    if (url.empty())
        return HttpApi::errorReply("the terminal is closing");
    // Closing the window aborts a relay in flight instead of waiting out
    // the cloud's time-out.
    const ScopedHttpAbort abort(&m_stopping);
    return m_api.PostWebPage(url + path, {body.empty() ? std::string("{}") : body});
}

bool TLanServices::printNotice(const std::string &body, std::string &refusal)
{
    const json request = parseJson(body);
    if (!request.is_object())
        return true;
    const json *content = findJsonMember(request, "content");
    if (!content || !content->is_array())
        return true;
    if (!m_printNotices)
        return true;
    // A notice of fifty kilobytes can ask for half a gigabyte of QR raster;
    // whoever prints it measures it first and refuses it at the door.
    refusal = m_printNotices(
        LanPrintNotice{GetJsonValue(request, "PFS_ID"), body.find("printFlag_cunJiu") != std::string::npos,
                       dumpJson(*content)},
        *content);
    return refusal.empty();
}

LanLimitCounts TLanServices::limitCounts() const
{
    LanLimitCounts counts;
    if (m_server)
        counts.http = m_server->refusals();
    counts.relayOutsideBase = m_relayEpisode.refusals();
    counts.printJobs = m_printJobEpisode.refusals();
    counts.identityRequests = m_identityEpisode.refusals();
    return counts;
}

std::string TLanServices::apiUrlFromMainThread()
{
    if (QThread::currentThread() == thread())
        return m_sysset.URL;
    // The login rewrites the address on the main thread; reading it there
    // is the only read that cannot meet a half-written text.
    struct Result {
        bool done = false;
        std::string url;
    };
    auto result = std::make_shared<Result>();
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            std::string url = m_sysset.URL;
            {
                std::lock_guard lock(m_mainCallLock);
                result->url = std::move(url);
                result->done = true;
            }
            m_mainCallCond.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_mainCallLock);
    m_mainCallCond.wait(lock, [&] { return result->done || m_stopping; });
    return result->done ? result->url : std::string();
}

// ---------------------------------------------------------------- stop

void TLanServices::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    TimerBroad->stop();
    TimerPing->stop();
    {
        // Under the locks the waiters test the flag with, so none misses it.
        std::scoped_lock lock(m_mainCallLock, m_pingLock);
        m_stopping = true;
    }
    m_mainCallCond.notify_all();
    m_pingCond.notify_all();
    if (m_server) {
        m_server->stop();
        if (m_serverThread.joinable())
            m_serverThread.join();
        m_server.reset();
        m_httpPort = 0;
    }
    closeListener();
    if (m_pingThread.joinable())
        m_pingThread.join();
}

} // namespace ktv
