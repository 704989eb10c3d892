#pragma once
// One blocking HTTP exchange over libcurl, with its own handle, so calls from
// different threads never share a connection. Used by the cloud API client
// and the debug uploader; nothing above this file touches libcurl.
//
// Every reply body is bounded: the bytes are counted as they arrive, after
// libcurl has decoded any Content-Encoding, so neither a long body nor a
// small gzip reply that inflates without end can hold more than the
// request's limit in memory (or in the caller's stream).

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ktv {

class LimitEpisode;

// A transport failure that callers treat apart from the rest: a peer that
// answered but whose certificate was refused has still answered, where a
// refused or timed-out connection means nothing did.
enum class HttpFailure {
    None,
    CertificateRefused,
    Other,
};

// The most reply-body bytes a request accepts unless it asks for another
// limit, counted after decoding. The cloud's largest replies (bill lists,
// the login with its bill format) are some hundred kilobytes; the song
// server's and the LAN's are smaller still.
inline constexpr std::uint64_t kMaxHttpReplyBytes = 16 * 1024 * 1024;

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
    // The most body bytes accepted after decoding; one more ends the
    // exchange with the error kHttpReplyTooLarge.
    std::uint64_t maxReplyBytes = kMaxHttpReplyBytes;
    // Where a reply over the limit is counted and logged once per episode.
    // Null: the transport's own episode, shared by every such caller.
    LimitEpisode *overLimit = nullptr;
    // When not null, set to the kind of failure of the exchange (None when
    // there was a reply).
    HttpFailure *failure = nullptr;
};

// The transport error of an exchange stopped by its abort flag.
inline constexpr const char *kHttpAborted = "aborted";
// The transport error of a reply whose body passed the request's limit.
inline constexpr const char *kHttpReplyTooLarge = "reply body over its size limit";

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Performs the request. Any HTTP status is a reply; only transport failures
// (no route, refused, time-out, TLS) are errors, with a readable message.
// If `sink` is given the body is streamed into it instead of `body`; after
// kHttpReplyTooLarge it holds the bytes up to the limit.
// Only "http" and "https" addresses are fetched, for the request and for
// every redirect; any other scheme is a transport error.
[[nodiscard]] tl::expected<HttpResponse, std::string> httpPerform(const HttpRequest &request,
                                                                  std::ostream *sink = nullptr);

// application/x-www-form-urlencoded body from "name=value" entries; an entry
// without '=' is a name with an empty value.
std::string formEncode(const std::vector<std::string> &entries);

} // namespace ktv
