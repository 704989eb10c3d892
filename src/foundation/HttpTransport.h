#pragma once
// One blocking HTTP exchange over libcurl, with its own handle, so calls from
// different threads never share a connection. Used by the cloud API client
// and the debug uploader; nothing above this file touches libcurl.

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ktv {

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    // Complete header lines ("Name: value"), sent in this order.
    std::vector<std::string> headers;
    std::string body;
    // Empty: no Content-Type header at all.
    std::string contentType;
    // Zero: no limit of our own (libcurl's defaults apply).
    std::chrono::milliseconds connectTimeout{0};
    // Limit for the reply after the connection is made; zero: no limit.
    std::chrono::milliseconds responseTimeout{0};
    // False accepts any server certificate (a venue setting, off by default).
    bool verifyPeer = true;
    // When it points to true the exchange does not start, or ends within
    // about 100 ms, with the error kHttpAborted. Null: the flag of the
    // thread's ScopedHttpAbort, if any, is used instead.
    const std::atomic<bool> *abort = nullptr;
};

// The transport error of an exchange stopped by its abort flag.
inline constexpr const char *kHttpAborted = "aborted";

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Performs the request. Any HTTP status is a reply; only transport failures
// (no route, refused, time-out, TLS) are errors, with a readable message.
// If `sink` is given the body is streamed into it instead of `body`.
// Only "http" and "https" addresses are fetched, for the request and for
// every redirect; any other scheme is a transport error.
[[nodiscard]] tl::expected<HttpResponse, std::string> httpPerform(const HttpRequest &request,
                                                                  std::ostream *sink = nullptr);

// application/x-www-form-urlencoded body from "name=value" entries; an entry
// without '=' is a name with an empty value.
std::string formEncode(const std::vector<std::string> &entries);

} // namespace ktv
