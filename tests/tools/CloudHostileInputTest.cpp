// The replacement cloud runs under every end-to-end test and the demo, so
// nothing a client sends may end it: each hostile request below goes to a
// real ktv-cloud over loopback, and the cloud must refuse it and then go on
// answering a normal login.

#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

using ktv::test::ChildProcess;
using ktv::test::CloudProcess;
using Json = nlohmann::ordered_json;

namespace {

// The MAC the cloud logs in as terminal CS0001, as expectAnswersNormally checks.
const char *kCashierMac = "02:4B:54:56:00:01";

// Reads a field as text whatever its JSON type: a string as is, anything else dumped, so err 1 and
// err "1" both give "1"; a non-object or a missing key gives an empty string.
std::string text(const Json &j, const char *key)
{
    if (!j.is_object() || !j.contains(key))
        return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Sends raw bytes (so headers can carry anything) and reads what comes back
// until the reply is complete, the peer closes, or the timeout passes.
std::string exchange(int port, const std::string &bytes, std::chrono::milliseconds timeout = std::chrono::seconds(3))
{
    // A raw socket instead of an HTTP client, so headers with any bytes and bodies of any size go
    // out unchanged.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A refused connect returns an empty reply, which statusOf reads as 0.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    // send may take only part of the buffer, so it loops until all is sent; MSG_NOSIGNAL turns a
    // peer that closes mid-body into a failed send instead of SIGPIPE, and whatever reply came is
    // still read.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    // Polls in 50 ms steps until the deadline; a quiet socket just loops.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, size_t(n));
        // The reply is complete once the bytes after the blank line reach Content-Length: with the
        // header end at 100 and "Content-Length: 20", reading stops at 124 bytes. The 16 skipped
        // is the length of "Content-Length: ", and stoul stops at the following \r. Without that
        // header it reads until close or timeout.
        auto end = reply.find("\r\n\r\n");
        auto length = reply.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos && length < end &&
            reply.size() >= end + 4 + std::stoul(reply.substr(length + 16)))
            break;
    }
    ::close(fd);
    return reply;
}

int statusOf(const std::string &reply)
{
    // 9 is the length of "HTTP/1.1 "; atoi reads "413 ..." as 413, and anything else, an empty
    // reply included, gives 0.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

Json bodyOf(const std::string &reply)
{
    auto end = reply.find("\r\n\r\n");
    // Parsing without exceptions gives a discarded value on bad JSON, which text() reads as empty.
    return end == std::string::npos ? Json() : Json::parse(reply.substr(end + 4), nullptr, false);
}

std::string post(const std::string &path, const std::string &body, const std::string &extraHeaders = {})
{
    // Connection: close makes the cloud close after replying, which ends exchange's read; each
    // extra header must end with \r\n.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string nested(size_t depth)
{
    // nested(2) is "[[]]": depth opening brackets followed by as many closing ones.
    return std::string(depth, '[') + std::string(depth, ']');
}

class CloudHostileInputTest : public ::testing::Test {
protected:
    // Each test starts its own cloud, so its records start empty.
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.lastError(); }

    // The cloud still runs and still logs a terminal in.
    void expectAnswersNormally()
    {
        auto login = cloud.post("/oauth/device", {{"Mac", kCashierMac}, {"IP", "127.0.0.1"}});
        EXPECT_EQ(login.status, 200) << cloud.stderrText();
        EXPECT_EQ(text(login.json, "err"), "0") << login.body;
        EXPECT_EQ(text(login.json["Current"], "ID"), "CS0001");
    }

    CloudProcess cloud;
};

// Each row sends one hostile request and checks the refusal, then a normal login must still work;
// the last part shows real-sized bodies are kept whole.
TEST_F(CloudHostileInputTest, RefusesOversizedAndDeeplyNestedBodies)
{
    struct Row {
        const char *name;
        std::function<void()> send;
    };
    const std::vector<Row> rows = {
        {"a body over the limit is refused, not kept",
         [&] {
             // A 4 MiB string; the 10 s timeout leaves room to send it. It must get 413 and leave
             // no log stored.
             const std::string big = "{\"Content\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}";
             EXPECT_EQ(statusOf(exchange(cloud.port(), post("/PROD/comm/log", big), std::chrono::seconds(10))), 413);
             EXPECT_TRUE(cloud.adminGet("/received?kind=log").json["data"].empty());
         }},
        {"a body deeply nested on a cloud path",
         [&] {
             const std::string deep = "{\"Content\":" + nested(200000) + "}";
             auto reply = exchange(cloud.port(), post("/PROD/comm/log", deep));
             EXPECT_EQ(text(bodyOf(reply), "err"), "1") << reply.substr(0, 200);
             // Showing what arrived must not recurse through it either.
             auto received = cloud.adminGet("/received?kind=log");
             EXPECT_EQ(received.status, 200);
         }},
        {"a deeply nested order detail",
         [&] {
             // The same depth inside an order's detail is refused and creates no print job.
             const std::string order = "{\"billType\":\"01\",\"push\":false,\"detail\":{\"x\":" + nested(200000) + "}}";
             auto reply = exchange(cloud.port(), post("/admin/order", order));
             EXPECT_EQ(text(bodyOf(reply), "err"), "1") << reply.substr(0, 200);
             EXPECT_TRUE(cloud.adminGet("/jobs").json["data"].empty());
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.send();
        expectAnswersNormally();
    }

    // Real bodies are far inside both limits.
    Json upload = {{"csid", "CS0001"}, {"Mac", kCashierMac}, {"Flag", "2"},
                   {"Content", {{"ThreadId", "42"}, {"Exception", std::string(200 * 1024, 'e')},
                                {"Data", {{"a", {{"b", {{"c", Json::array({Json::array({1})})}}}}}}}}}};
    // A 200 KiB field and a few levels of nesting are accepted and stored exactly as sent.
    auto ok = cloud.post("/comm/log", upload);
    EXPECT_EQ(text(ok.json, "err"), "0") << ok.body.substr(0, 200);
    auto logs = cloud.adminGet("/received?kind=log");
    ASSERT_TRUE(logs.json["data"].is_array() && !logs.json["data"].empty()) << logs.body.substr(0, 200);
    EXPECT_EQ(logs.json["data"].back()["body"], upload);
}

// Header bytes that are not UTF-8 (a GBK MAC name, say) are recorded with
// replacement characters; the request itself is answered as usual.
TEST_F(CloudHostileInputTest, RecordsHeadersThatAreNotUtf8)
{
    // \xEF\xBF\xBD is U+FFFD in UTF-8: the recorded MAC must contain it, and "client-ver" keeps
    // its valid "1." prefix.
    auto reply = exchange(cloud.port(), post("/PROD/comm/log", R"({"Flag":"2"})",
                                             "deviceMac: \xB2\xE2\xCA\xD4\xFF\r\nclient-ver: 1.\xC0\r\n"));
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(text(bodyOf(reply), "err"), "0") << reply;
    auto logs = cloud.adminGet("/received?kind=log");
    ASSERT_EQ(logs.status, 200);
    // Exactly one entry, since this test's cloud received nothing before.
    ASSERT_EQ(logs.json["data"].size(), 1u) << logs.body;
    const Json &headers = logs.json["data"][0]["headers"];
    EXPECT_NE(text(headers, "deviceMac").find("\xEF\xBF\xBD"), std::string::npos) << headers.dump();
    EXPECT_EQ(text(headers, "client-ver").rfind("1.", 0), 0u) << headers.dump();
    expectAnswersNormally();
}

// Diff must be a plain non-negative whole number under a cap: overflowing values, a negative,
// trailing text, an exponent, a leading space and 1000000 are refused with a message and no data,
// while "40", "527040" (366 days of 1440 minutes), "0" and no Diff each list the one placed bill.
TEST_F(CloudHostileInputTest, RefusesTimeWindowsThatAreNotMinutes)
{
    auto placed = cloud.admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"push", false}});
    ASSERT_EQ(text(placed.json, "err"), "0");
    for (const char *diff : {"9223372036854775807", "99999999999999999999", "153722867280912931", "-40", "40x",
                             "4e1", " 40", "1000000"}) {
        SCOPED_TRACE(diff);
        auto r = cloud.post("/print/need/list", {{"Diff", diff}});
        EXPECT_EQ(text(r.json, "err"), "1") << r.body;
        EXPECT_FALSE(text(r.json, "msg").empty());
        EXPECT_FALSE(r.json.contains("data") && !r.json["data"].empty()) << r.body;
    }
    // The window the terminal sends, a year, and none at all still list the bill.
    for (const Json &body : {Json{{"Diff", "40"}}, Json{{"Diff", "527040"}}, Json{{"Diff", "0"}}, Json::object()}) {
        auto r = cloud.post("/print/need/list", body);
        EXPECT_EQ(text(r.json, "err"), "0") << body.dump() << r.body;
        EXPECT_EQ(r.json["data"].size(), 1u) << body.dump();
    }
    expectAnswersNormally();
}

TEST_F(CloudHostileInputTest, RefusesScriptedDelaysBeyondTwoMinutes)
{
    // Delays outside 0 to 120000 ms, and a delay given as a string, are refused and leave no
    // script behind.
    for (const Json &delay : {Json(2147483647), Json(int64_t(1) << 40), Json(120001), Json(-1), Json("300")}) {
        SCOPED_TRACE(delay.dump());
        auto r = cloud.admin("/script", {{"path", "/print/item"}, {"kind", "delay"}, {"delayMs", delay}});
        EXPECT_EQ(text(r.json, "err"), "1") << r.body;
    }
    EXPECT_TRUE(cloud.adminGet("/script").json["data"].empty());
    // 120000 ms, two minutes exactly, is still accepted.
    auto longest = cloud.admin("/script", {{"path", "/print/item"}, {"kind", "delay"}, {"delayMs", 120000}});
    EXPECT_EQ(text(longest.json, "err"), "0") << longest.body;
    ASSERT_EQ(text(cloud.admin("/script/clear", Json::object()).json, "err"), "0");
    expectAnswersNormally();
}

// Like the printer simulator, the cloud serves loopback addresses only.
TEST(CloudAddressTest, ServesLoopbackAddressesOnly)
{
    struct Row {
        const char *address;
        bool serves;
    };
    for (const Row &row : {Row{"0.0.0.0", false}, Row{"192.0.2.1", false}, Row{"::", false},
                           Row{"localhost", false}, Row{"127.0.0.5", true}, Row{"::1", true}}) {
        SCOPED_TRACE(row.address);
        ktv::test::TempDir dir;
        ChildProcess cloud;
        ASSERT_TRUE(cloud.start({ChildProcess::toolsBinDir() + "/ktv-cloud", "--address", row.address, "--port", "0",
                                 "--db", (dir / "cloud.db").string()},
                                (dir / "cloud.err").string()));
        // With port 0 the cloud picks its own port; a served address prints a "listening " line
        // within 10 s, a refused one never does.
        auto line = cloud.waitForLine("listening ", std::chrono::seconds(10));
        EXPECT_EQ(line.has_value(), row.serves) << ktv::test::readFile(dir / "cloud.err");
        cloud.stop();
        if (!row.serves) {
            EXPECT_EQ(cloud.exitCode(), 2);
            EXPECT_NE(ktv::test::readFile(dir / "cloud.err").find("loopback"), std::string::npos);
        }
    }
}

} // namespace
