#include "foundation/HttpApi.h"
#include "foundation/JsonValue.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LocalHttpServer.h"
#include "support/RawHttpPeer.h"
#include "support/LoopbackListener.h"
#include "support/RecordingDebugSink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

using namespace ktv;
using json = nlohmann::ordered_json;
using ktv::test::LocalHttpServer;

namespace {

struct Seen {
    std::mutex m;
    std::vector<httplib::Request> requests;
    void add(const httplib::Request &r)
    {
        std::lock_guard l(m);
        requests.push_back(r);
    }
    httplib::Request last()
    {
        std::lock_guard l(m);
        return requests.back();
    }
};

// A TCP peer that drops the first `drops` connections without answering,
// then answers every later one with a fixed HTTP reply: a transport failure
// the client must retry past.
class FlakyPeer {
public:
    FlakyPeer(int drops, std::string body) : m_drops(drops), m_body(std::move(body))
    {
        m_fd = ktv::test::listenOnLoopback(8, m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FlakyPeer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    void run()
    {
        while (!m_stop) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            ++m_connections;
            if (m_connections > m_drops) {
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + m_body;
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    int m_fd = -1, m_port = 0, m_drops;
    std::string m_body;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A loopback port with nothing listening on it.
int closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class HttpApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto echo = [this](const httplib::Request &req, httplib::Response &res) {
            seen.add(req);
            auto it = replies.find(req.path);
            if (auto st = statuses.find(req.path); st != statuses.end())
                res.status = st->second;
            res.set_content(it != replies.end() ? it->second : std::string(R"({"err":"0","data":{}})"),
                            "application/json");
        };
        server.server().Get(".*", echo);
        server.server().Post(".*", echo);
        server.start();
        api.setToken("tok-secret");
        api.setClientVer("226");
        api.setDeviceMac("AA:BB:CC:DD:EE:FF");
        api.setLoginUserId("0");
    }

    std::string url(const std::string &path) const { return server.baseUrl() + "/PROD" + path; }

    // Reply bodies and statuses by path; the rest answer a plain success.
    std::map<std::string, std::string> replies;
    std::map<std::string, int> statuses;
    Seen seen;
    LocalHttpServer server;
    test::RecordingDebugSink sink;
    HttpApi api{HttpApiOptions::terminal(), &sink};
};

} // namespace

TEST_F(HttpApiTest, RequestFormsFollowTheNumberOfParameters)
{
    // One entry: the raw body with the four standard headers.
    api.PostWebPage(url("/print/info"), {R"({"ID":"7"})"}, "application/json");
    auto r = seen.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"ID":"7"})");
    EXPECT_EQ(r.get_header_value("Authorization"), "Bearer tok-secret");
    EXPECT_EQ(r.get_header_value("client-ver"), "226");
    EXPECT_EQ(r.get_header_value("deviceMac"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(r.get_header_value("login-user-id"), "0");
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");

    // Two entries: a form, without any of the standard headers.
    api.PostWebPage(url("/form"), {"name=张三", "room=A 01&x"});
    r = seen.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("deviceMac"));
    EXPECT_EQ(r.get_param_value("name"), "张三");
    EXPECT_EQ(r.get_param_value("room"), "A 01&x");

    // None: a GET with the standard headers.
    api.PostWebPage(url("/check"), {});
    r = seen.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.get_header_value("Authorization"), "Bearer tok-secret");

    // The agent's client sends three headers only.
    HttpApi agent(HttpApiOptions::agent(), nullptr);
    agent.setToken("t2");
    agent.PostWebPage(url("/x"), {"{}"});
    r = seen.last();
    EXPECT_EQ(r.get_header_value("Authorization"), "Bearer t2");
    EXPECT_FALSE(r.has_header("login-user-id"));

    // Without credentials headers: nothing standard is sent.
    api.PostWebPageNoHeader(url("/relay"), {"{}"});
    EXPECT_FALSE(seen.last().has_header("Authorization"));
}

TEST_F(HttpApiTest, HttpErrorStatusIsAReplyNotAFailure)
{
    replies["/PROD/denied"] = "401 Unauthorized";
    statuses["/PROD/denied"] = 401;
    EXPECT_EQ(api.PostWebPage(url("/denied"), {"{}"}), "401 Unauthorized");
}

TEST(HttpApiRetry, ConfirmationSurvivesTwoTransportFailures)
{
    const std::string ok = R"({"err":"0","msg":"ok"})";
    struct Row {
        const char *path;
        HttpApiOptions options;
        int expectedConnections;
        bool succeeds;
    };
    const std::vector<Row> rows{
        {"/PROD/print/confirm", HttpApiOptions::terminal(), 3, true},
        {"/PROD/print/summary/confirm", HttpApiOptions::terminal(), 3, true},
        {"/PROD/print/info", HttpApiOptions::terminal(), 1, false},
        {"/PROD/print/confirm", HttpApiOptions::agent(), 3, true},
        {"/PROD/print/summary/confirm", HttpApiOptions::agent(), 1, false},
    };
    for (const auto &row : rows) {
        FlakyPeer peer(2, ok);
        test::RecordingDebugSink sink;
        HttpApi api(row.options, &sink);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string result =
            api.PostWebPage("http://127.0.0.1:" + std::to_string(peer.port()) + row.path, {"{}"});
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(peer.connections(), row.expectedConnections) << row.path;
        if (row.succeeds) {
            EXPECT_EQ(result, ok) << row.path;
            EXPECT_GE(elapsed, std::chrono::milliseconds(1000)) << "two pauses of 500 ms";
        } else {
            EXPECT_EQ(json::parse(result).value("err", 0), 1) << row.path;
        }
    }
}

TEST_F(HttpApiTest, DebugModeIsSwitchedOnOnlyByTheLoginReply)
{
    replies["/PROD/other"] = R"({"err":"0","IsDebug":"1"})";
    api.PostWebPage(url("/other"), {"{}"});
    EXPECT_FALSE(sink.isDebugMode());

    replies["/PROD/oauth/device"] = R"({"err":"0","IsDebug":"0","Token":"abc"})";
    api.PostWebPage(url("/oauth/device"), {"{}"});
    EXPECT_FALSE(sink.isDebugMode());

    replies["/PROD/oauth/device"] = R"({"err":"0","IsDebug":"1","Token":"abc"})";
    api.PostWebPage(url("/oauth/device"), {"{}"});
    EXPECT_TRUE(sink.isDebugMode());

    // Never off again in the run.
    replies["/PROD/oauth/device"] = R"({"err":"0","IsDebug":"0"})";
    api.PostWebPage(url("/oauth/device"), {"{}"});
    EXPECT_TRUE(sink.isDebugMode());
}

TEST_F(HttpApiTest, CallsAreRecordedByOutcomeButNeverPing)
{
    replies["/PROD/fail"] = R"({"err":"1","msg":"no"})";
    replies["/PROD/ping"] = R"({"err":"1"})";
    replies["/PROD/oauth/device"] = R"({"err":"0","Token":"secret-token","data":{"token":"t"}})";

    api.PostWebPage(url("/ok"), {R"({"a":1})"});
    api.PostWebPage(url("/fail"), {R"({"b":2})"});
    api.PostWebPage(url("/ping"), {"{}"});
    api.PostWebPage(url("/oauth/device"), {R"({"Mac":"AA"})"});
    api.PostWebPage(url("/form"), {"a=1", "b=2"});

    ASSERT_EQ(sink.always().size(), 1u);
    const json expected = {{"API", url("/fail")},
                           {"PARAMS", {{"b", 2}}},
                           {"RESULT", {{"err", "1"}, {"msg", "no"}}}};
    EXPECT_EQ(sink.always()[0], "1" + expected.dump());

    // Routine calls go to the debug-only channel; the sink drops them unless
    // debug mode is on. "/ping" is never handed over.
    ASSERT_EQ(sink.debugOnly().size(), 3u);
    EXPECT_EQ(sink.debugOnly()[0].substr(0, 1), "0");
    for (const auto &rec : sink.debugOnly())
        EXPECT_EQ(rec.find("/ping"), std::string::npos);

    // The login reply's token never reaches a record in the clear.
    const json login = json::parse(sink.debugOnly()[1].substr(1));
    EXPECT_EQ(login["RESULT"]["Token"], "***");
    EXPECT_EQ(login["RESULT"]["data"]["token"], "***");
    EXPECT_EQ(sink.debugOnly()[1].find("secret-token"), std::string::npos);

    // A form's parameters are not JSON, so PARAMS is left out.
    const json form = json::parse(sink.debugOnly()[2].substr(1));
    EXPECT_FALSE(form.contains("PARAMS"));
    EXPECT_TRUE(form.contains("RESULT"));
}

TEST(HttpApiFailure, TransportFailureGivesAParseableErrorReply)
{
    test::RecordingDebugSink sink;
    HttpApi api(HttpApiOptions::terminal(), &sink);
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/PROD/oauth/device";

    const json reply = json::parse(api.PostWebPage(url, {"{}"}));
    EXPECT_EQ(reply["err"], 1);
    EXPECT_FALSE(reply["Exception"].get<std::string>().empty());
    // The failure is recorded even with debug mode off.
    ASSERT_EQ(sink.always().size(), 1u);
    EXPECT_EQ(json::parse(sink.always()[0].substr(1))["RESULT"]["err"], 1);

    EXPECT_EQ(json::parse(api.GetWebPage(url))["err"], 1);
    EXPECT_EQ(json::parse(api.PostWebPageNoHeader(url, {"{}"}))["err"], 1);

    std::ostringstream out;
    EXPECT_FALSE(api.GetUrlStream(url, out));
    EXPECT_TRUE(out.str().empty());

    // A message with quotes, backslashes and control characters still
    // gives valid JSON carrying the message unchanged.
    const std::string nasty = "say \"no\" \\ \n\t end";
    const json e = json::parse(HttpApi::errorReply(nasty));
    EXPECT_EQ(e["Exception"], nasty);
    EXPECT_EQ(e.begin().key(), "Exception");
}

// A TLS peer on loopback with a certificate no one signed: the cloud behind
// an intercepting proxy, as venues that accept any certificate have it.
class SelfSignedTlsServer {
public:
    bool start()
    {
        test::ChildProcess req;
        const std::string key = (m_dir / "key.pem").string(), cert = (m_dir / "cert.pem").string();
        if (!req.start({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
                       (m_dir / "req.err").string()) ||
            req.waitForExit(std::chrono::seconds(30)) != 0)
            return false;
        m_port = test::freeLoopbackPort();
        return m_server.startUntilReady({"/usr/bin/openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(m_port), "-cert", cert, "-key", key, "-www"},
                                        (m_dir / "server.err").string(), "ACCEPT", std::chrono::seconds(10));
    }
    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string error() const { return m_server.lastError(); }

private:
    test::TempDir m_dir;
    test::ChildProcess m_server;
    int m_port = 0;
};

// GetWebPage verifies certificates whatever the venue says. A certificate it
// refuses still means the cloud answered, so whoever waits for the cloud (the
// start, the outage notice) must not wait for ever at such a venue; only a
// peer that never answered is an outage.
TEST(HttpApiTls, ARefusedCertificateIsAnAnswerAndOnlyNoPeerIsAnOutage)
{
    SelfSignedTlsServer tls;
    ASSERT_TRUE(tls.start()) << tls.error();
    HttpApiOptions options = HttpApiOptions::terminal();
    options.acceptAnyCertificate = true;
    HttpApi api(options);
    std::vector<std::pair<std::string, bool>> seen;
    api.setReachabilityObserver([&seen](const std::string &url, bool answered) { seen.emplace_back(url, answered); });

    struct Case {
        std::string url;
        bool unreachable;
    };
    const Case cases[] = {
        {tls.url("/check/server"), false},
        {"https://127.0.0.1:" + std::to_string(closedPort()) + "/check/server", true},
    };
    for (const Case &c : cases) {
        seen.clear();
        const HttpCallResult call = api.getWebPageResult(c.url);
        EXPECT_EQ(call.unreachable, c.unreachable) << c.url << ": " << call.body;
        // Either way the caller gets the error reply, never a page.
        const json reply = json::parse(call.body);
        EXPECT_EQ(reply["err"], 1) << c.url;
        ASSERT_EQ(seen.size(), 1u) << c.url;
        EXPECT_EQ(seen[0].second, !c.unreachable) << c.url;
    }

    // The calls that honour the setting reach the same server.
    std::ostringstream page;
    EXPECT_TRUE(api.GetUrlStream(tls.url("/"), page));
    EXPECT_NE(page.str().find("<HTML>"), std::string::npos) << page.str();
}

TEST_F(HttpApiTest, GetUrlStreamCopiesTheBody)
{
    std::string blob(100000, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>(i * 7);
    replies["/static/blob"] = blob;
    std::ostringstream out;
    EXPECT_TRUE(api.GetUrlStream(server.baseUrl() + "/static/blob", out));
    EXPECT_EQ(out.str().size(), blob.size());
    EXPECT_TRUE(out.str() == blob);
}

TEST_F(HttpApiTest, VenuePasswordsInTheParameterListAreRedactedInRecords)
{
    replies["/PROD/system/syspara/list"] =
        R"({"err":"0","data":[{"SP_ID":"PosJiTuiChuMiMa","SP_Value":"8888"},)"
        R"({"SP_ID":"TaiPiaoDaYinCiShu","SP_Value":"2"},)"
        R"({"SP_Value":"6666","SP_ID":"DaTingDianDanGuanJiMiMa"},)"
        R"({"SP_ID":"HuaDanTiHuanMing","SP_Value":"8888"}]})";
    sink.switchDebugModeOn();
    const std::string reply = api.PostWebPage(url("/system/syspara/list"), {"{}"});
    // The caller still gets the values; only the record hides them.
    EXPECT_EQ(GetJsonValue(reply, "data[0].SP_Value"), "8888");

    ASSERT_EQ(sink.debugOnly().size(), 1u);
    const json rec = json::parse(sink.debugOnly()[0].substr(1));
    const json &data = rec["RESULT"]["data"];
    EXPECT_EQ(data[0]["SP_Value"], "***");
    EXPECT_EQ(data[1]["SP_Value"], "2");
    EXPECT_EQ(data[2]["SP_Value"], "***");
    // Another parameter with the same value is no secret.
    EXPECT_EQ(data[3]["SP_Value"], "8888");
    EXPECT_EQ(sink.debugOnly()[0].find("6666"), std::string::npos);

    // The same redaction serves texts recorded elsewhere.
    EXPECT_EQ(redactSecrets(R"([{"SP_ID":"PosJiTuiChuMiMa","SP_Value":1234}])"),
              R"([{"SP_ID":"PosJiTuiChuMiMa","SP_Value":"***"}])");
}

TEST_F(HttpApiTest, OnlyHttpAndHttpsAreFetchedAlsoAfterARedirect)
{
    // The page hands addresses to PostWebPageNoHeader; none may read a
    // local file or talk another protocol to a LAN host.
    test::TempDir dir;
    const auto secretFile = dir / "hostname";
    test::writeFile(secretFile, "venue-pc-secret\n");
    FlakyPeer listener(0, "reply");

    LocalHttpServer redirector;
    auto toFile = [&](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("file://" + secretFile.string());
    };
    redirector.server().Get("/to-file", toFile);
    redirector.server().Post("/to-file", toFile);
    redirector.server().Get("/to-http", [&](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(url("/landed"));
    });
    redirector.start();
    replies["/PROD/landed"] = R"({"err":"0","msg":"landed"})";

    const std::string dictUrl = "dict://127.0.0.1:" + std::to_string(listener.port()) + "/d:word";
    const std::string refused[] = {
        "file://" + secretFile.string(),
        dictUrl,
        "gopher://127.0.0.1:" + std::to_string(listener.port()) + "/",
        redirector.baseUrl() + "/to-file",
    };
    for (const auto &address : refused) {
        SCOPED_TRACE(address);
        for (const std::string &reply :
             {api.PostWebPageNoHeader(address, {}), api.PostWebPage(address, {"{}"}), api.GetWebPage(address)}) {
            EXPECT_EQ(GetJsonValue(reply, "err"), "1") << reply;
            EXPECT_EQ(reply.find("venue-pc-secret"), std::string::npos);
        }
        std::ostringstream out;
        EXPECT_FALSE(api.GetUrlStream(address, out));
    }
    EXPECT_EQ(listener.connections(), 0);

    // Redirects within http still work.
    EXPECT_EQ(GetJsonValue(api.GetWebPage(redirector.baseUrl() + "/to-http"), "msg"), "landed");
}

// The call for the venue's own devices, as the peer receives it: the
// standard headers that hold no secret, with their values and in their
// order, the token nowhere, the standard call's request forms, and no
// record of the call.
TEST(HttpApiNoToken, CarriesTheHeadersThatHoldNoSecretInTheirOrder)
{
    const std::vector<std::string> names{"Authorization", "client-ver", "deviceMac", "login-user-id"};
    const std::vector<std::string> all{"client-ver: 226", "deviceMac: AA:BB:CC:DD:EE:FF", "login-user-id: 7"};
    struct Row {
        const char *name;
        HttpApiOptions options;
        std::vector<std::string> parameters;
        const char *requestLine; // up to the path
        std::vector<std::string> headers;
    };
    const std::vector<Row> rows = {
        {"one body", HttpApiOptions::terminal(), {R"({"room_ip":"10.0.0.7"})"}, "POST /room/open ", all},
        {"no body: a GET", HttpApiOptions::terminal(), {}, "GET /room/open ", all},
        {"a form goes without headers, as every form", HttpApiOptions::terminal(), {"a=1", "b=2"},
         "POST /room/open ", {}},
        {"the agent's client has no login-user-id", HttpApiOptions::agent(), {"{}"}, "POST /room/open ",
         {all[0], all[1]}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        test::RawHttpPeer peer("127.0.0.1", test::freeLoopbackPort(), R"({"errcode":"200"})");
        ASSERT_TRUE(peer.start()) << peer.lastError();
        test::RecordingDebugSink sink;
        HttpApi api(row.options, &sink);
        api.setToken("tok-secret-4711");
        api.setClientVer("226");
        api.setDeviceMac("AA:BB:CC:DD:EE:FF");
        api.setLoginUserId("7");
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/room/open";
        EXPECT_EQ(api.PostWebPageNoToken(url, row.parameters), R"({"errcode":"200"})");
        const auto request = peer.waitRequest();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->rfind(row.requestLine, 0), 0u) << *request;
        EXPECT_EQ(test::RawHttpPeer::headerLines(*request, names), row.headers) << *request;
        EXPECT_EQ(request->find("tok-secret-4711"), std::string::npos) << *request;
        EXPECT_TRUE(sink.debugOnly().empty());
        EXPECT_TRUE(sink.always().empty());
    }
}
