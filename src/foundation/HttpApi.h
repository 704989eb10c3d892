#pragma once
// The cloud API client: blocking calls that take an address and a body and
// return the reply body as UTF-8 text. They never throw: a transport failure
// comes back as the error reply {"Exception": message, "err": 1}, which every
// caller reads like a failed cloud reply. HTTP error statuses are replies,
// their bodies are returned unchanged.
//
// Every call makes its own connection, so any thread may call at any time;
// the credentials are guarded and a change is seen by the next request.
// A ScopedHttpAbort on the calling thread makes every call abortable: once
// its flag is set a call returns the error reply with "Exception" "aborted"
// within about 100 ms, without further attempts.
//
// Every reply is bounded by kMaxHttpReplyBytes after decoding (cloud and LAN
// peers alike). A longer one is cut off as it arrives and comes back as the
// error reply {"Exception": kHttpReplyTooLarge, "err": 1, "msg": text for
// the user}; the first of an episode of such replies writes a daily-log line.

#include "foundation/DebugSink.h"
#include "foundation/HttpTransport.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ktv {

class LimitEpisode;

// A call's reply as PostWebPage and GetWebPage return it, and whether
// nothing answered at all: no route, refused, DNS, time-out, TLS. An answer
// of any kind (an error status, an HTML page, a reply over its size limit)
// is not unreachable; neither is a call aborted by its own thread.
struct HttpCallResult {
    std::string body;
    bool unreachable = false;
};

// Why GetUrlFile wrote no file: the message, and whether nothing answered
// (as HttpCallResult::unreachable; a file that cannot be written is not).
struct HttpFileError {
    std::string message;
    bool unreachable = false;
};

struct HttpApiOptions {
    // The terminal's and the agent's clients differ in these.
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds responseTimeout{30000};
    // GetUrlStream's limits; zero means libcurl's defaults.
    std::chrono::milliseconds streamConnectTimeout{30000};
    std::chrono::milliseconds streamResponseTimeout{30000};
    // Send "login-user-id" with the standard headers.
    bool sendLoginUserId = true;
    // Address fragments whose calls get three attempts 500 ms apart.
    std::vector<std::string> retryPaths{"/print/confirm", "/print/summary/confirm"};
    std::chrono::milliseconds retryPause{500};
    int retryAttempts = 3;
    // Venues behind intercepting proxies may need to accept any certificate.
    bool acceptAnyCertificate = false;

    static HttpApiOptions terminal();
    static HttpApiOptions agent();
};

class HttpApi {
public:
    // `debug` receives the call records and may be null (nothing recorded).
    explicit HttpApi(HttpApiOptions options = HttpApiOptions::terminal(), DebugSink *debug = nullptr);
    ~HttpApi();
    HttpApi(const HttpApi &) = delete;
    HttpApi &operator=(const HttpApi &) = delete;

    // The standard call. One parameter: POST it as the raw UTF-8 body with
    // the standard headers. Two or more: POST them as form fields without
    // headers. None: GET with the standard headers. Switches debug mode on
    // from the login reply and records the call (except "/ping").
    std::string PostWebPage(const std::string &Url, const std::vector<std::string> &Parameters,
                            const std::string &contentType = {});
    // PostWebPage, telling an answer apart from no answer.
    HttpCallResult postWebPageResult(const std::string &Url, const std::vector<std::string> &Parameters,
                                     const std::string &contentType = {});
    // Same request forms, no standard headers, one attempt, nothing recorded.
    std::string PostWebPageNoHeader(const std::string &Url, const std::vector<std::string> &Parameters,
                                    const std::string &contentType = {});
    // For the venue's own devices (the song server, set-top boxes): as
    // PostWebPageNoHeader, but with the standard headers that hold no secret
    // ("client-ver", "deviceMac" and, where this client sends it,
    // "login-user-id", in that order). The cloud's token never goes to the
    // LAN: there is no "Authorization" header at all.
    std::string PostWebPageNoToken(const std::string &Url, const std::vector<std::string> &Parameters,
                                   const std::string &contentType = {});
    // Plain GET without headers; certificates are always verified.
    std::string GetWebPage(const std::string &Url);
    // GetWebPage, telling an answer apart from no answer. A certificate it
    // refuses counts as an answer: a peer was there to present it.
    HttpCallResult getWebPageResult(const std::string &Url);
    // Download the body into `stream`. Returns false (and leaves nothing
    // written) on a transport failure or a body over `maxBytes`; the body is
    // held in memory until it is complete.
    bool GetUrlStream(const std::string &Url, std::ostream &stream, std::uint64_t maxBytes = kMaxHttpReplyBytes);
    // Download the body into the file `target` (created or replaced) as it
    // arrives, never holding it in memory, with GetUrlStream's request. On
    // failure the file is removed and the error is the transport's message,
    // kHttpReplyTooLarge when the body passed `maxBytes` (the download stops
    // there), or a message naming the file that could not be written.
    [[nodiscard]] tl::expected<std::uint64_t, HttpFileError> GetUrlFile(const std::string &Url,
                                                                        const std::filesystem::path &target,
                                                                        std::uint64_t maxBytes);

    // Told the end of every PostWebPage and GetWebPage call (not the LAN
    // forms, not downloads): its address and whether anything answered
    // (aborted calls are not told). Runs on the calling thread, after the
    // call, under no lock of the client; must not block. Empty: nobody.
    void setReachabilityObserver(std::function<void(const std::string &url, bool answered)> observer);

    void setToken(std::string token);
    void setClientVer(std::string clientVer);
    void setDeviceMac(std::string mac);
    void setLoginUserId(std::string id);
    std::string token() const;

    const HttpApiOptions &options() const { return m_options; }

    // The error reply for a transport failure, valid JSON whatever the
    // message holds.
    static std::string errorReply(const std::string &message);
    // The error reply for a reply over `maxBytes`: errorReply of
    // kHttpReplyTooLarge with a "msg" that names the limit.
    static std::string tooLargeReply(std::uint64_t maxBytes);

    // Replies refused for their size (diagnostics and tests).
    std::uint64_t oversizedReplies() const;

private:
    std::vector<std::string> standardHeaders() const;
    // The standard headers after "Authorization".
    std::vector<std::string> identityHeaders() const;
    std::string postOnce(const std::string &Url, const std::vector<std::string> &Parameters,
                         const std::string &contentType, const std::vector<std::string> &headers);
    void record(const std::string &Url, const std::vector<std::string> &Parameters, const std::string &result);
    void tellReachability(const std::string &Url, const HttpCallResult &result, bool aborted);

    HttpApiOptions m_options;
    DebugSink *m_debug;
    mutable std::mutex m_lock;
    std::string m_token;
    std::string m_clientVer;
    std::string m_deviceMac;
    std::string m_loginUserId;
    std::function<void(const std::string &, bool)> m_reachability;
    // Replies refused for their size: one daily-log line per episode.
    const std::unique_ptr<LimitEpisode> m_replyLimit;
};

// Replace the values of members that carry credentials ("Token", "token",
// "Authorization" ...) and the "SP_Value" of the venue password parameters
// ("PosJiTuiChuMiMa", "DaTingDianDanGuanJiMiMa") anywhere in a JSON text's
// tree, so records and logs never hold them in the clear. Call records go
// through the same redaction. Returns the text unchanged if it is not JSON
// (or is nested too deep to be read as JSON).
std::string redactSecrets(const std::string &jsonText);

} // namespace ktv
