/*
 * Runs the client's calls: each builds an HttpRequest from the options and the guarded
 * credentials, hands it to httpPerform, and turns any failure or exception into a JSON error
 * reply, so callers always get text back. postWebPageResult adds retries for configured addresses,
 * switches debug mode on from the login reply, writes a redacted record of the call to the debug
 * sink, and then tells the reachability observer. The credentials and the observer share m_lock.
 * Every request points at the same m_replyLimit, so refusals for size are counted across all
 * calls. Call records and redactSecrets use the same iterative redaction walk.
 */
#include "foundation/HttpApi.h"

#include "foundation/JsonValue.h"
#include "foundation/LimitEpisode.h"
#include "foundation/SecretText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

bool endsWith(std::string_view s, std::string_view tail)
{
    // The size test comes first so substr is never asked to start past the end; "/p" against the
    // tail "/ping" gives false without slicing.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Every text parsed here comes from outside (replies, the page's
// parameters); the shared parser refuses one nested deep enough to exhaust
// the stack of the walks below or of the library's own dump.
json parseOrDiscard(const std::string &text)
{
    return parseJson(text);
}

// System parameters whose values are venue passwords: the exit code of the
// POS page and the shutdown code of the hall ordering page. They come as
// {"SP_ID": id, "SP_Value": value} in the parameter list.
constexpr std::array kSecretParameters{"PosJiTuiChuMiMa", "DaTingDianDanGuanJiMiMa"};

// Only an object whose "SP_ID" is a string listed in kSecretParameters counts; a missing or
// numeric id leaves its "SP_Value" as it is.
bool isSecretParameter(const json &object)
{
    const auto id = object.find("SP_ID");
    if (id == object.end() || !id->is_string())
        return false;
    const auto &text = id->get_ref<const std::string &>();
    return std::find(kSecretParameters.begin(), kSecretParameters.end(), text) != kSecretParameters.end();
}

// Walks with a list of its own instead of recursion, so the depth of the
// tree never decides whether the thread's stack suffices.
void redactTree(json &root)
{
    // Nothing is inserted into or erased from the tree during the walk, only scalar values are
    // overwritten in place, so the pointers queued in pending stay valid.
    std::vector<json *> pending{&root};
    while (!pending.empty()) {
        json &node = *pending.back();
        pending.pop_back();
        if (node.is_object()) {
            const bool secretParameter = isSecretParameter(node);
            for (auto it = node.begin(); it != node.end(); ++it) {
                // A member is secret by its own name through isSecretName, or as the "SP_Value" of
                // a venue password parameter object.
                const bool secret = isSecretName(it.key()) || (secretParameter && it.key() == "SP_Value");
                // Only strings and numbers are replaced; a secret-named member holding an object
                // or array is walked into instead, so secrets nested below it are still found.
                if (secret && (it->is_string() || it->is_number()))
                    *it = kRedacted;
                else if (it->is_structured())
                    pending.push_back(&*it);
            }
        } else if (node.is_array()) {
            // Array elements have no names, so scalar elements are never redacted; only structured
            // ones are queued to be searched.
            for (auto &child : node)
                if (child.is_structured())
                    pending.push_back(&child);
        }
    }
}

} // namespace

// The header's defaults: 30 s timeouts, "login-user-id" sent, and retries for both confirm paths.
HttpApiOptions HttpApiOptions::terminal()
{
    return {};
}

HttpApiOptions HttpApiOptions::agent()
{
    HttpApiOptions o;
    o.connectTimeout = std::chrono::milliseconds(3000);
    // The agent keeps the platform's reply limit, which is 30 s.
    o.responseTimeout = std::chrono::milliseconds(30000);
    // Zero leaves downloads to libcurl's defaults, as the options describe.
    o.streamConnectTimeout = std::chrono::milliseconds(0);
    o.streamResponseTimeout = std::chrono::milliseconds(0);
    o.sendLoginUserId = false;
    // Matching is by substring, so only addresses containing "/print/confirm" are retried;
    // "/print/summary/confirm" does not contain it and gets one attempt.
    o.retryPaths = {"/print/confirm"};
    return o;
}

// The LimitEpisode is created once and shared by every request of this client, so oversizedReplies
// counts refusals from all of its calls.
HttpApi::HttpApi(HttpApiOptions options, DebugSink *debug)
    : m_options(std::move(options)), m_debug(debug),
      m_replyLimit(std::make_unique<LimitEpisode>("HTTP reply body over its size limit after decoding"))
{
}

HttpApi::~HttpApi() = default;

std::uint64_t HttpApi::oversizedReplies() const
{
    return m_replyLimit->refusals();
}

void HttpApi::setToken(std::string token)
{
    std::lock_guard lock(m_lock);
    m_token = std::move(token);
}

void HttpApi::setClientVer(std::string clientVer)
{
    std::lock_guard lock(m_lock);
    m_clientVer = std::move(clientVer);
}

void HttpApi::setDeviceMac(std::string mac)
{
    std::lock_guard lock(m_lock);
    m_deviceMac = std::move(mac);
}

void HttpApi::setLoginUserId(std::string id)
{
    std::lock_guard lock(m_lock);
    m_loginUserId = std::move(id);
}

std::string HttpApi::token() const
{
    std::lock_guard lock(m_lock);
    return m_token;
}

std::vector<std::string> HttpApi::standardHeaders() const
{
    // token() and identityHeaders() each take m_lock in turn, never nested; std::mutex is not
    // recursive, so nesting them would deadlock.
    std::vector<std::string> h{"Authorization: Bearer " + token()};
    for (std::string &header : identityHeaders())
        h.push_back(std::move(header));
    return h;
}

std::vector<std::string> HttpApi::identityHeaders() const
{
    std::lock_guard lock(m_lock);
    std::vector<std::string> h{
        "client-ver: " + m_clientVer,
        "deviceMac: " + m_deviceMac,
    };
    // Appended last, keeping the order "client-ver", "deviceMac", "login-user-id" that
    // PostWebPageNoToken promises.
    if (m_options.sendLoginUserId)
        h.push_back("login-user-id: " + m_loginUserId);
    return h;
}

std::string HttpApi::errorReply(const std::string &message)
{
    // Built with the JSON writer so a message holding quotes or control
    // characters still gives a reply every caller can parse.
    json reply;
    reply["Exception"] = message;
    reply["err"] = 1;
    // The replace handler substitutes invalid UTF-8 in the message instead of letting dump throw.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string HttpApi::tooLargeReply(std::uint64_t maxBytes)
{
    // Login and the page show "msg" when there is one; the transport's own
    // text alone would read like a network fault.
    json reply;
    reply["Exception"] = kHttpReplyTooLarge;
    reply["err"] = 1;
    reply["msg"] = "服务器回复超过" + std::to_string(maxBytes) + "字节的上限，已拒收";
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The reply of a failed call whose request had the standard bound.
std::string failureReply(const std::string &error)
{
    // Any other error text, kHttpAborted included, becomes the plain errorReply without "msg".
    return error == kHttpReplyTooLarge ? HttpApi::tooLargeReply(kMaxHttpReplyBytes) : HttpApi::errorReply(error);
}

HttpRequest buildRequest(const std::string &Url, const std::vector<std::string> &Parameters,
                         const std::string &contentType, const std::vector<std::string> &standardHeaders)
{
    HttpRequest req;
    req.url = Url;
    // The parameter count picks the form: one JSON text is POSTed raw with the headers, {"a", "1"}
    // is form-encoded without headers, and an empty list is a GET with headers.
    if (Parameters.size() == 1) {
        req.method = HttpRequest::Method::Post;
        req.body = Parameters.front();
        req.contentType = contentType;
        req.headers = standardHeaders;
    } else if (Parameters.size() >= 2) {
        // Form posts go to peers that do not know the device (the song
        // server, LAN relays): no credentials are sent with them.
        req.method = HttpRequest::Method::Post;
        req.body = formEncode(Parameters);
        // A caller's contentType overrides the form default.
        req.contentType = contentType.empty() ? std::string("application/x-www-form-urlencoded") : contentType;
    } else {
        req.method = HttpRequest::Method::Get;
        req.headers = standardHeaders;
    }
    return req;
}

// Joined with CRLF so record can try to parse the parameters as one JSON text; a single raw body
// parses, while form fields usually do not and PARAMS is then left out.
std::string parameterText(const std::vector<std::string> &Parameters)
{
    std::string text;
    for (std::size_t i = 0; i < Parameters.size(); ++i) {
        if (i)
            text += "\r\n";
        text += Parameters[i];
    }
    return text;
}

} // namespace

std::string HttpApi::PostWebPage(const std::string &Url, const std::vector<std::string> &Parameters,
                                 const std::string &contentType)
{
    return postWebPageResult(Url, Parameters, contentType).body;
}

HttpCallResult HttpApi::postWebPageResult(const std::string &Url, const std::vector<std::string> &Parameters,
                                          const std::string &contentType)
{
    std::string result;
    bool unreachable = false;
    bool aborted = false;
    try {
        HttpRequest req = buildRequest(Url, Parameters, contentType, standardHeaders());
        req.connectTimeout = m_options.connectTimeout;
        req.responseTimeout = m_options.responseTimeout;
        req.verifyPeer = !m_options.acceptAnyCertificate;
        req.overLimit = m_replyLimit.get();

        // Stays 1 unless Url contains a retry path; a retryAttempts below 1 is raised to 1. With
        // default options ".../print/confirm?id=7" gets 3 attempts, with 500 ms before the second
        // and the third.
        int attempts = 1;
        for (const auto &path : m_options.retryPaths)
            if (Url.find(path) != std::string::npos)
                attempts = std::max(1, m_options.retryAttempts);

        for (int attempt = 1; attempt <= attempts; ++attempt) {
            // The pause comes only before a repeat, never after the last attempt.
            if (attempt > 1)
                std::this_thread::sleep_for(m_options.retryPause);
            auto reply = httpPerform(req);
            if (reply) {
                result = std::move(reply->body);
                // A later success clears the unreachable flag left by an earlier failed attempt.
                unreachable = false;
                break;
            }
            // Only a transport failure other than an abort or an oversized reply is unreachable
            // and tried again; after the last attempt result holds the last failure reply.
            result = failureReply(reply.error());
            aborted = reply.error() == kHttpAborted;
            unreachable = !aborted && reply.error() != kHttpReplyTooLarge;
            // A worker being stopped wants out, not two more attempts; a
            // reply too large once is too large again.
            if (!unreachable)
                break;
        }
    } catch (const std::exception &e) {
        // An exception becomes an error reply; unreachable keeps whatever value the attempts had
        // left.
        result = errorReply(e.what());
    } catch (...) {
        result = errorReply("unknown failure");
    }

    try {
        // Debug mode is switched on only when it is off, only from a reply to an address ending
        // "/oauth/device", and only when its "IsDebug" reads "1".
        if (m_debug && endsWith(Url, "/oauth/device") && !m_debug->isDebugMode()) {
            if (GetJsonValue(parseOrDiscard(result), "IsDebug") == "1")
                m_debug->switchDebugModeOn();
        }
        if (!endsWith(Url, "/ping"))
            record(Url, Parameters, result);
    } catch (...) {
        // Recording is diagnostics; the caller still gets its reply.
    }
    HttpCallResult call{std::move(result), unreachable};
    // The observer hears of the call after recording, with the same result the caller receives.
    tellReachability(Url, call, aborted);
    return call;
}

void HttpApi::setReachabilityObserver(std::function<void(const std::string &, bool)> observer)
{
    std::lock_guard lock(m_lock);
    m_reachability = std::move(observer);
}

void HttpApi::tellReachability(const std::string &Url, const HttpCallResult &result, bool aborted)
{
    if (aborted)
        return;
    // The observer is copied under the lock and called outside it, so a callback that calls
    // setReachabilityObserver cannot deadlock on m_lock.
    std::function<void(const std::string &, bool)> observer;
    {
        std::lock_guard lock(m_lock);
        observer = m_reachability;
    }
    if (!observer)
        return;
    try {
        observer(Url, !result.unreachable);
    } catch (...) {
        // Watching is diagnostics; the caller still gets its reply.
    }
}

void HttpApi::record(const std::string &Url, const std::vector<std::string> &Parameters, const std::string &result)
{
    if (!m_debug)
        return;
    json rec;
    rec["API"] = Url;
    // PARAMS is recorded only when the joined parameters parse as JSON.
    json params = parseOrDiscard(parameterText(Parameters));
    if (!params.is_discarded())
        rec["PARAMS"] = std::move(params);
    json res = parseOrDiscard(result);
    // A reply counts as failed only if it parses and its "err" reads "1"; such records go to
    // PushAlwaysRequest prefixed "1", the rest to PushRequest prefixed "0".
    const bool failed = !res.is_discarded() && GetJsonValue(res, "err") == "1";
    if (!res.is_discarded())
        rec["RESULT"] = std::move(res);
    // Redaction runs on the whole record after PARAMS and RESULT are moved in, so both are
    // covered.
    redactTree(rec);
    std::string text = rec.dump(-1, ' ', false, json::error_handler_t::replace);
    if (failed)
        m_debug->PushAlwaysRequest("1" + text);
    else
        m_debug->PushRequest("0" + text);
}

std::string HttpApi::PostWebPageNoHeader(const std::string &Url, const std::vector<std::string> &Parameters,
                                         const std::string &contentType)
{
    // An empty header list sends no headers even for a single raw body.
    return postOnce(Url, Parameters, contentType, {});
}

std::string HttpApi::PostWebPageNoToken(const std::string &Url, const std::vector<std::string> &Parameters,
                                        const std::string &contentType)
{
    return postOnce(Url, Parameters, contentType, identityHeaders());
}

std::string HttpApi::postOnce(const std::string &Url, const std::vector<std::string> &Parameters,
                              const std::string &contentType, const std::vector<std::string> &headers)
{
    try {
        // Same request settings as postWebPageResult, but one attempt, no record and no
        // reachability report.
        HttpRequest req = buildRequest(Url, Parameters, contentType, headers);
        req.connectTimeout = m_options.connectTimeout;
        req.responseTimeout = m_options.responseTimeout;
        req.verifyPeer = !m_options.acceptAnyCertificate;
        req.overLimit = m_replyLimit.get();
        auto reply = httpPerform(req);
        return reply ? std::move(reply->body) : failureReply(reply.error());
    } catch (const std::exception &e) {
        return errorReply(e.what());
    } catch (...) {
        return errorReply("unknown failure");
    }
}

std::string HttpApi::GetWebPage(const std::string &Url)
{
    return getWebPageResult(Url).body;
}

HttpCallResult HttpApi::getWebPageResult(const std::string &Url)
{
    HttpCallResult call;
    bool aborted = false;
    try {
        HttpRequest req;
        req.url = Url;
        req.connectTimeout = m_options.connectTimeout;
        req.responseTimeout = m_options.responseTimeout;
        // Verification ignores acceptAnyCertificate here; the failure out-parameter lets a refused
        // certificate be told apart below.
        req.verifyPeer = true;
        req.overLimit = m_replyLimit.get();
        HttpFailure failure = HttpFailure::None;
        req.failure = &failure;
        auto reply = httpPerform(req);
        if (reply) {
            call.body = std::move(reply->body);
        } else {
            call.body = failureReply(reply.error());
            aborted = reply.error() == kHttpAborted;
            // This call verifies whatever the venue's setting says, so at a
            // venue that accepts any certificate a refused one is the cloud
            // answering as usual: those who wait for the cloud must not wait
            // on it for ever.
            call.unreachable = !aborted && reply.error() != kHttpReplyTooLarge &&
                               failure != HttpFailure::CertificateRefused;
        }
    } catch (const std::exception &e) {
        call.body = errorReply(e.what());
    } catch (...) {
        call.body = errorReply("unknown failure");
    }
    tellReachability(Url, call, aborted);
    return call;
}

bool HttpApi::GetUrlStream(const std::string &Url, std::ostream &stream, std::uint64_t maxBytes)
{
    try {
        HttpRequest req;
        req.url = Url;
        // Downloads use their own timeouts, which the agent's options set to zero.
        req.connectTimeout = m_options.streamConnectTimeout;
        req.responseTimeout = m_options.streamResponseTimeout;
        req.verifyPeer = !m_options.acceptAnyCertificate;
        req.maxReplyBytes = maxBytes;
        req.overLimit = m_replyLimit.get();
        // Buffer first so a download that breaks half-way leaves the stream
        // empty, which is how callers recognise a failure.
        auto reply = httpPerform(req);
        // Nothing has been written yet, so a failed call leaves the stream untouched.
        if (!reply)
            return false;
        stream.write(reply->body.data(), static_cast<std::streamsize>(reply->body.size()));
        // True only if the write left the stream in a good state.
        return static_cast<bool>(stream);
    } catch (...) {
        return false;
    }
}

tl::expected<std::uint64_t, HttpFileError> HttpApi::GetUrlFile(const std::string &Url,
                                                               const std::filesystem::path &target,
                                                               std::uint64_t maxBytes)
{
    // Removal errors are collected in ec and ignored, so cleanup never throws, even inside the
    // catch blocks.
    std::error_code ec;
    try {
        // The file is created and truncated before the request, so every failure path below
        // removes it.
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        if (!file)
            return tl::unexpected(HttpFileError{"cannot write " + target.string()});
        HttpRequest req;
        req.url = Url;
        req.connectTimeout = m_options.streamConnectTimeout;
        req.responseTimeout = m_options.streamResponseTimeout;
        req.verifyPeer = !m_options.acceptAnyCertificate;
        req.maxReplyBytes = maxBytes;
        req.overLimit = m_replyLimit.get();
        // The file is passed as the sink so the body goes to disk as it arrives.
        auto reply = httpPerform(req, &file);
        file.close();
        // The transfer succeeded but the file went bad by close: a write failure, which is not
        // counted as unreachable.
        if (reply && !file) {
            std::filesystem::remove(target, ec);
            return tl::unexpected(HttpFileError{"cannot write " + target.string()});
        }
        if (!reply) {
            std::filesystem::remove(target, ec);
            // Same rule as the other calls: neither an abort nor an oversized body counts as
            // unreachable.
            const bool unreachable = reply.error() != kHttpAborted && reply.error() != kHttpReplyTooLarge;
            return tl::unexpected(HttpFileError{reply.error(), unreachable});
        }
        // The size returned is read back from the file on disk.
        const std::uintmax_t size = std::filesystem::file_size(target, ec);
        if (ec)
            return tl::unexpected(HttpFileError{"cannot read " + target.string() + ": " + ec.message()});
        return size;
    } catch (const std::exception &e) {
        std::filesystem::remove(target, ec);
        return tl::unexpected(HttpFileError{std::string(e.what())});
    } catch (...) {
        std::filesystem::remove(target, ec);
        return tl::unexpected(HttpFileError{std::string("unknown failure")});
    }
}

std::string redactSecrets(const std::string &jsonText)
{
    json doc = parseOrDiscard(jsonText);
    // Text that is not JSON, or is nested too deep to parse, is returned unchanged.
    if (doc.is_discarded())
        return jsonText;
    redactTree(doc);
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace ktv
