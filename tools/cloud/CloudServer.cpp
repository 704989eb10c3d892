/*
 * Serves the cloud API that terminals call under "/<env>/", plus an "/admin/" API through which
 * tests create bills, script replies, place room open/close records, push messages and read back
 * what arrived. handleCloud stores every API request in the store first, then lets a queued
 * scripted reply replace, delay or alter the answer that dispatch would give. createJob stores
 * bills as jobs and can announce them through the publisher; terminals then fetch, list and
 * confirm them through the paths in the bill-type table. Handlers run on a pool of threads, so the
 * print-set limits and the song-system overrides each sit behind their own mutex, and the clock
 * offset is read with atomic loads. Call bind before run; stop closes the waiting page polls
 * before it stops the server.
 */
#include "CloudServer.h"

#include "BillTypes.h"
#include "foundation/JsonValue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <thread>

namespace ktv::cloud {

namespace {

// Gives wall-clock seconds since the epoch, without the admin clock offset. Only checkServer and
// adminClock add that offset; records, tokens, job times and list windows all use this raw value.
std::int64_t nowSeconds()
{
    return std::int64_t(std::time(nullptr));
}

// Replies must survive any bytes a client sent us, so invalid UTF-8 is
// replaced rather than allowed to throw from the JSON writer.
std::string dumpJson(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Replies carry status 200 unless a status is given. Success and failure are told apart by the
// "err" member in the body, not by the HTTP status.
CloudServer::Reply json(const Json &j, int status = 200)
{
    return {status, dumpJson(j), "application/json; charset=utf-8"};
}

// Most replies start from this pair, with "err" as a string: "0" for success, "1" for failure, "2"
// for an unregistered device at login. confirmBill is the one handler that builds its own
// envelope, with a numeric err.
Json envelope(const std::string &err, const std::string &msg)
{
    return Json{{"err", err}, {"msg", msg}};
}

CloudServer::Reply failure(const std::string &msg)
{
    return json(envelope("1", msg));
}

// Text of a member as the terminal reads it: strings as they are, numbers
// in decimal, anything else empty.
std::string text(const Json &j, const char *key)
{
    // A non-object, such as an array, null or a failed parse, reads as having no members, so every
    // key gives empty text instead of find throwing.
    if (!j.is_object())
        return {};
    auto it = j.find(key);
    if (it == j.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    // Whole numbers go through int64, so 5 reads as "5". Floating values fall through to dump, so
    // 1.5 reads as "1.5".
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number())
        return it->dump();
    return {};
}

// Returns n lowercase hex digits at 4 bits each, so login's 32 digits carry 128 bits. Each thread
// has its own generator, seeded once, so concurrent handlers never share one.
std::string randomHex(size_t n)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[rng() % 16];
    return s;
}

// Leaves only letters, digits and "-_.~" as they are. Every other byte becomes %XX in upper-case
// hex, and multibyte UTF-8 is encoded byte by byte. For example, a space becomes "%20" and "a:b"
// becomes "a%3Ab".
std::string percentEncode(const std::string &s)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one: byte 0x3A gives "3" then "A".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The venue's business day, in the UTC+8 clock the terminals keep.
std::string todayUtc8()
{
    // Shifting the epoch by eight hours and formatting with gmtime_r gives the UTC+8 calendar date
    // without touching the process time zone. At 17:00 UTC the date is already the next day.
    std::time_t t = std::time(nullptr) + 8 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Labels each record for "/admin/received?kind=...". The fixed paths are checked first, then the
// table's confirm, list and fetch paths in the same order dispatch uses; any other path is "call".
std::string recordKind(const std::string &path)
{
    if (path == "/oauth/device")
        return "login";
    if (path == "/comm/log")
        return "log";
    if (path == "/ping")
        return "ping";
    if (path == "/print/mqtt/confirm")
        return "pushReceipt";
    if (path == "/front/openLog/write")
        return "openLog";
    if (billTypeByConfirmPath(path))
        return "confirm";
    if (billTypeByListPath(path))
        return "list";
    if (!billTypesByFetchPath(path).empty())
        return "fetch";
    return "call";
}

// Builds links from the Host header the client sent, so a terminal that reached the server through
// a LAN address gets links back to that address. Without a Host header it falls back to loopback.
std::string baseAddress(const httplib::Request &req)
{
    std::string host = req.get_header_value("Host");
    return "http://" + (host.empty() ? std::string("127.0.0.1") : host);
}

// The unprinted lists' window: whole minutes, at most a year (the terminal
// sends "40"); empty or "0" means no window. Anything else is refused, so a
// value cannot overflow the arithmetic that turns it into a time.
constexpr std::int64_t kMaxDiffMinutes = 366 * 24 * 60;

// Gives 0 for empty text. Gives nullopt for any non-digit (a sign, a space, "1.5") or for more
// than nine digits, so stoll can neither throw nor overflow. "40" gives 40; "600000" is refused
// because it exceeds 527040 minutes.
std::optional<std::int64_t> diffMinutes(const std::string &diff)
{
    if (diff.empty())
        return 0;
    if (diff.size() > 9 || diff.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::int64_t minutes = std::stoll(diff);
    if (minutes > kMaxDiffMinutes)
        return std::nullopt;
    return minutes;
}

bool ipv4Literal(const std::string &s)
{
    in_addr a{};
    return s.size() <= 15 && ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A room's box address or id as the terminal sends it back; anything longer
// than an address and its decoration is not one of ours.
constexpr size_t kMaxRoomText = 64;

bool validRoomText(const std::string &s)
{
    return !s.empty() && s.size() <= kMaxRoomText;
}

// These are the only types updateDevice lets a terminal pick; "0" and "12", which createDevice
// assigns, are not among them.
bool validDeviceType(const std::string &t)
{
    return t == "1" || t == "2" || t == "4" || t == "9" || t == "21";
}

} // namespace

// Routes are installed in the constructor, so they are in place before bind or run is called.
CloudServer::CloudServer(CloudStore &store, const VenueFixture &fixture, PushPublisher &publisher,
                         CloudOptions options)
    : m_store(store), m_fixture(fixture), m_publisher(publisher), m_options(std::move(options))
{
    installRoutes();
}

// Stopping here closes any waiting page polls and the listener before the members are destroyed.
CloudServer::~CloudServer()
{
    stop();
}

tl::expected<int, std::string> CloudServer::bind(int port)
{
    // Seeds the store with the fixture's devices before listening, so a fixture MAC can log in
    // from the first request. Entries with no MAC are skipped, and a failure to store one aborts
    // the bind.
    for (const auto &d : m_fixture.devices()) {
        Device dev{text(d, "Mac"), text(d, "Type"), text(d, "IsMaster"), text(d, "IsDebug"),
                   d.contains("Print") ? d["Print"] : Json()};
        if (dev.mac.empty())
            continue;
        if (!m_store.upsertDevice(dev, false))
            return tl::unexpected("cannot store device " + dev.mac);
    }
    int bound = 0;
    // Port 0 lets httplib choose a free port, and the chosen port is returned for the caller to
    // use.
    if (port == 0) {
        bound = m_server.bind_to_any_port(m_options.bindAddress);
    } else if (m_server.bind_to_port(m_options.bindAddress, port)) {
        bound = port;
    }
    // bind_to_any_port reports failure with a negative number and bind_to_port with false; in both
    // cases bound stays at or below 0.
    if (bound <= 0)
        return tl::unexpected("cannot listen on " + m_options.bindAddress + ":" + std::to_string(port));
    return bound;
}

// Blocks, serving on the socket that bind opened, so it needs a successful bind first. It returns
// once stop is called or listening fails.
bool CloudServer::run()
{
    return m_server.listen_after_bind();
}

void CloudServer::stop()
{
    // Waiting page polls hold server threads; they must end first.
    m_pages.close();
    m_server.stop();
}

void CloudServer::installRoutes()
{
    // The environment name is the API's path prefix: with env "test", a terminal calls
    // "/test/ping".
    const std::string base = "/" + m_options.env;
    // A body larger than this is answered 413 before it is read.
    m_server.set_payload_max_length(kMaxBodyBytes);
    // A browser keeps several idle connections per page and every demo page
    // holds one more in its command poll; the default pool of eight threads
    // would leave a few terminals' pages waiting for each other.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // A handler that throws, for example on a JSON type error, is logged and answered with 500 and
    // an envelope. The client still gets JSON and the pool thread carries on.
    m_server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "ktv-cloud: handler failed: %s\n", what.c_str());
        res.status = 500;
        res.set_content(dumpJson(envelope("1", "服务器内部错误:" + what)), "application/json; charset=utf-8");
    });

    // The ".*" routes catch every path under the prefix for both GET and POST. The prefix is cut
    // off so that dispatch compares bare paths: "/test/ping" arrives as "/ping".
    auto cloud = [this, base](const httplib::Request &req, httplib::Response &res) {
        handleCloud(req, res, req.path.substr(base.size()));
    };
    m_server.Get(base + "/.*", cloud);
    m_server.Post(base + "/.*", cloud);

    // Registers one POST "/admin/<name>" route per member function. An empty body becomes an empty
    // object, and a body that fails to parse is refused before the member runs. The member
    // therefore always gets parsed JSON, though not always an object.
    auto admin = [this](const std::string &name, auto fn) {
        m_server.Post("/admin/" + name, [this, fn](const httplib::Request &req, httplib::Response &res) {
            Json body = req.body.empty() ? Json::object() : ktv::parseJson(req.body);
            Reply r = body.is_discarded() ? failure("body is not JSON") : (this->*fn)(body);
            res.status = r.status;
            res.set_content(r.body, r.contentType);
        });
    };
    admin("order", &CloudServer::adminOrder);
    admin("publish", &CloudServer::adminPublish);
    admin("script", &CloudServer::adminScript);
    admin("register", &CloudServer::adminRegister);
    admin("device", &CloudServer::adminDevice);
    admin("clock", &CloudServer::adminClock);
    admin("pagelog", &CloudServer::adminPageLog);
    admin("pagecmd", &CloudServer::adminPageCommand);
    admin("printers", &CloudServer::adminPrinters);
    admin("room/open", &CloudServer::adminRoomOpen);
    admin("room/close", &CloudServer::adminRoomClose);
    admin("room/transfer", &CloudServer::adminRoomTransfer);
    admin("songsystem", &CloudServer::adminSongSystem);

    // A demo page collects the commands meant for it. Without "after" it
    // learns where the queue stands and starts from there.
    m_server.Get("/admin/pagecmd", [this](const httplib::Request &req, httplib::Response &res) {
        Json out = envelope("0", "");
        const std::string mac = req.get_param_value("mac");
        const std::string after = req.get_param_value("after");
        // A missing or non-numeric "after", or one longer than 15 digits, returns no commands but
        // still reports "last", which is how a page finds its starting point. The 15-digit cap
        // keeps stoll in range.
        if (after.empty() || after.find_first_not_of("0123456789") != std::string::npos || after.size() > 15) {
            out["data"] = Json::array();
        } else {
            long long waitMs = 0;
            const std::string wait = req.get_param_value("wait");
            // "wait" is capped at six digits, so a poll can hold its thread for at most 999999 ms.
            // Any other value means no wait at all.
            if (!wait.empty() && wait.size() < 7 && wait.find_first_not_of("0123456789") == std::string::npos)
                waitMs = std::stoll(wait);
            out["data"] = m_pages.poll(mac, std::stoll(after), std::chrono::milliseconds(waitMs));
        }
        // "last" is sent on every poll, whether or not any commands came back.
        out["last"] = m_pages.lastId();
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });

    m_server.Post("/admin/script/clear", [this](const httplib::Request &, httplib::Response &res) {
        m_script.clear();
        res.set_content(dumpJson(envelope("0", "")), "application/json; charset=utf-8");
    });
    m_server.Post("/admin/tokens/revoke", [this](const httplib::Request &, httplib::Response &res) {
        Reply r = m_store.revokeAllTokens() ? json(envelope("0", "")) : failure("cannot revoke");
        res.set_content(r.body, r.contentType);
    });
    m_server.Get("/admin/script", [this](const httplib::Request &, httplib::Response &res) {
        Json out = envelope("0", "");
        out["data"] = m_script.pending();
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });
    m_server.Get("/admin/received", [this](const httplib::Request &req, httplib::Response &res) {
        std::int64_t after = 0;
        // atoll gives 0 for text it cannot read, the same as sending no "after" at all.
        if (req.has_param("after"))
            after = std::atoll(req.get_param_value("after").c_str());
        Json out = envelope("0", "");
        out["data"] = m_store.received(req.get_param_value("kind"), req.get_param_value("path"), after);
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });
    // Lists each stored job with its confirmation count and push receipts, so a test can check how
    // often a bill was confirmed.
    m_server.Get("/admin/jobs", [this](const httplib::Request &, httplib::Response &res) {
        Json arr = Json::array();
        for (const auto &j : m_store.jobs())
            arr.push_back({{"id", j.id}, {"billType", j.billType}, {"jobId", j.jobId},
                           {"confirmed", j.confirmed}, {"confirmCount", j.confirmCount},
                           {"pushReceipts", j.pushReceipts}, {"created", j.created}});
        Json out = envelope("0", "");
        out["data"] = arr;
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });
    m_server.Get("/admin/devices", [this](const httplib::Request &, httplib::Response &res) {
        Json arr = Json::array();
        for (const auto &d : m_store.devices())
            arr.push_back({{"Mac", d.mac}, {"Type", d.type}, {"IsMaster", d.isMaster},
                           {"IsDebug", d.isDebug}, {"Print", d.print}});
        Json out = envelope("0", "");
        out["data"] = arr;
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });
    // pending(0) applies no time window: it gives every pending open/close record, just as an
    // openFlag list call without "Diff" does.
    m_server.Get("/admin/state", [this](const httplib::Request &, httplib::Response &res) {
        Json out = envelope("0", "");
        out["data"] = {{"env", m_options.env}, {"venueId", m_fixture.venueId()},
                       {"venueName", m_fixture.venueName()}, {"mqttHost", m_options.mqttHost},
                       {"mqttPort", m_options.mqttPort}, {"bills", m_fixture.billNames()},
                       {"printers", m_fixture.printers()}, {"rooms", m_fixture.rooms()},
                       {"openFlags", m_openFlags.pending(0)}};
        res.set_content(dumpJson(out), "application/json; charset=utf-8");
    });

    // The makeup device is the device page of its own type. The terminal
    // appends "?Mac=...&IP=..." to the address the redirect gave it; they
    // travel on to the page, which is how a venue's page learns the device.
    m_server.Get("/makeup", [](const httplib::Request &req, httplib::Response &res) {
        // Only the part after the first "?" is carried over, so "/makeup?Mac=A&IP=B" redirects to
        // "/?type=MRXY&Mac=A&IP=B". A bare "/makeup" or "/makeup?" goes to "/?type=MRXY".
        std::string page = "/?type=MRXY";
        if (auto q = req.target.find('?'); q != std::string::npos && q + 1 < req.target.size())
            page += "&" + req.target.substr(q + 1);
        res.set_redirect(page);
    });

    // The pages and files a browser or a terminal asks for are recorded too
    // (kind "page", the path with its query), so a test sees which device
    // page a terminal loaded and whether it fetched the updater. Any other
    // request outside the API and the admin paths is recorded as kind
    // "outside": a call that climbed out of the API base (a terminal's relay
    // must never send one) shows there.
    m_server.set_pre_routing_handler([this, base](const httplib::Request &req, httplib::Response &) {
        // rfind at position 0 is a starts-with test. The trailing slash keeps a path like
        // "/testing" from counting as part of env "test".
        const bool cloudOrAdmin = req.path.rfind(base + "/", 0) == 0 || req.path.rfind("/admin/", 0) == 0;
        if (req.method != "GET" && !cloudOrAdmin) {
            Json headers = Json::object();
            if (req.has_header("Authorization"))
                headers["Authorization"] = req.get_header_value("Authorization");
            m_store.record(nowSeconds(), "outside", req.path, req.body, headers);
        }
        if (req.method == "GET" && !cloudOrAdmin) {
            std::string target = req.path;
            const auto q = req.target.find('?');
            if (q != std::string::npos)
                target += req.target.substr(q);
            Json headers = Json::object();
            if (req.has_header("User-Agent"))
                headers["User-Agent"] = req.get_header_value("User-Agent");
            m_store.record(nowSeconds(), "page", target, "", headers);
        }
        // Returning Unhandled lets routing go on, so recording never changes the answer a request
        // gets.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Each mount is made only when its directory option is set.
    if (!m_options.staticDir.empty())
        m_server.set_mount_point("/static", m_options.staticDir);
    if (!m_options.wwwDir.empty())
        m_server.set_mount_point("/", m_options.wwwDir);
}

void CloudServer::handleCloud(const httplib::Request &req, httplib::Response &res, const std::string &path)
{
    // Only these request headers are stored with the record, so a test can check the token, client
    // version and MAC a terminal sent.
    Json headers = Json::object();
    for (const char *h : {"Authorization", "client-ver", "deviceMac", "login-user-id", "Content-Type"})
        if (req.has_header(h))
            headers[h] = req.get_header_value(h);
    // The record is made before any script or dispatch runs, so calls that are dropped, fail or
    // get 404 still show up in "/admin/received".
    m_store.record(nowSeconds(), recordKind(path), path, req.body, headers);

    // Takes at most one scripted reply for this path on each call.
    auto scripted = m_script.take(path);
    // The delay blocks only this call's pool thread, before anything is sent, so it can push a
    // client past its timeout while other calls are still answered.
    if (scripted && scripted->delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delayMs));

    Reply reply;
    using K = ScriptedReply::Kind;
    K kind = scripted ? scripted->kind : K::Pass;
    switch (kind) {
    case K::Drop:
        // Headers go out promising a body that never comes, then the
        // connection closes: the client sees a broken transfer.
        res.set_content_provider(1024, "application/json",
                                 [](size_t, size_t, httplib::DataSink &) { return false; });
        // Returning here skips the status and content set below, which would otherwise replace the
        // content provider.
        return;
    // This is the same plain-text 401 that ping gives for an unknown token, so the terminal reacts
    // as it would to an expired login.
    case K::Http401:
        reply = {401, "401 Unauthorized", "text/plain; charset=utf-8"};
        break;
    // The scripted status and body go out labelled as HTML, so the client gets non-JSON text with
    // whatever status the script chose.
    case K::Raw:
        reply = {scripted->status, scripted->body, "text/html; charset=utf-8"};
        break;
    case K::Error:
        reply = failure(scripted->msg);
        break;
    // Runs the normal handler and replaces only its "msg". When the body is not a JSON object, as
    // with ping's 401 text, the whole reply becomes a success envelope carrying the scripted
    // message.
    case K::Msg: {
        reply = dispatch(path, req);
        Json j = Json::parse(reply.body, nullptr, false);
        if (j.is_object()) {
            j["msg"] = scripted->msg;
            reply.body = dumpJson(j);
        } else {
            reply = json(envelope("0", scripted->msg));
        }
        break;
    }
    case K::Pass:
        reply = dispatch(path, req);
        break;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
}

CloudServer::Reply CloudServer::dispatch(const std::string &path, const httplib::Request &req)
{
    // The server-time check is answered for any method; every other path below needs POST.
    if (path == "/check/server")
        return checkServer();
    if (req.method != "POST")
        return {404, dumpJson(envelope("1", "接口不存在")), "application/json; charset=utf-8"};

    // An empty body counts as an empty object, so handlers read its missing members as empty text.
    Json body = req.body.empty() ? Json::object() : ktv::parseJson(req.body);
    // ping is routed before the body check because it reads only the Authorization header; a
    // malformed body does not stop it.
    if (path == "/ping")
        return ping(req);
    if (body.is_discarded() || !body.is_object())
        return failure("请求参数格式错误");

    if (path == "/oauth/device")
        return login(body);
    if (path == "/redirect")
        return redirect(body, req);
    if (path == "/oauth/miniQR")
        return miniQr(body, req);
    if (path == "/create/device")
        return createDevice(body);
    if (path == "/system/device/update")
        return updateDevice(body);
    if (path == "/comm/sysDate")
        return sysDate();
    if (path == "/system/syspara/list")
        return sysParams(body);
    if (path == "/comm/log" || path == "/front/openLog/write")
        return json(envelope("0", "")); // the record made on arrival is the whole job
    if (path == "/print/mqtt/confirm")
        return pushReceipt(body);
    if (path == "/reward/qr/decode")
        return qrDecode(body);
    if (path == "/ticket/meal/confirm")
        return mealConfirm(body);
    // A table path takes the first of the three roles it matches, in the same confirm, list, fetch
    // order that recordKind uses.
    if (billTypeByConfirmPath(path))
        return confirmBill(path, body);
    if (billTypeByListPath(path))
        return unprintedList(path, body);
    if (!billTypesByFetchPath(path).empty())
        return fetchBill(path, body);
    if (path == "/system/roomSet/list")
        return roomList(body);
    if (path == "/front/room/openFlag/list")
        return openFlagList(body);
    if (path == "/front/room/openFlag/confirm")
        return openFlagConfirm(body);
    if (path == "/system/setKTVID")
        return setKtvId(body);
    if (path == "/front/room/association/notify")
        return associationNotify(body);
    if (path == "/api/yinChuang")
        return yinChuangForward(body);
    return {404, dumpJson(envelope("1", "接口不存在")), "application/json; charset=utf-8"};
}

CloudServer::Reply CloudServer::checkServer()
{
    Json j = envelope("0", "");
    // The time reported is the real clock plus the admin offset. Nothing else the server does is
    // shifted by the offset.
    j["data"] = nowSeconds() + m_clockOffset.load();
    return json(j);
}

CloudServer::Reply CloudServer::adminClock(const Json &body)
{
    if (!body.contains("offset") || !body["offset"].is_number_integer())
        return failure("offset (seconds, integer) is missing");
    // The offset is whole seconds and may be negative; 1.5 is refused. It is stored atomically, so
    // a concurrent check reads either the old offset or the new one. With offset 3600, the reply
    // shows one hour ahead.
    m_clockOffset.store(body["offset"].get<std::int64_t>());
    Json j = envelope("0", "");
    j["data"] = nowSeconds() + m_clockOffset.load();
    return json(j);
}

CloudServer::Reply CloudServer::login(const Json &body)
{
    std::string mac = text(body, "Mac");
    auto dev = m_store.device(mac);
    // An empty or unknown MAC answers err "2" with an empty Token and Type, which the terminal can
    // tell apart from a general failure.
    if (mac.empty() || !dev) {
        Json j = envelope("2", "设备未注册");
        j["Token"] = "";
        j["Type"] = "";
        return json(j);
    }
    // Each login issues a new 32-digit hex token, and ping later checks that token against the
    // store.
    std::string token = randomHex(32);
    if (!m_store.addToken(token, mac, nowSeconds()))
        return failure("服务器内部错误");

    // Current is built from the fixture venue. Missing Logo and AppLogoUrl default to empty text;
    // missing Fun and UI default to empty objects.
    const Json &v = m_fixture.venue();
    Json current = Json::object();
    current["ID"] = m_fixture.venueId();
    current["Name"] = m_fixture.venueName();
    current["Logo"] = v.value("Logo", "");
    current["AppLogoUrl"] = v.value("AppLogoUrl", "");
    current["Fun"] = v.value("Fun", Json::object());
    {
        // A YinChuang setting made through adminSongSystem replaces the fixture's value inside
        // Fun; it is read under the same mutex that guards the writes.
        std::lock_guard lock(m_songSystemMutex);
        if (!m_yinChuangFun.empty())
            current["Fun"]["CSF_YinChuangDianDan"] = m_yinChuangFun;
    }
    current["UI"] = v.value("UI", Json::object());

    Json j = envelope("0", "");
    j["Token"] = token;
    j["ServerTime"] = std::to_string(nowSeconds());
    j["Type"] = dev->type;
    // Empty master and debug flags are sent as "0".
    j["IsMaster"] = dev->isMaster.empty() ? "0" : dev->isMaster;
    j["IsDebug"] = dev->isDebug.empty() ? "0" : dev->isDebug;
    j["Current"] = current;
    j["GDL_ZhangDanZiDingYi"] = m_fixture.billFormatSwitch();
    // The cloud sends the format as JSON text inside a string.
    j["GDL_ZhangDanGeShi"] = m_fixture.billFormatText();
    // Print goes out only when the device's stored Print is an object.
    if (dev->print.is_object())
        j["Print"] = dev->print;
    // PrintSet is the fixture printer list, cut down to the ids adminPrinters set for this MAC, if
    // any were set.
    j["PrintSet"] = printSetFor(mac);
    return json(j);
}

CloudServer::Reply CloudServer::redirect(const Json &body, const httplib::Request &req)
{
    // Any CS_ID other than the fixture venue's is refused.
    if (text(body, "CS_ID") != m_fixture.venueId())
        return failure("场所不存在");
    Json j = envelope("0", "");
    // A makeup device gets "/makeup" on the address it used, and that route redirects it to its
    // device page.
    if (text(body, "SPD_ID") == "MRXY") {
        j["Url"] = baseAddress(req) + "/makeup";
        return json(j);
    }
    // The broker port is not the cloud's to say: the terminal keeps it in its
    // deployment settings, so only the host is handed out.
    j["API"] = m_options.env;
    j["MQTT_Host"] = m_options.mqttHost;
    // update copies the fixture's extra members over the reply, so they can add members or replace
    // API and MQTT_Host.
    j.update(m_fixture.redirectExtras());
    return json(j);
}

CloudServer::Reply CloudServer::miniQr(const Json &body, const httplib::Request &req)
{
    // Builds the scan-registration link: the terminal's Topic, Mac, IP and Flag taken from
    // "Query", plus the venue. Each value is percent-encoded, so a "&" or a space inside one
    // cannot break the query. A missing or non-object "Query" gives empty parameters.
    const Json query = body.value("Query", Json::object());
    std::string url = baseAddress(req) + "/scanregdevice.html?Topic=" + percentEncode(text(query, "Topic")) +
                      "&Mac=" + percentEncode(text(query, "Mac")) + "&IP=" + percentEncode(text(query, "IP")) +
                      "&Flag=" + percentEncode(text(query, "Flag")) + "&CS_ID=" + percentEncode(m_fixture.venueId());
    Json j = envelope("0", "");
    j["url"] = url;
    return json(j);
}

CloudServer::Reply CloudServer::createDevice(const Json &body)
{
    std::string mac = text(body, "Mac");
    if (mac.empty())
        return failure("Mac不能为空");
    if (text(body, "CS_ID") != m_fixture.venueId())
        return failure("场所不存在");
    // A MAC that is already known counts as success and keeps its stored type, so a second
    // registration does not reset the device.
    if (m_store.device(mac))
        return json(envelope("0", "设备已注册"));
    // A PC registered through the LAN or a scan has no type yet: the
    // terminal then asks for one in its device type window. The agent
    // registers with its own flag and is a sequencer agent from the start.
    std::string flag = text(body, "Flag");
    // Flag "12" gives type "12"; any other flag gives type "0", and both flags stay "0".
    Device d{mac, flag == "12" ? "12" : "0", "0", "0", Json()};
    if (!m_store.upsertDevice(d, false))
        return failure("注册失败");
    return json(envelope("0", "注册成功"));
}

CloudServer::Reply CloudServer::updateDevice(const Json &body)
{
    std::string mac = text(body, "GDL_MacNo");
    std::string type = text(body, "GDL_Type");
    // The type is checked before the device, so a bad type sent for an unknown MAC reports the
    // type error.
    if (!validDeviceType(type))
        return failure("设备类型不正确");
    if (!m_store.setDeviceType(mac, type))
        return failure("设备不存在");
    return json(envelope("0", "修改成功"));
}

CloudServer::Reply CloudServer::sysDate()
{
    Json j = envelope("0", "");
    std::string date = m_fixture.businessDate();
    // The fixture's business date is used when it has one; otherwise the current UTC+8 date is
    // sent.
    j["date"] = date.empty() ? todayUtc8() : date;
    return json(j);
}

CloudServer::Reply CloudServer::sysParams(const Json &body)
{
    std::string only = text(body, "SP_ID");
    std::map<std::string, std::string> overrides;
    {
        std::lock_guard lock(m_songSystemMutex);
        // The overrides are copied under the lock, so the walk over the fixture runs without
        // holding it.
        overrides = m_sysParamOverrides;
    }
    Json data = Json::array();
    for (const auto &p : m_fixture.sysParams()) {
        const std::string id = text(p, "SP_ID");
        if (!only.empty() && id != only)
            continue;
        Json entry = p;
        // An override replaces SP_Value on the matching fixture entry and is then erased from the
        // copy. What remains afterwards are parameters the fixture lacks, and they are appended in
        // key order. With "SP_ID" set, only that one parameter is sent.
        if (auto o = overrides.find(id); o != overrides.end()) {
            entry["SP_Value"] = o->second;
            overrides.erase(o);
        }
        data.push_back(entry);
    }
    // Parameters the fixture does not name come after its own.
    for (const auto &[id, value] : overrides)
        if (only.empty() || id == only)
            data.push_back({{"SP_ID", id}, {"SP_Value", value}});
    Json j = envelope("0", "");
    j["data"] = data;
    return json(j);
}

CloudServer::Reply CloudServer::ping(const httplib::Request &req)
{
    // Only a token this cloud handed out keeps a terminal alive; anything
    // else gets the text the terminal looks for before logging in again.
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind at 0 is a starts-with test. "Bearer abc" yields "abc"; a header without the prefix
    // yields empty and is refused.
    std::string token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : std::string();
    if (token.empty() || !m_store.tokenValid(token))
        return {401, "401 Unauthorized", "text/plain; charset=utf-8"};
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::fetchBill(const std::string &path, const Json &body)
{
    auto types = billTypesByFetchPath(path);
    std::vector<std::string> codes;
    for (const auto *t : types)
        codes.push_back(t->code);
    // dispatch sends only paths that have at least one type here, so front() always exists. All
    // types that share the path are searched together, using the first row's key: "/front/bill"
    // serves "16" and "23", both keyed by MT_ID.
    std::string value = text(body, types.front()->lookupKey.c_str());
    auto job = m_store.findJob(codes, value);
    if (!job)
        return failure("单据不存在或已删除");
    Json j = envelope("0", "");
    // The stored detail's members are copied to the top level of the reply. Flag, err and msg are
    // set afterwards, so they win over detail members with the same names.
    for (auto it = job->detail.begin(); it != job->detail.end(); ++it)
        j[it.key()] = it.value();
    // "Flag" "1" tells the terminal the bill was printed (confirmed) before.
    j["Flag"] = job->confirmed ? "1" : "0";
    j["err"] = "0";
    j["msg"] = "";
    return json(j);
}

CloudServer::Reply CloudServer::confirmBill(const std::string &path, const Json &body)
{
    // dispatch routes only table confirmation paths here, so t is never null. The confirmation
    // applies to one type, the job named by that type's key; an unknown id fails.
    const BillType *t = billTypeByConfirmPath(path);
    auto job = m_store.findJob({t->code}, text(body, t->lookupKey.c_str()));
    if (!job)
        return failure("单据不存在");
    if (!m_store.markConfirmed(job->id))
        return failure("服务器内部错误");
    // The cloud answers a confirmation with the number 0, and the terminal
    // looks for exactly that text; a string "0" would hide a client that
    // accepts nothing else.
    return json(Json{{"err", 0}, {"msg", "确认成功"}});
}

CloudServer::Reply CloudServer::unprintedList(const std::string &path, const Json &body)
{
    const BillType *t = billTypeByListPath(path);
    // "Diff" is a window in minutes; the first poll after a login sends no
    // window and gets everything still unprinted.
    auto minutes = diffMinutes(text(body, "Diff"));
    if (!minutes)
        return failure("Diff参数不正确");
    // With "Diff" "40", the window starts 2400 seconds before now. Empty or "0" gives since 0, so
    // every unconfirmed job of the type is considered.
    const std::int64_t since = *minutes > 0 ? nowSeconds() - *minutes * 60 : 0;
    Json data = Json::array();
    for (const auto &job : m_store.unconfirmedJobs(t->code, since)) {
        // Nothing ever confirms a reprint: listed, it would be printed again
        // on every poll and after every login for as long as it is listed.
        if (text(job.jobId, "Reprint") == "1")
            continue;
        // Each entry is the job's id object, the same members the terminal sends back to fetch the
        // job and confirm it.
        data.push_back(job.jobId);
    }
    Json j = envelope("0", "");
    j["data"] = data;
    return json(j);
}

CloudServer::Reply CloudServer::pushReceipt(const Json &body)
{
    // Receipts are matched only against print jobs ("01"), by GroupID. An unknown GroupID, or a
    // store failure, still answers success.
    if (auto job = m_store.findJob({"01"}, text(body, "GroupID")))
        (void)m_store.markPushReceipt(job->id);
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::qrDecode(const Json &body)
{
    std::string qr = text(body, "QR");
    for (const auto &m : m_fixture.mealCodes()) {
        // An empty QR never matches anything. The first fixture meal code whose QR matches answers
        // with its M_ID and Code.
        if (!qr.empty() && text(m, "QR") == qr) {
            Json j = envelope("0", "");
            j["M_ID"] = text(m, "M_ID");
            j["Code"] = text(m, "Code");
            return json(j);
        }
    }
    Json j = envelope("1", "无效的二维码");
    j["M_ID"] = "";
    j["Code"] = "";
    return json(j);
}

CloudServer::Reply CloudServer::mealConfirm(const Json &body)
{
    std::string mId = text(body, "M_ID");
    std::string code = text(body, "Code");
    for (const auto &m : m_fixture.mealCodes()) {
        // Both M_ID and Code must equal the request's, and an empty M_ID never matches.
        if (mId.empty() || text(m, "M_ID") != mId || text(m, "Code") != code)
            continue;
        Json j = envelope("0", "");
        // Redemption happens before the job is made. A refused code answers err "0" with an empty
        // YGJC_ID and its own message, and no job is created.
        if (!m_store.redeemMealCode(code)) {
            j["msg"] = "该餐券已使用";
            j["YGJC_ID"] = "";
            return json(j);
        }
        // The meal job is stored without a push, and its YGJC_ID is returned so the terminal can
        // fetch that bill.
        Json request = {{"M_ID", mId}, {"push", false}};
        auto created = createJob("04", request);
        if (!created)
            return failure(created.error());
        j["msg"] = "就餐确认成功，请取餐";
        j["YGJC_ID"] = text((*created)["jobId"], "YGJC_ID");
        return json(j);
    }
    Json j = envelope("1", "餐券不存在");
    j["YGJC_ID"] = "";
    return json(j);
}

CloudServer::Reply CloudServer::roomList(const Json &body)
{
    // The terminal asks for every room with "size" "-1"; a page size takes
    // the first rooms.
    const std::string size = text(body, "size");
    size_t limit = m_fixture.rooms().size();
    if (!size.empty() && size != "-1") {
        // Accepts up to six digits, not zero, which keeps stoul in range. "-1" or empty gives
        // every room, "2" gives the first two, and "0" or "abc" fails.
        if (size.size() > 6 || size.find_first_not_of("0123456789") != std::string::npos || std::stoul(size) == 0)
            return failure("size参数不正确");
        limit = std::min(limit, size_t(std::stoul(size)));
    }
    Json data = Json::array();
    for (const auto &r : m_fixture.rooms()) {
        if (data.size() >= limit)
            break;
        // Each room sends only these five members, all as text.
        data.push_back({{"R_ID", text(r, "R_ID")}, {"R_Name", text(r, "R_Name")}, {"R_IP", text(r, "R_IP")},
                        {"R_Mac", text(r, "R_Mac")}, {"JDH_IP", text(r, "JDH_IP")}});
    }
    Json j = envelope("0", "");
    j["data"] = data;
    return json(j);
}

CloudServer::Reply CloudServer::openFlagList(const Json &body)
{
    // The idle loads send "Diff" "45": the records of the last 45 minutes,
    // in the same whole-minute window the unprinted lists use. Without it
    // every pending record comes back.
    auto minutes = diffMinutes(text(body, "Diff"));
    if (!minutes)
        return failure("Diff参数不正确");
    // Uses the same arithmetic as the unprinted lists: "45" reaches back 2700 seconds.
    const std::int64_t since = *minutes > 0 ? nowSeconds() - *minutes * 60 : 0;
    Json j = envelope("0", "");
    j["data"] = m_openFlags.pending(since);
    return json(j);
}

CloudServer::Reply CloudServer::openFlagConfirm(const Json &body)
{
    // The song-server and set-top-box paths send the whole record back, the
    // YinChuang link only "Flag" and "R_IP": those two name the record.
    const std::string flag = text(body, "Flag");
    const std::string roomIp = text(body, "R_IP");
    // Flag must be "0" or "1", the values that adminRoomClose and adminRoomOpen put into their
    // records.
    if ((flag != "0" && flag != "1") || !validRoomText(roomIp))
        return failure("Flag或R_IP参数不正确");
    // The pending record is found by the room's box IP together with Flag; a failure is returned
    // when no such record is pending.
    if (!m_openFlags.confirm(roomIp, flag))
        return failure("没有待确认的开关房记录");
    return json(envelope("0", "确认成功"));
}

CloudServer::Reply CloudServer::setKtvId(const Json &body)
{
    // The record made on arrival keeps what the terminal reported.
    const std::string ktvId = text(body, "KTVID");
    // DogID may be absent, but it cannot be longer than 64 characters.
    if (!validRoomText(ktvId) || text(body, "DogID").size() > kMaxRoomText)
        return failure("KTVID参数不正确");
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::associationNotify(const Json &body)
{
    // A box's answer about the music-rights payment; kept by the record made
    // on arrival. Without a room or its content it reports nothing.
    const auto content = body.find("Content");
    // Content must be an object with a non-empty "name", and R_IP must be 1 to 64 characters.
    if (!validRoomText(text(body, "R_IP")) || content == body.end() || !content->is_object() ||
        text(*content, "name").empty())
        return failure("R_IP或Content参数不正确");
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::yinChuangForward(const Json &body)
{
    // "requestString" is "<room box IP>#<reply port>#<what the room sent>".
    // The answer sends the room an acknowledgement of its text, or, for an
    // empty text, an error the terminal passes on as "9999#" + msg.
    const std::string request = text(body, "requestString");
    const auto first = request.find('#');
    const auto second = first == std::string::npos ? first : request.find('#', first + 1);
    if (second == std::string::npos)
        return failure("requestString格式不正确");
    const std::string roomIp = request.substr(0, first);
    const std::string port = request.substr(first + 1, second - first - 1);
    const std::string sent = request.substr(second + 1);
    // The port must be 1 to 65535 in at most five digits, which keeps stoi in range.
    if (!ipv4Literal(roomIp) || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535 ||
        std::stoi(port) == 0)
        return failure("requestString格式不正确");
    Json j = envelope("0", "");
    j["roomIp"] = roomIp;
    j["roomPort"] = port;
    if (sent.empty())
        j["msg"] = "内容为空";
    else
        j["responseString"] = "OK#" + sent;
    return json(j);
}

tl::expected<void, std::string> CloudServer::publishJson(const std::string &topic, const Json &payload)
{
    // Every push the server makes itself goes out at QoS 1 and is not retained; adminPublish is
    // where other settings can be chosen.
    return m_publisher.publish(topic, dumpJson(payload), 1, false);
}

tl::expected<Json, std::string> CloudServer::createJob(const std::string &billType, const Json &request)
{
    const BillType *t = findBillType(billType);
    if (!t)
        return tl::unexpected("unknown bill type \"" + billType + "\"");
    // The fixture bill named by "bill" supplies the detail; without "bill", the bill named after
    // the type code is used.
    std::string billName = text(request, "bill");
    if (billName.empty())
        billName = billType;
    Json detail = m_fixture.bill(billName);
    if (!detail.is_object())
        return tl::unexpected("the fixture has no bill \"" + billName + "\"");
    // A "detail" object in the request is applied as a JSON merge patch: its members replace the
    // fixture's, and a null member removes one.
    if (auto it = request.find("detail"); it != request.end() && it->is_object())
        detail.merge_patch(*it);

    auto seq = m_store.nextSequence();
    if (!seq)
        return tl::unexpected(std::string("cannot number the job"));
    char num[16];
    // The store's sequence is zero-padded to six digits, so sequence 42 gives "000042" and ids
    // such as "G000042". Past 999999 the number just grows longer.
    std::snprintf(num, sizeof num, "%06lld", static_cast<long long>(*seq));
    const std::string n = num;
    const std::int64_t now = nowSeconds();

    // Each value is taken from the request first, then from the fixture detail, then from the
    // fallback. If neither names MT_ID, sequence 42 gives "MT000042".
    auto pick = [&](const char *key, const std::string &fallback) {
        std::string v = text(request, key);
        if (v.empty())
            v = text(detail, key);
        return v.empty() ? fallback : v;
    };
    std::string pfsId = pick("PFS_ID", "");
    std::string mtId = pick("MT_ID", "MT" + n);
    std::string mId = pick("M_ID", "M" + n);

    // Each type gets the id members that its lookup key and its push need. The member named by the
    // type's lookup key is what fetch and confirm search for.
    Json id = Json::object();
    if (billType == "01") {
        id = {{"GroupID", "G" + n}, {"PFS_ID", pfsId}, {"MT_ID", mtId}, {"F_ID", "F" + n}};
    } else if (billType == "02") {
        id = {{"GroupID", "S" + n}, {"PFS_ID", pfsId}, {"MT_ID", mtId}};
    } else if (billType == "03") {
        id = {{"TRL_ID", "TRL" + n}, {"PFS_ID", pfsId}};
    } else if (billType == "04") {
        id = {{"YGJC_ID", "YGJC" + n}, {"M_ID", mId}};
    } else if (billType == "11") {
        // Types "11", "16", "22", "23" and the default use a fresh "MT" + n here; only "01" and
        // "02" take mtId from pick.
        id = {{"MT_ID", "MT" + n}, {"SettleID", text(request, "SettleID")}};
    } else if (billType == "12") {
        id = {{"VCM_ID", "VCM" + n}, {"VCD_ID", "VCD" + n}, {"VCKD_ID", ""}};
    } else if (billType == "13") {
        id = {{"M_ID", "TP" + n}, {"OrderNo", "NO" + n}};
    } else if (billType == "14") {
        id = {{"MRXY_ID", "MRXY" + n}, {"M_ID", mId}};
    } else if (billType == "16" || billType == "23") {
        id = {{"MT_ID", "MT" + n}, {"Flag", "1"}, {"GroupIDList", Json::array({"G" + n})}, {"Hand", "1"}};
    } else if (billType == "18") {
        std::string flag = text(request, "Flag");
        id = {{"No", "CJ" + n}, {"Flag", flag.empty() ? "0" : flag}, {"PFS_ID", pfsId}};
    } else if (billType == "19") {
        id = {{"GSDG_ID", "GSDG" + n}};
    } else if (billType == "21") {
        id = {{"DSD_ID", "DSD" + n}};
    } else if (billType == "22") {
        id = {{"MT_ID", "MT" + n}, {"NeiJie", "1"}};
    } else {
        id = {{"MT_ID", "MT" + n}};
    }
    // A reprint is marked inside the id, and that mark keeps it out of the unprinted lists.
    if (text(request, "Reprint") == "1")
        id["Reprint"] = "1";

    // The printed times are the order's own.
    if (detail.contains("Date"))
        detail["Date"] = std::to_string(now);
    // Print_Time is always set to the creation time in decimal seconds, while Date is replaced
    // only when the fixture detail already has one.
    detail["Print_Time"] = std::to_string(now);

    Job job;
    job.billType = billType;
    // The value searched for later, such as "G000042" for an "01" job keyed by GroupID.
    job.lookupValue = text(id, t->lookupKey.c_str());
    job.jobId = id;
    job.detail = detail;
    job.created = now;
    auto rowId = m_store.addJob(job);
    if (!rowId)
        return tl::unexpected(std::string("cannot store the job"));

    Json out = {{"billType", billType}, {"jobId", id}, {"row", *rowId}};
    // Pushing is the default; any "push" other than true stops it. Types with no push kind ("15",
    // "17", "20", "22") are only stored.
    bool push = !request.contains("push") || request["push"] == true;
    if (!push || t->pushKind.empty())
        return out;

    const std::string venue = m_fixture.venueId();
    std::string topic;
    Json payload = id;
    if (t->pushKind == "print") {
        topic = "/print/" + venue;
    } else if (t->pushKind == "summary") {
        topic = "/print/summary/" + venue;
    } else if (t->pushKind == "transfer") {
        topic = "/transfer/" + venue;
    } else if (t->pushKind == "settle") {
        topic = "/settle/" + venue;
        // A settlement push carries the id plus the table's Bill member, for example "0" for "11".
        payload["Bill"] = t->settleBill;
    } else {
        // Message pushes throw away the plain id and build a payload shaped by the table's Flag.
        topic = "/msg/" + venue;
        std::string mac = text(request, "Mac");
        std::string note = text(request, "Note");
        payload = Json::object();
        // Meal ("6") and makeup ("7") messages carry Mac, Flag and Note followed by every id
        // member, and makeup also adds p1 equal to MRXY_ID. Without a Note, each gets its own
        // default text.
        if (t->msgFlag == "6" || t->msgFlag == "7") {
            payload["Mac"] = mac;
            payload["Flag"] = t->msgFlag;
            payload["Note"] = note.empty() ? (t->msgFlag == "6" ? "您有新的就餐单" : "您有新的美容单") : note;
            for (auto it = id.begin(); it != id.end(); ++it)
                payload[it.key()] = it.value();
            if (t->msgFlag == "7")
                payload["p1"] = text(id, "MRXY_ID");
        } else if (t->msgFlag == "14" || t->msgFlag == "22") {
            // For "16" and "23", the id's GroupIDList is sent under the name GroupID.
            payload = {{"Flag", t->msgFlag}, {"MT_ID", id["MT_ID"]}, {"GroupID", id["GroupIDList"]}};
        } else if (t->msgFlag == "19") {
            // For "18", the id is wrapped in a one-element "data" array next to the PFS_ID taken
            // from pick.
            payload = {{"Flag", "19"}, {"PFS_ID", pfsId}, {"PFS_QuJiuPrinter", ""}, {"data", Json::array({id})}};
        }
    }
    out["topic"] = topic;
    out["payload"] = payload;
    // A failed publish does not remove the stored job; the answer reports the failure through
    // published and publishError.
    auto published = publishJson(topic, payload);
    out["published"] = bool(published);
    if (!published)
        out["publishError"] = published.error();
    return out;
}

CloudServer::Reply CloudServer::adminOrder(const Json &body)
{
    std::string billType = text(body, "billType");
    // billType defaults to "01". The whole body serves as the createJob request, so bill, detail,
    // push, Reprint and id members all come from it.
    auto created = createJob(billType.empty() ? "01" : billType, body);
    if (!created)
        return failure(created.error());
    Json j = envelope("0", "");
    j["data"] = *created;
    return json(j);
}

CloudServer::Reply CloudServer::adminPublish(const Json &body)
{
    std::string topic = text(body, "topic");
    if (topic.empty())
        return failure("topic is required");
    // A missing payload is sent as empty text.
    const Json &p = body.contains("payload") ? body["payload"] : Json("");
    std::string payload = p.is_string() ? p.get<std::string>() : dumpJson(p);
    int qos = body.value("qos", 1);
    bool retain = body.value("retain", false);
    // A string payload is sent as it is, and anything else is dumped as JSON. QoS is clamped to 0
    // to 2, so 5 is sent as 2.
    auto r = m_publisher.publish(topic, payload, std::clamp(qos, 0, 2), retain);
    return r ? json(envelope("0", "")) : failure(r.error());
}

CloudServer::Reply CloudServer::adminScript(const Json &body)
{
    std::string path = text(body, "path");
    const std::string envPrefix = "/" + m_options.env + "/";
    // A path that still carries the env prefix is cut to the form handleCloud uses: with env
    // "test", "/test/ping" becomes "/ping".
    if (path.rfind(envPrefix, 0) == 0)
        path = path.substr(envPrefix.size() - 1);
    if (path.empty() || path[0] != '/')
        return failure("path must start with \"/\"");
    // Accepts either a "replies" array or the body itself as a single reply.
    Json entries = body.contains("replies") ? body["replies"] : Json::array({body});
    if (!entries.is_array())
        return failure("replies must be an array");
    // Every entry is parsed before any is queued, so one bad entry means none are queued.
    std::vector<ScriptedReply> parsed;
    for (const auto &e : entries) {
        auto r = ReplyScript::parse(e);
        if (!r)
            return failure(r.error());
        parsed.push_back(*r);
    }
    for (auto &r : parsed)
        m_script.push(path, std::move(r));
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::adminRegister(const Json &body)
{
    // What the phone does after a scan: register the PC, then tell the
    // waiting registration window on its topic.
    Json create = {{"Flag", text(body, "Flag")}, {"CS_ID", m_fixture.venueId()},
                   {"Mac", text(body, "Mac")}, {"IP", text(body, "IP")}};
    // Runs the same registration a terminal's call would and reads its envelope. A refused
    // registration is returned as it is, and nothing is published.
    Reply r = createDevice(create);
    Json result = Json::parse(r.body, nullptr, false);
    if (text(result, "err") != "0")
        return r;
    std::string topic = text(body, "Topic");
    // A MAC that was already registered also answers err "0", so the topic is told in that case
    // too.
    if (!topic.empty()) {
        auto published = publishJson(topic, {{"Mac", text(body, "Mac")}, {"CS_ID", m_fixture.venueId()}});
        if (!published)
            return failure("设备已注册，但推送失败: " + published.error());
    }
    return r;
}

CloudServer::Reply CloudServer::adminDevice(const Json &body)
{
    Device d{text(body, "Mac"), text(body, "Type"), text(body, "IsMaster"), text(body, "IsDebug"),
             body.contains("Print") ? body["Print"] : Json()};
    // Any Type text is accepted here; the check that updateDevice applies is not made.
    if (d.mac.empty())
        return failure("Mac is required");
    return m_store.upsertDevice(d, true) ? json(envelope("0", "")) : failure("cannot store the device");
}

CloudServer::Reply CloudServer::adminPageLog(const Json &body)
{
    if (!body.is_object())
        return failure("the log entry must be an object");
    // Kept with the other records, under the MAC the page read from
    // window.android (empty in a plain browser), so a test reads one
    // terminal's page with "/admin/received?kind=pagelog&path=<MAC>".
    m_store.record(nowSeconds(), "pagelog", text(body, "mac"), dumpJson(body), Json::object());
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::adminPageCommand(const Json &body)
{
    // The page queue checks the body. Its error text becomes the failure, and an accepted command
    // is echoed back in data.
    auto command = m_pages.push(body);
    if (!command)
        return failure(command.error());
    Json j = envelope("0", "");
    j["data"] = *command;
    return json(j);
}

CloudServer::Reply CloudServer::adminPrinters(const Json &body)
{
    const std::string mac = text(body, "Mac");
    if (mac.empty())
        return failure("Mac is required");
    const auto ids = body.find("PrintSet");
    std::lock_guard lock(m_printSetMutex);
    // A missing or null PrintSet removes the MAC's limit, so login sends every fixture printer
    // again.
    if (ids == body.end() || ids->is_null()) {
        m_printSetLimits.erase(mac);
        return json(envelope("0", ""));
    }
    if (!ids->is_array())
        return failure("PrintSet must be an array of printer ids");
    std::vector<std::string> list;
    // Every element is checked before the map changes. An empty array is stored and leaves that
    // terminal with no printers.
    for (const auto &id : *ids) {
        if (!id.is_string())
            return failure("PrintSet must be an array of printer ids");
        list.push_back(id.get<std::string>());
    }
    m_printSetLimits[mac] = std::move(list);
    return json(envelope("0", ""));
}

CloudServer::Reply CloudServer::placeOpenFlag(const std::string &roomId, const Json &record, const Json &adminBody)
{
    std::int64_t age = 0;
    // ageSeconds backdates the record by up to a year, so a test can place one outside a Diff
    // window: 3000 seconds falls outside "Diff" "45", which covers 2700.
    if (auto it = adminBody.find("ageSeconds"); it != adminBody.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::int64_t>() > kMaxDiffMinutes * 60)
            return failure("ageSeconds is a whole number of seconds, at most a year");
        age = it->get<std::int64_t>();
    }
    if (!m_openFlags.add(roomId, record, nowSeconds() - age))
        return failure("待确认的开关房记录过多");
    // The record stays pending whether or not the push reaches the broker:
    // the master terminal's list loads carry it out when a push is lost.
    const std::string topic = "/control/" + m_fixture.venueId();
    Json data = {{"record", record}, {"topic", topic}};
    auto published = publishJson(topic, record);
    data["published"] = bool(published);
    if (!published)
        data["publishError"] = published.error();
    Json j = envelope("0", "");
    j["data"] = data;
    return json(j);
}

CloudServer::Reply CloudServer::adminRoomOpen(const Json &body)
{
    // The record is built from the fixture room: Flag "1" opens it, with the room's id, box IP and
    // MAC.
    const Json room = m_fixture.room(text(body, "R_ID"));
    if (room.is_null())
        return failure("房间不存在");
    return placeOpenFlag(text(room, "R_ID"), {{"Flag", "1"}, {"R_ID", text(room, "R_ID")},
                                              {"R_IP", text(room, "R_IP")}, {"R_Mac", text(room, "R_Mac")}},
                         body);
}

CloudServer::Reply CloudServer::adminRoomClose(const Json &body)
{
    // The same record as opening, with Flag "0" to close the room.
    const Json room = m_fixture.room(text(body, "R_ID"));
    if (room.is_null())
        return failure("房间不存在");
    return placeOpenFlag(text(room, "R_ID"), {{"Flag", "0"}, {"R_ID", text(room, "R_ID")},
                                              {"R_IP", text(room, "R_IP")}, {"R_Mac", text(room, "R_Mac")}},
                         body);
}

CloudServer::Reply CloudServer::adminRoomTransfer(const Json &body)
{
    // A group moves from room "From" to room "R_ID": the new room is opened
    // and the record names the old room's box, so the song system can move
    // the group's songs there.
    const Json from = m_fixture.room(text(body, "From"));
    const Json to = m_fixture.room(text(body, "R_ID"));
    if (from.is_null() || to.is_null())
        return failure("房间不存在");
    // A move into the same room is refused before anything is recorded or pushed.
    if (text(from, "R_ID") == text(to, "R_ID"))
        return failure("转入房间与原房间相同");
    return placeOpenFlag(text(to, "R_ID"),
                         {{"Flag", "1"}, {"R_ID", text(to, "R_ID")}, {"R_IP", text(to, "R_IP")},
                          {"R_Mac", text(to, "R_Mac")}, {"OldIp", text(from, "R_IP")}},
                         body);
}

CloudServer::Reply CloudServer::adminSongSystem(const Json &body)
{
    // Everything is checked before anything changes, so a refused call
    // leaves the venue as it was.
    if (!body.is_object())
        return failure("the song-system settings are an object");
    std::map<std::string, std::string> params;
    std::string fun;
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!it->is_string())
            return failure(it.key() + " must be a text");
        const std::string key = it.key();
        const std::string value = it->get<std::string>();
        if (key == "DianGeShouKaiGuanFangKongZhi") {
            if (value != "0" && value != "1" && value != "2" && value != "3")
                return failure("DianGeShouKaiGuanFangKongZhi is \"0\", \"1\", \"2\" or \"3\"");
            params[key] = value;
        } else if (key == "DianGeFuWuQiIP") {
            if (!value.empty() && !ipv4Literal(value))
                return failure("DianGeFuWuQiIP is an IPv4 address or empty");
            params[key] = value;
        } else if (key == "YinYueBanQuanJiaoFei") {
            if (value != "0" && value != "1")
                return failure("YinYueBanQuanJiaoFei is \"0\" or \"1\"");
            params[key] = value;
        } else if (key == "ShiXuQi") {
            // The venue's sequencer make, taken as the cloud stores it
            // (blanks, "0" for none): the agent must cope.
            params[key] = value;
        } else if (key == "CSF_YinChuangDianDan") {
            if (value != "0" && value != "1")
                return failure("CSF_YinChuangDianDan is \"0\" or \"1\"");
            fun = value;
        } else {
            return failure("unknown member " + key);
        }
    }
    // Changes are applied only after every member has passed. login and sysParams take the same
    // mutex, so they see all of one call's changes or none of them.
    std::lock_guard lock(m_songSystemMutex);
    for (auto &[key, value] : params)
        m_sysParamOverrides[key] = value;
    if (!fun.empty())
        m_yinChuangFun = fun;
    Json data = Json::object();
    // data lists every override in force, including ones set by earlier calls, not just this
    // call's.
    for (const auto &[key, value] : m_sysParamOverrides)
        data[key] = value;
    if (!m_yinChuangFun.empty())
        data["CSF_YinChuangDianDan"] = m_yinChuangFun;
    Json j = envelope("0", "");
    j["data"] = data;
    return json(j);
}

Json CloudServer::printSetFor(const std::string &mac)
{
    std::lock_guard lock(m_printSetMutex);
    const auto limit = m_printSetLimits.find(mac);
    if (limit == m_printSetLimits.end())
        return m_fixture.printers();
    Json out = Json::array();
    // Keeps the fixture printers whose "ID" text is in the MAC's limit, in fixture order. Ids in
    // the limit that match no printer are ignored.
    for (const auto &p : m_fixture.printers())
        if (std::find(limit->second.begin(), limit->second.end(), text(p, "ID")) != limit->second.end())
            out.push_back(p);
    return out;
}

} // namespace ktv::cloud
