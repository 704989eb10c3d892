#include "foundation/HttpApi.h"
#include "foundation/HttpTransport.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"

#include "support/LocalHttpServer.h"
#include "support/LoopbackListener.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace ktv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback port that takes connections (the kernel completes them from the
// backlog) but never reads or answers: the cloud hanging mid-request.
class SilentPeer {
public:
    SilentPeer()
    {
        m_fd = ktv::test::listenOnLoopback(16, m_port);
    }
    ~SilentPeer() { ::close(m_fd); }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Runs `call` on a thread of its own, sets `flag` after `delay` and returns
// how long the call went on after the flag was set, with its result.
template <typename Call>
auto abortAfter(std::atomic<bool> &flag, std::chrono::milliseconds delay, Call call)
{
    auto pending = std::async(std::launch::async, call);
    std::this_thread::sleep_for(delay);
    const auto setAt = Clock::now();
    flag = true;
    // Far below the 20 s time-outs the calls are given, so a call that does
    // not look at the flag fails here instead of hanging the test.
    const bool finished = pending.wait_for(5s) == std::future_status::ready;
    const auto after = Clock::now() - setAt;
    EXPECT_TRUE(finished) << "the call did not end after the flag was set";
    return std::make_pair(std::chrono::duration_cast<std::chrono::milliseconds>(after),
                          finished ? pending.get() : decltype(pending.get()){});
}

HttpRequest slowRequest(const std::string &url)
{
    HttpRequest req;
    req.method = HttpRequest::Method::Post;
    req.url = url;
    req.body = "{}";
    req.connectTimeout = 20s;
    req.responseTimeout = 20s;
    return req;
}

} // namespace

TEST(HttpAbort, FlagOfTheRequestEndsAnExchangeInFlight)
{
    SilentPeer peer;
    std::atomic<bool> stop{false};
    HttpRequest req = slowRequest(peer.url("/PROD/print/list"));
    req.abort = &stop;
    auto [after, reply] = abortAfter(stop, 300ms, [&] { return httpPerform(req); });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kHttpAborted);
    EXPECT_LT(after, 400ms);
}

TEST(HttpAbort, ThreadFlagMakesHttpApiCallsAbortableWithoutRetries)
{
    // A confirmation normally gets three attempts; a stopping worker must
    // not wait for the other two.
    SilentPeer peer;
    std::atomic<bool> stop{false};
    HttpApiOptions options = HttpApiOptions::terminal();
    options.connectTimeout = 20s;
    options.responseTimeout = 20s;
    test::RecordingDebugSink sink;
    HttpApi api(options, &sink);
    auto [after, reply] = abortAfter(stop, 300ms, [&] {
        ScopedHttpAbort scope(&stop);
        return api.PostWebPage(peer.url("/PROD/print/confirm"), {R"({"id":"1"})"});
    });
    EXPECT_LT(after, 400ms);
    EXPECT_EQ(GetJsonValue(reply, "err"), "1");
    EXPECT_EQ(GetJsonValue(reply, "Exception"), "aborted");
}

TEST(HttpAbort, SetFlagRefusesToStartAndOnlyItsOwnThreadIsAffected)
{
    std::atomic<int> requests{0};
    test::LocalHttpServer server;
    server.server().Post(".*", [&](const httplib::Request &, httplib::Response &res) {
        ++requests;
        res.set_content(R"({"err":"0"})", "application/json");
    });
    server.start();
    HttpApi api;
    const std::string url = server.baseUrl() + "/PROD/comm/sysDate";

    std::atomic<bool> stopped{true};
    std::atomic<bool> running{false};
    {
        ScopedHttpAbort scope(&stopped);
        EXPECT_EQ(GetJsonValue(api.PostWebPage(url, {"{}"}), "Exception"), "aborted");
        EXPECT_EQ(GetJsonValue(api.PostWebPageNoHeader(url, {"{}"}), "Exception"), "aborted");
        EXPECT_EQ(requests, 0) << "an aborted call must not reach the peer";

        // Another thread is not stopped by this thread's flag.
        auto other = std::async(std::launch::async, [&] { return api.PostWebPage(url, {"{}"}); }).get();
        EXPECT_EQ(GetJsonValue(other, "err"), "0");

        // A request's own flag takes the place of the thread's.
        HttpRequest req = slowRequest(url);
        req.abort = &running;
        auto reply = httpPerform(req);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, 200);

        // Holders nest; the inner one's flag applies while it lives.
        {
            ScopedHttpAbort inner(&running);
            EXPECT_EQ(GetJsonValue(api.PostWebPage(url, {"{}"}), "err"), "0");
        }
        EXPECT_EQ(ScopedHttpAbort::current(), &stopped);
    }
    EXPECT_EQ(ScopedHttpAbort::current(), nullptr);
    EXPECT_EQ(GetJsonValue(api.PostWebPage(url, {"{}"}), "err"), "0");
    EXPECT_EQ(requests, 4);
}
