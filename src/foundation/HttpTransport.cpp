#include "foundation/HttpTransport.h"

#include "foundation/ScopeGuard.h"

#include <curl/curl.h>

#include <mutex>

namespace ktv {

namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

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
};

size_t onData(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *sink = static_cast<Sink *>(userdata);
    const size_t n = size * nmemb;
    if (sink->stream) {
        sink->stream->write(ptr, static_cast<std::streamsize>(n));
        if (!*sink->stream)
            return 0;
    } else {
        sink->body->append(ptr, n);
    }
    return n;
}

} // namespace

tl::expected<HttpResponse, std::string> httpPerform(const HttpRequest &request, std::ostream *sink)
{
    globalInit();
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return tl::unexpected(std::string("cannot create an HTTP handle"));

    HttpResponse response;
    Sink target{&response.body, sink};
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    // Worker threads call this; signals must not be used for time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return tl::unexpected(std::move(msg));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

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
