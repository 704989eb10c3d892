#pragma once
// A real local HTTP server whose replies are as long as the address asks,
// for tests of reply limits. Bodies are made while they are sent (the
// server holds none of them), byte i being patternByte(i):
//   /plain/<n>    n bytes with Content-Length
//   /chunked/<n>  n bytes in chunks, no length announced
//   /gzip/<n>     Content-Encoding gzip: a few kilobytes per megabyte on the
//                 wire, n bytes once inflated
// Every path answers GET and POST; a query is ignored. wireBytes() counts
// the body bytes the server managed to hand to its sockets.

#include "support/LocalHttpServer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ktv::test {

// Byte i of every body: a period that is not a power of two, so a cut or a
// shifted piece shows.
inline char patternByte(std::uint64_t i)
{
    return static_cast<char>('a' + i % 23);
}

// Whether `body` is exactly the first `size` pattern bytes.
bool isPattern(const std::string &body, std::uint64_t size);

class LargeReplyServer {
public:
    LargeReplyServer();
    // Starts serving; returns the base address "http://127.0.0.1:<port>".
    std::string start();
    std::string baseUrl() const { return m_server.baseUrl(); }

    // Body bytes handed to the sockets so far, all replies together.
    std::uint64_t wireBytes() const { return m_wireBytes.load(); }
    // Requests answered so far.
    int requests() const { return m_requests.load(); }

    // The gzip stream of the first `size` pattern bytes (made once per size
    // and kept; call it before measuring memory to keep it out of the
    // measurement).
    std::shared_ptr<const std::string> gzipOf(std::uint64_t size);

private:
    LocalHttpServer m_server;
    std::atomic<std::uint64_t> m_wireBytes{0};
    std::atomic<int> m_requests{0};
    std::mutex m_lock;
    std::map<std::uint64_t, std::shared_ptr<const std::string>> m_gzip;
};

} // namespace ktv::test
