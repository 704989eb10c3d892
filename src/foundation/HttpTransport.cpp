#include "foundation/HttpTransport.h"

#include "foundation/LimitEpisode.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ScopedHttpAbort.h"
#include "foundation/SecretText.h"

#include <curl/curl.h>

#include <mutex>

namespace ktv {

namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;

// How often a waiting exchange looks at its abort flag.
constexpr int kAbortPollMs = 100;

bool isSet(const std::atomic<bool> *flag)
{
    return flag && flag->load(std::memory_order_acquire);
}

// Runs the transfer through a multi handle so the wait for the peer can be
// cut into short slices and the abort flag read between them; libcurl's own
// progress callback is called only about once a second while a peer is
// silent, too slow for a stop that must not hold up a logout.
CURLcode performAbortable(CURL *h, const std::atomic<bool> *abort, bool &aborted)
{
    CurlMulti multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        if (isSet(abort)) {
            aborted = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h)
                    result = msg->data.result;
            }
            break;
        }
        // Without a flag there is nothing to look at between slices; a
        // longer slice saves wake-ups. libcurl's own time-outs end the wait
        // either way.
        if (curl_multi_poll(multi.get(), nullptr, 0, abort ? kAbortPollMs : 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

void globalInit()
{
    // curl_global_init is not thread-safe; the first call from any thread
    // does it once for the process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string *body = nullptr;
    std::ostream *stream = nullptr;
    std::uint64_t limit = kMaxHttpReplyBytes;
    std::uint64_t received = 0;
    bool overLimit = false;
};

// libcurl hands over the body after decoding its Content-Encoding, in
// pieces of at most CURL_MAX_WRITE_SIZE, so counting here bounds what an
// inflating reply can make of a few compressed bytes; the announced
// Content-Length would only bound the wire. Returning short makes libcurl
// end the transfer at once.
size_t onData(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *sink = static_cast<Sink *>(userdata);
    const size_t n = size * nmemb;
    if (n > sink->limit - sink->received) {
        sink->overLimit = true;
        return 0;
    }
    sink->received += n;
    if (sink->stream) {
        sink->stream->write(ptr, static_cast<std::streamsize>(n));
        if (!*sink->stream)
            return 0;
    } else {
        sink->body->append(ptr, n);
    }
    return n;
}

// Callers without an episode of their own (the debug uploader) share one.
LimitEpisode &transportEpisode()
{
    static LimitEpisode episode("HTTP reply body over its size limit after decoding");
    return episode;
}

} // namespace

namespace {

bool certificateRefused(CURLcode rc)
{
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
           rc == CURLE_SSL_INVALIDCERTSTATUS;
}

tl::expected<HttpResponse, std::string> perform(const HttpRequest &request, std::ostream *sink, CURLcode &rc);

} // namespace

tl::expected<HttpResponse, std::string> httpPerform(const HttpRequest &request, std::ostream *sink)
{
    CURLcode rc = CURLE_OK;
    auto reply = perform(request, sink, rc);
    if (request.failure)
        *request.failure = reply ? HttpFailure::None
                                 : certificateRefused(rc) ? HttpFailure::CertificateRefused : HttpFailure::Other;
    return reply;
}

namespace {

tl::expected<HttpResponse, std::string> perform(const HttpRequest &request, std::ostream *sink, CURLcode &rc)
{
    const std::atomic<bool> *abort = request.abort ? request.abort : ScopedHttpAbort::current();
    if (isSet(abort))
        return tl::unexpected(std::string(kHttpAborted));

    globalInit();
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return tl::unexpected(std::string("cannot create an HTTP handle"));

    HttpResponse response;
    Sink target{&response.body, sink, request.maxReplyBytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    // Worker threads call this; signals must not be used for time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Addresses come from the page and from cloud redirects too; only web
    // requests are made, never a local file read or another protocol sent to
    // a LAN host.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Cloud replies are sometimes compressed; let curl decode any it knows.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (request.responseTimeout.count() > 0) {
        // libcurl bounds the whole exchange; the connection and the reply each
        // get their own share, as the two separate limits would.
        const long total = static_cast<long>(request.connectTimeout.count() + request.responseTimeout.count());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
    }
    if (!request.verifyPeer) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    CurlList headers;
    auto addHeader = [&headers](const std::string &line) {
        curl_slist *next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (auto line : request.headers) {
        // Header values come partly from the cloud (the token); a line break
        // in one must not start a header or a request of its own.
        std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
        addHeader(line);
    }

    if (request.method == HttpRequest::Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // An empty content type means none: libcurl would otherwise claim a
        // form body.
        addHeader(request.contentType.empty() ? std::string("Content-Type:")
                                              : "Content-Type: " + request.contentType);
        // Large bodies must not wait for a "100 Continue" the server may never send.
        addHeader("Expect:");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    bool aborted = false;
    rc = performAbortable(h, abort, aborted);
    if (aborted)
        return tl::unexpected(std::string(kHttpAborted));
    if (target.overLimit) {
        LimitEpisode &episode = request.overLimit ? *request.overLimit : transportEpisode();
        episode.refuse(std::to_string(request.maxReplyBytes) + " bytes, " + redactAddress(request.url));
        return tl::unexpected(std::string(kHttpReplyTooLarge));
    }
    if (rc != CURLE_OK) {
        std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return tl::unexpected(std::move(msg));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace

std::string formEncode(const std::vector<std::string> &entries)
{
    globalInit();
    CurlHandle curl(curl_easy_init());
    std::string out;
    auto escape = [&curl](const std::string &s) {
        char *e = curl_easy_escape(curl.get(), s.data(), static_cast<int>(s.size()));
        std::string r = e ? e : "";
        curl_free(e);
        return r;
    };
    for (const auto &entry : entries) {
        if (!out.empty())
            out += '&';
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            out += escape(entry) + "=";
        } else {
            out += escape(entry.substr(0, eq)) + "=" + escape(entry.substr(eq + 1));
        }
    }
    return out;
}

} // namespace ktv
