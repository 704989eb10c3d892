#pragma once
// The limits of the terminal's LAN HTTP service (LanHttpServer) and its
// count of refusals; apart from the server so that users of the services
// need not see the HTTP library.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ktv {

// Request line with its line end; longer: 414.
inline constexpr std::size_t kLanMaxRequestLine = 8192;
// One header line with its line end; longer: 431.
inline constexpr std::size_t kLanMaxHeaderLine = 8192;
// Header lines of one request; more: 431.
inline constexpr std::size_t kLanMaxHeaderCount = 64;
// Request line and headers together; more: 431.
inline constexpr std::size_t kLanMaxHeaderBytes = 32 * 1024;
// A request body after decoding; a print notice is a few kilobytes. More: 413.
inline constexpr std::size_t kLanMaxBodyBytes = 1024 * 1024;
// Connections served at once; one more is answered 503.
inline constexpr std::size_t kLanMaxConnections = 32;
// Connections from one address at once; one more is answered 503.
inline constexpr std::size_t kLanMaxConnectionsPerPeer = 8;
// Connections the system holds until the service takes them (and answers
// those beyond its share 503). The library listens with 5: a burst of
// connections then waits for SYN retries, seconds each, instead of an
// answer.
inline constexpr int kLanListenBacklog = 128;
// Wait for the first byte of a request (and between kept-alive requests).
inline constexpr std::chrono::milliseconds kLanIdleTimeout{2000};
// From a request's first byte to its last.
inline constexpr std::chrono::milliseconds kLanRequestDeadline{10000};
// From an answer's first byte to its last.
inline constexpr std::chrono::milliseconds kLanWriteDeadline{10000};

struct LanHttpLimits {
    std::size_t maxRequestLine = kLanMaxRequestLine;
    std::size_t maxHeaderLine = kLanMaxHeaderLine;
    std::size_t maxHeaderCount = kLanMaxHeaderCount;
    std::size_t maxHeaderBytes = kLanMaxHeaderBytes;
    std::size_t maxBodyBytes = kLanMaxBodyBytes;
    std::size_t maxConnections = kLanMaxConnections;
    std::size_t maxConnectionsPerPeer = kLanMaxConnectionsPerPeer;
    std::chrono::milliseconds idleTimeout = kLanIdleTimeout;
    std::chrono::milliseconds requestDeadline = kLanRequestDeadline;
    std::chrono::milliseconds writeDeadline = kLanWriteDeadline;
};

// Requests and connections refused so far, by limit.
struct LanHttpRefusals {
    std::uint64_t requestLine = 0; // 414
    std::uint64_t head = 0;        // 431
    std::uint64_t body = 0;        // 413
    std::uint64_t connections = 0; // 503
    std::uint64_t late = 0;        // not complete within the deadline: closed
};

} // namespace ktv
