/*
 * Serves pattern bodies of any requested length through a LocalHttpServer without holding them in
 * memory. The plain and chunked handlers cut each write from one shared precomputed block. The
 * gzip handler streams a compressed copy that gzipOf builds once per size and caches under a
 * mutex. Every handler reads the length from the first regex capture of the path, counts the
 * request, and adds each byte the sink accepts to m_wireBytes, so tests can see how much of a
 * reply left the server.
 */
#include "support/LargeReplyServer.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace ktv::test {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Pattern bytes from `offset`, at most one block: a piece of one block
// made once, as the pattern repeats.
std::string_view patternPiece(std::uint64_t offset, std::uint64_t length)
{
    // The block is 23 bytes longer than kBlock, so a full block can start at any phase 0 to 22 of
    // the pattern and still fit.
    static const std::string base = [] {
        std::string b(kBlock + 23, '\0');
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = patternByte(i);
        return b;
    }();
    // Because the pattern repeats every 23 bytes, starting at offset % 23 yields the same bytes as
    // starting at offset. For offset 100 and length 200000 the piece is base[8, 8+65536), and
    // base[8] equals patternByte(100). A piece never exceeds kBlock, so callers loop.
    return std::string_view(base).substr(offset % 23, static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlock)));
}

std::uint64_t sizeOf(const httplib::Request &req)
{
    // The number captured by (\d+) in the route pattern is the body length.
    return std::stoull(req.matches[1].str());
}

} // namespace

bool isPattern(const std::string &body, std::uint64_t size)
{
    if (body.size() != size)
        return false;
    for (std::uint64_t i = 0; i < size; ++i)
        if (body[i] != patternByte(i))
            return false;
    return true;
}

LargeReplyServer::LargeReplyServer()
{
    auto &server = m_server.server();
    // The client stops reading once a reply is over its limit; the server
    // must not wait long on a socket nobody drains.
    server.set_write_timeout(5, 0);

    auto plain = [this](const httplib::Request &req, httplib::Response &res) {
        ++m_requests;
        const std::uint64_t size = sizeOf(req);
        // Content-Length is announced from the size. The library then calls the provider with
        // growing offsets and the lengths it wants, and each call sends at most one block.
        res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     const std::string_view piece = patternPiece(offset, length);
                                     if (!sink.write(piece.data(), piece.size()))
                                         return false;
                                     m_wireBytes += piece.size();
                                     return true;
                                 });
    };
    auto chunked = [this](const httplib::Request &req, httplib::Response &res) {
        ++m_requests;
        // The chunked provider gets no usable offset from the library, so progress is kept in a
        // shared counter that the copied lambda carries from call to call.
        auto sent = std::make_shared<std::uint64_t>(0);
        const std::uint64_t size = sizeOf(req);
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, sent, size](std::size_t, httplib::DataSink &sink) {
                                             // Once every byte is out, done() ends the chunked
                                             // stream. A failed write returns false instead, which
                                             // abandons the reply.
                                             if (*sent == size) {
                                                 sink.done();
                                                 return true;
                                             }
                                             const std::string_view piece = patternPiece(*sent, size - *sent);
                                             if (!sink.write(piece.data(), piece.size()))
                                                 return false;
                                             *sent += piece.size();
                                             m_wireBytes += piece.size();
                                             return true;
                                         });
    };
    auto gzip = [this](const httplib::Request &req, httplib::Response &res) {
        ++m_requests;
        const auto body = gzipOf(sizeOf(req));
        // An explicit encoding, and a content type the server never
        // compresses itself: the bytes go out as they are.
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     // Clamps to what remains of the compressed body, so a request
                                     // reaching past its end sends only the tail.
                                     const std::size_t n = std::min(length, body->size() - offset);
                                     if (!sink.write(body->data() + offset, n))
                                         return false;
                                     m_wireBytes += n;
                                     return true;
                                 });
    };
    // The trailing .* lets anything that follows the number still match the route.
    for (const auto &[pattern, handler] : {std::pair{R"(/plain/(\d+).*)", httplib::Server::Handler(plain)},
                                           std::pair{R"(/chunked/(\d+).*)", httplib::Server::Handler(chunked)},
                                           std::pair{R"(/gzip/(\d+).*)", httplib::Server::Handler(gzip)}}) {
        server.Get(pattern, handler);
        server.Post(pattern, handler);
    }
}

std::string LargeReplyServer::start()
{
    m_server.start();
    return m_server.baseUrl();
}

std::shared_ptr<const std::string> LargeReplyServer::gzipOf(std::uint64_t size)
{
    std::lock_guard lock(m_lock);
    // operator[] inserts an empty pointer the first time a size is asked for, and the code below
    // fills it; later calls for the same size return the stored stream.
    auto &made = m_gzip[size];
    if (made)
        return made;
    z_stream z{};
    // 16 + 15 window bits: a gzip wrapper, as a web server sends it.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot start");
    auto out = std::make_shared<std::string>();
    std::string chunk(kBlock, '\0');
    // Feeds the pattern in at most one block at a time. The last piece is deflated with Z_FINISH,
    // so the stream is closed with its gzip trailer.
    for (std::uint64_t at = 0;;) {
        const std::string_view piece = patternPiece(at, size - at);
        at += piece.size();
        const int flush = at == size ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        // Drains deflate output in block-sized chunks. A completely filled output buffer means
        // more output may be pending, so it repeats until deflate leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef *>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out->append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&z);
    made = out;
    return made;
}

} // namespace ktv::test
