// The terminal's LAN services against real peers: several terminals in this
// process on loopback addresses sharing one UDP port and the loopback
// broadcast address, raw UDP sockets standing in for other PCs, the
// replacement cloud and the printer simulators.

#include "LoginRig.h"

#include "foundation/JsonValue.h"
#include "printing/PrintWorkers.h"
#include "shell/lan/SenderRateLimit.h"
#include "shell/lan/TLanServices.h"
#include "shell/login/TfrmScanRegDevice.h"
#include "shell/login/TfrmSelectDeviceType.h"
#include "terminal/LanPrintNotices.h"
#include "terminal/TfrmMain.h"

#include "support/EventLoopWait.h"
#include "support/LocalDeployment.h"
#include "support/RawHttpClient.h"

#include <httplib.h>

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace ktv::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Another PC on the LAN, seen from below the services: a plain UDP socket
// on the exchange's port, bound to one loopback address (it then takes the
// answers sent to that address) or to the wildcard address (it then sees
// every broadcast).
class RawPeer {
public:
    // SO_REUSEADDR lets this socket share the port with the test's terminals and other peers, and
    // SO_BROADCAST lets it send to the broadcast address. An empty ip binds the wildcard address.
    // Only bind's result is kept, and tests assert it through bound().
    RawPeer(const std::string &ip, int port) : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, ip.empty() ? "0.0.0.0" : ip.c_str(), &a.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    bool bound() const { return m_bound; }

    // Sends to the port this socket is bound to, the exchange's port, at the given address. The
    // result of sendto is not checked.
    void send(const std::string &bytes, const std::string &ip) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(m_port));
        ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    struct Received {
        std::string from;
        std::string text;
    };
    // What arrived so far, without waiting.
    std::vector<Received> drain()
    {
        // MSG_DONTWAIT makes recvfrom return -1 as soon as the queue is empty, which ends the
        // loop. The 64 KiB buffer holds any UDP payload whole, and an empty datagram yields an
        // entry with empty text.
        std::vector<Received> out;
        std::vector<char> buffer(65536);
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                return out;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            // The sender is kept as dotted text, so tests compare it directly with the terminals'
            // IP strings.
            out.push_back({ip, std::string(buffer.data(), std::size_t(n))});
        }
    }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_bound = false;
};

DeploymentSettings lanDeployment(int udpPort)
{
    DeploymentSettings d = localDeployment();
    d.lanUdpPort = udpPort;
    d.lanHttpPort = 0;
    d.broadcastAddress = "127.255.255.255";
    return d;
}

// One terminal of the LAN as the services see it: its own settings, an
// empty printer list, a recording window and recorded login calls.
struct LanTerminal {
    // Marks the terminal as registered and checked, as after a login. It records the service's two
    // callbacks: the venue IDs it registers to and each token renewal it asks for.
    LanTerminal(const DeploymentSettings &deployment, const std::string &ip, const std::string &venueId,
                const std::string &venueName, std::int32_t loginTime, const std::string &mac)
        : printWorkers(PrintWorkerContext{sysset, api})
    {
        sysset.deviceIp = ip;
        sysset.deviceMac = mac;
        sysset.CurrentID = venueId;
        sysset.CurrentName = venueName;
        sysset.deviceLoginTime = loginTime;
        sysset.regFinish = true;
        sysset.checkFinish = true;
        lan = std::make_unique<TLanServices>(
            sysset, api, deployment, lanPrintNoticesTo(printWorkers), host,
            LanServiceCalls{[this](const std::string &id) { registeredTo.push_back(id); }, [this] { ++renewals; }});
        // Venue checks go 100 ms apart. The second period, the ping period as the ping test below
        // shows, is a minute, so no ping falls inside a test.
        lan->setTimings({100ms, 60000ms});
    }
    ~LanTerminal() { lan.reset(); }

    TSysset sysset;
    HttpApi api;
    // Built in the initialiser list from sysset and api, which are declared above it and so
    // already exist.
    PrintWorkers printWorkers;
    RecordingHost host;
    std::vector<std::string> registeredTo;
    int renewals = 0;
    // Declared last and built in the constructor body, after every member it refers to. It is
    // therefore destroyed first.
    std::unique_ptr<TLanServices> lan;
};

const std::string &marker()
{
    // Read once from the local deployment and kept for the rest of the process.
    static const std::string value = localDeployment().lanIdentity;
    return value;
}

std::string request(int type)
{
    // A bare request carrying the marker and a numeric type. Tests send type 1 as the venue check.
    return R"({"identity":")" + marker() + R"(","type":)" + std::to_string(type) + "}";
}

// ---------------------------------------------------------------- UDP

TEST(LanIdentity, OnlyTheTerminalThatLoggedInAfterAnotherVenueStops)
{
    // Each row gives the login times of two terminals of venue A and one of venue B, and which
    // must stop. Only a terminal that logged in strictly later than one of another venue stops. In
    // the third row B ties with A1 at 1000, so neither stops, while A2 at 2000 does. Terminals of
    // one venue never stop each other.
    const struct Row {
        const char *name;
        std::int32_t a1, a2, b;
        bool exits[3]; // a1, a2, b
    } rows[] = {
        {"B logged in after both A terminals", 1000, 2000, 3000, {false, false, true}},
        {"B logged in first: both A terminals stop", 2000, 3000, 1000, {true, true, false}},
        {"B at the same second as the first A, before the second", 1000, 2000, 1000, {false, true, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh port per row keeps the datagrams of one row from reaching the next.
        const DeploymentSettings deployment = lanDeployment(freeUdpPort());
        LanTerminal a1(deployment, "127.0.0.2", "CSA", "甲店", row.a1, "02:00:00:00:0A:01");
        LanTerminal a2(deployment, "127.0.0.3", "CSA", "甲店", row.a2, "02:00:00:00:0A:02");
        LanTerminal b(deployment, "127.0.0.4", "CSB", "乙店", row.b, "02:00:00:00:0B:01");
        LanTerminal *terminals[] = {&a1, &a2, &b};
        // A page load on each: six venue checks 100 ms apart.
        for (LanTerminal *t : terminals)
            t->lan->startIdentityRequests();
        for (LanTerminal *t : terminals)
            EXPECT_TRUE(t->lan->listening());
        const auto expectedExits = [&] {
            for (int i = 0; i < 3; ++i)
                if (row.exits[i] && terminals[i]->host.exits == 0)
                    return false;
            return true;
        };
        // Waits only for the expected exits. The spin that follows lets the remaining checks and
        // answers arrive, so an exit that should not happen also shows.
        EXPECT_TRUE(waitUntil(expectedExits, 5s));
        // Every check of every terminal has gone and been answered.
        spin(900ms);
        for (int i = 0; i < 3; ++i) {
            LanTerminal &t = *terminals[i];
            SCOPED_TRACE(i);
            // Each stopped terminal exits exactly once, and only the stopped ones end with
            // checkFinish set.
            EXPECT_EQ(t.host.exits, row.exits[i] ? 1 : 0);
            EXPECT_EQ(t.sysset.checkFinish, row.exits[i]);
            EXPECT_TRUE(t.registeredTo.empty());
            if (!row.exits[i]) {
                EXPECT_TRUE(t.host.box.texts().empty());
                continue;
            }
            // The message names the other venue first, then the terminal's own, then its MAC.
            const std::string other = i == 2 ? "甲店" : "乙店";
            const std::string own = i == 2 ? "乙店" : "甲店";
            EXPECT_EQ(t.host.box.texts(),
                      std::vector<std::string>{"局域网内不允许有多个场所的设备同时使用：<" + other +
                                               ">的设备已经开启了，<" + own + ">的设备不可使用!本机Mac:<" +
                                               t.sysset.deviceMac + ">"});
        }
    }
}

TEST(LanIdentity, AnswersOnlyWhenLoggedInAndANewPcRegistersToTheAnsweringVenue)
{
    const DeploymentSettings deployment = lanDeployment(freeUdpPort());
    LanTerminal a1(deployment, "127.0.0.2", "CSA", "甲店", 1000, "02:00:00:00:0A:01");
    LanTerminal a2(deployment, "127.0.0.3", "CSA", "甲店", 1200, "02:00:00:00:0A:02");
    // Login time 0 marks a terminal that has not logged in, and fresh has no venue at all.
    LanTerminal idle(deployment, "127.0.0.4", "CSZ", "未登录", 0, "02:00:00:00:0C:01");
    LanTerminal fresh(deployment, "127.0.0.5", "", "", 0, "02:00:00:00:0D:01");
    for (LanTerminal *t : {&a1, &a2, &idle})
        t->lan->sendRegistrationRequest(); // opens their listeners

    // A PC that asks: only the logged-in terminals answer, to its address,
    // with their login time and venue.
    RawPeer asker("127.0.0.9", deployment.lanUdpPort);
    ASSERT_TRUE(asker.bound());
    asker.send(request(1), deployment.broadcastAddress);
    std::vector<RawPeer::Received> answers;
    // Waits for two answers, then 300 ms more for any answer that should not come, such as one
    // from idle.
    waitUntil(
        [&] {
            for (auto &r : asker.drain())
                answers.push_back(r);
            return answers.size() >= 2;
        },
        3s);
    spin(300ms);
    for (auto &r : asker.drain())
        answers.push_back(r);
    // Keyed by sender address, so the map shows which terminals answered and what each sent. time
    // travels as a string.
    std::map<std::string, std::string> byIp;
    for (const auto &r : answers)
        byIp[r.from] = r.text;
    EXPECT_EQ(byIp, (std::map<std::string, std::string>{
                        {"127.0.0.2", R"({"identity":")" + marker() +
                                          R"(","type":1,"time":"1000","csid":"CSA","csname":"甲店"})"},
                        {"127.0.0.3", R"({"identity":")" + marker() +
                                          R"(","type":1,"time":"1200","csid":"CSA","csname":"甲店"})"}}));

    // The new PC's registration window is open: the first answer registers
    // it, the others find the registration done.
    fresh.sysset.regFinish = false;
    // fresh, not registered, asks. Two terminals answer, yet registeredTo must hold CSA exactly
    // once.
    fresh.lan->sendRegistrationRequest();
    EXPECT_TRUE(waitUntil([&] { return !fresh.registeredTo.empty(); }, 3s));
    spin(300ms);
    EXPECT_EQ(fresh.registeredTo, std::vector<std::string>{"CSA"});
    EXPECT_TRUE(fresh.sysset.regFinish);
    EXPECT_EQ(fresh.host.exits, 0);
    for (LanTerminal *t : {&a1, &a2, &idle})
        EXPECT_TRUE(t->registeredTo.empty());
}

TEST(LanIdentity, DatagramsOfNoUseAreIgnoredAndTheListenerGoesOn)
{
    const DeploymentSettings deployment = lanDeployment(freeUdpPort());
    LanTerminal terminal(deployment, "127.0.0.2", "CSA", "甲店", 1000, "02:00:00:00:0A:01");
    // Both flags are cleared so the terminal would act on any answer it took from a row, by
    // registering or stopping. The checks after the loop show it took none.
    terminal.sysset.regFinish = false;
    terminal.sysset.checkFinish = false;
    terminal.lan->sendRegistrationRequest();

    // A marker unequal to the deployment's, standing for the datagrams of another system.
    const std::string foreign = "x0x0x0x0x0";
    const struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"not JSON", "hello"},
        {"cut short", R"({"identity":")" + marker()},
        {"an array", "[1,2,3]"},
        {"empty", ""},
        {"bytes that are not UTF-8", "{\"identity\":\"" + marker() + "\",\"type\":\"\xff\xfe\"}"},
        {"nested deeper than any reply", std::string(60000, '[')},
        {"another system's marker", R"({"identity":")" + foreign + R"(","type":1})"},
        {"no marker", R"({"type":1})"},
        {"an answer with another marker",
         R"({"identity":")" + foreign + R"(","type":0,"time":"1","csid":"CSX","csname":"X"})"},
        {"an answer whose time is not a number",
         R"({"identity":")" + marker() + R"(","type":1,"time":"soon","csid":"CSX","csname":"X"})"},
    };
    int host = 20;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A sender of its own per row: the terminal answers each sender once
        // a second, and the rows follow each other faster.
        RawPeer peer("127.0.0." + std::to_string(host++), deployment.lanUdpPort);
        ASSERT_TRUE(peer.bound());
        // Every row is sent twice, once to the terminal's address and once to the broadcast
        // address.
        peer.send(row.bytes, "127.0.0.2");
        peer.send(row.bytes, deployment.broadcastAddress);
        // A request right after: answered, so the listener is still there.
        peer.send(request(1), "127.0.0.2");
        std::vector<RawPeer::Received> got;
        waitUntil(
            [&] {
                for (auto &r : peer.drain())
                    got.push_back(r);
                return !got.empty();
            },
            3s);
        spin(50ms);
        for (auto &r : peer.drain())
            got.push_back(r);
        // Exactly one reply arrives, the answer to the request. The row's bytes got none, and the
        // listener still answers after them.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(GetJsonValue(got[0].text, "csid"), "CSA");
    }
    // No row led to a registration, a stop or a box.
    EXPECT_TRUE(terminal.registeredTo.empty());
    EXPECT_EQ(terminal.host.exits, 0);
    EXPECT_TRUE(terminal.host.box.texts().empty());
}

// ---------------------------------------------------------------- cloud

class LanCloudTest : public WorldCloudTest {};

// The services here take the login's hooks, so loadUrl on the login starts the venue checks.
// lanWire on the wildcard address sees each broadcast.
TEST_F(LanCloudTest, SixVenueChecksPerPageLoad)
{
    const int port = freeUdpPort();
    LoginRig rig(kCashierMac);
    rig.deployment.lanUdpPort = port;
    rig.deployment.broadcastAddress = "127.255.255.255";
    rig.sysset.deviceIp = "127.0.0.6";
    TLanServices lan(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
    lan.setTimings({100ms, 60000ms});
    rig.login->setLanServiceHooks(lan.hooks());
    RawPeer lanWire("", port);
    ASSERT_TRUE(lanWire.bound());

    const std::string check = R"({"identity":")" + rig.deployment.lanIdentity + R"(","type":1})";
    std::vector<RawPeer::Received> seen;
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        // Set before each load, so the check below proves the load clears it.
        rig.sysset.checkFinish = true;
        rig.login->loadUrl("http://127.0.0.1/?type=ZKSY");
        EXPECT_FALSE(rig.sysset.checkFinish) << "a page load examines the answers again";
        EXPECT_EQ(lan.broadTimes(), 1) << "the first check goes at once";
        // Well past the sixth step (500 ms) and the seventh that stops it.
        spin(1200ms);
        for (auto &r : lanWire.drain())
            seen.push_back(r);
        // broadTimes counts steps: one at once, then one per 100 ms up to the seventh, which stops
        // the series. Six of them send, so seen grows by six per load and reaches 12 after the
        // second.
        EXPECT_EQ(lan.broadTimes(), 7);
        EXPECT_EQ(seen.size(), std::size_t(6 * load));
    }
    // Every check comes from the terminal's own address and carries exactly the check text.
    for (const auto &r : seen) {
        EXPECT_EQ(r.from, "127.0.0.6");
        EXPECT_EQ(r.text, check);
    }
}

TEST_F(LanCloudTest, PingRenewsTheTokenOnlyOn401AndKeepsPinging)
{
    // Only an HTTP 401 to a ping leads to a new login. An error reply or a dropped transfer leaves
    // the token as it is, and in every row the pinging goes on.
    const struct Row {
        const char *name;
        Json reply;
        bool renews;
    } rows[] = {
        {"401 Unauthorized", {{"kind", "http401"}}, true},
        {"an error reply", {{"kind", "error"}, {"msg", "busy"}}, false},
        {"a broken transfer", {{"kind", "drop"}}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(kCashierMac);
        rig.login->deviceLogin();
        ASSERT_EQ(rig.host.exits, 0);
        // Pings go every 300 ms and venue checks only every 5 s. The renewal callback logs in
        // again through the rig's own login.
        TLanServices lan(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host,
                         LanServiceCalls{{}, [&] { rig.login->setWebToken(); }});
        lan.setTimings({5000ms, 300ms});
        // Cloud records are read only after this id, so pings and logins from earlier tests do not
        // count.
        const std::int64_t before = lastReceivedId();
        const std::string after = "&after=" + std::to_string(before);
        scriptCloud("/ping", row.reply);

        lan.startPing();
        // The first ping is answered as scripted; the timer runs again
        // after it whatever the answer was.
        EXPECT_TRUE(waitUntil([&] { return received("kind=ping" + after).size() >= 2; }, 10s));
        // Stopped before reading, so no further pings are added while the records are examined.
        lan.stop();
        const Json pings = received("kind=ping" + after);
        ASSERT_GE(pings.size(), 2u);
        // The ping carries the MAC both in its body and in a deviceMac header.
        EXPECT_EQ(pings[0]["body"], Json({{"Mac", kCashierMac}}));
        EXPECT_EQ(pings[0]["headers"].value("deviceMac", ""), kCashierMac);
        Json logins = Json::array();
        for (const Json &r : received("kind=login" + after))
            if (r["body"].value("Mac", "") == kCashierMac)
                logins.push_back(r);
        // A renewal is one new login from this MAC, made after the first ping as the id comparison
        // shows.
        EXPECT_EQ(logins.size(), row.renews ? 1u : 0u);
        if (row.renews) {
            EXPECT_EQ(logins[0]["path"], "/oauth/device");
            EXPECT_GT(logins[0]["id"].get<std::int64_t>(), pings[0]["id"].get<std::int64_t>());
            // The ping after the renewal carries the renewed token.
            EXPECT_EQ(pings.back()["headers"].value("Authorization", ""), "Bearer " + rig.api.token());
        }
    }
}

// An HTTP call to the service from another thread while this one runs the
// event loop (the relay asks the main thread for the API address).
httplib::Result callService(int port, const std::string &method, const std::string &path, const std::string &body,
                            const httplib::Headers &headers = {})
{
    // The client runs on another thread because the relay needs the main thread, which waitUntil
    // keeps spinning. Its 20 s read timeout is shorter than the 25 s wait, so get() normally finds
    // the result ready. Arguments are captured by value for that thread.
    auto future = std::async(std::launch::async, [=] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        if (method == "GET")
            return client.Get(path.c_str(), headers);
        return client.Post(path.c_str(), headers, body, "application/json");
    });
    waitUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 25s);
    return future.get();
}

TEST_F(LanCloudTest, RelaysOtherPathsToTheCloudWithTheTerminalsCredentials)
{
    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.exits, 0);
    TLanServices lan(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
    ASSERT_TRUE(lan.startHttpServer());
    ASSERT_GT(lan.httpPort(), 0);

    // An empty body reaches the cloud as {}. A GET loses its query string and is also sent as {}.
    // A JSON body passes unchanged, non-ASCII text included.
    const struct Row {
        const char *name;
        const char *method;
        const char *path;
        std::string body;
        const char *cloudPath;
        std::string cloudBody;
    } rows[] = {
        {"an empty body goes as {}", "POST", "/lan/relay/empty", "", "/lan/relay/empty", "{}"},
        {"a GET without body, query left behind", "GET", "/lan/relay/get?x=1", "", "/lan/relay/get", "{}"},
        {"a body as it came", "POST", "/lan/relay/body", R"({"a":"中文","n":1})", "/lan/relay/body",
         R"({"a":"中文","n":1})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string after = "after=" + std::to_string(lastReceivedId());
        const auto result = callService(lan.httpPort(), row.method, row.path, row.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        // The service answers with text/html in UTF-8, whatever the cloud's reply was.
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
        // The caller gets the cloud's reply text (here: no such path).
        EXPECT_EQ(GetJsonValue(result->body, "msg"), "接口不存在") << result->body;
        // Exactly one cloud record is expected at the path without its query since this row
        // started, and it carries the terminal's bearer token and MAC.
        const Json calls = received(std::string("path=") + row.cloudPath + "&" + after);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["body"], Json::parse(row.cloudBody));
        EXPECT_EQ(calls[0]["headers"].value("Authorization", ""), "Bearer " + rig.api.token());
        EXPECT_EQ(calls[0]["headers"].value("deviceMac", ""), kCashierMac);
    }
}

// Every transcript a printer simulator has written so far.
std::string transcripts(const PrinterSimProcess &printer)
{
    // Concatenates every .txt transcript in the simulator's folder in directory order. The
    // error_code overload turns a missing folder into an empty string instead of an exception.
    std::string all;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(printer.folder(), ec)) {
        if (entry.path().extension() != ".txt")
            continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

TEST_F(LanCloudTest, PrintNoticesReachThePrinterOfTheirId)
{
    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.exits, 0);
    ASSERT_FALSE(rig.workers->printWorkers().empty());
    TLanServices lan(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
    ASSERT_TRUE(lan.startHttpServer());
    const PrinterSimProcess &cashierPrinter = *rig.world.printerA; // PFS001, the cashier's own
    const PrinterSimProcess &kitchenPrinter = *rig.world.printerB; // PFS002..PFS004

    // Print content is an array of records: a text carrying the row's marker, then a cut.
    const auto content = [](const std::string &text) {
        return Json::array({{{"flag", "text"}, {"value", text}}, {{"flag", "cut"}, {"value", ""}}});
    };
    // The process id and the last cloud id make each marker unique, so transcripts left by earlier
    // runs cannot match.
    const std::string stamp = std::to_string(::getpid()) + "-" + std::to_string(lastReceivedId());
    enum Where { nowhere, cashier, kitchen };
    // The printer ID picks the printer. An ID no printer holds prints nowhere unless a
    // printFlag_cunJiu field is "1", which sends the job to the terminal's own printer. The same
    // word inside another field changes nothing. Content that is not an array, or a body that is
    // not JSON, prints nowhere.
    const struct Row {
        const char *name;
        std::string marker;
        std::string body;
        Where where;
    } rows[] = {
        {"a production printer's id", "LAN-K-" + stamp,
         Json({{"PFS_ID", "PFS002"}, {"content", content("LAN-K-" + stamp)}}).dump(), kitchen},
        {"the cashier printer's id", "LAN-C-" + stamp,
         Json({{"PFS_ID", "PFS001"}, {"content", content("LAN-C-" + stamp)}}).dump(), cashier},
        {"an id no printer holds", "LAN-U-" + stamp,
         Json({{"PFS_ID", "PFS999"}, {"content", content("LAN-U-" + stamp)}}).dump(), nowhere},
        {"a liquor deposit with an id no printer holds goes to the terminal's own printer", "LAN-J-" + stamp,
         Json({{"PFS_ID", "PFS999"}, {"printFlag_cunJiu", "1"}, {"content", content("LAN-J-" + stamp)}}).dump(),
         cashier},
        {"a liquor deposit for a production printer", "LAN-P-" + stamp,
         Json({{"PFS_ID", "PFS003"}, {"content", content("LAN-P-" + stamp)}, {"note", "printFlag_cunJiu"}}).dump(),
         kitchen},
        {"content that is no array", "LAN-S-" + stamp,
         Json({{"PFS_ID", "PFS002"}, {"content", "LAN-S-" + stamp}}).dump(), nowhere},
        {"a body that is not JSON", "LAN-N-" + stamp, "PFS_ID=PFS002&content=LAN-N-" + stamp, nowhere},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        httplib::Client client("127.0.0.1", lan.httpPort());
        const auto result = client.Post("/quvexHttpNotice/print", row.body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        // Every notice is answered {"err":0}, including those that print nowhere.
        EXPECT_EQ(result->body, R"({"err":0})");
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
    for (const Row &row : rows) {
        if (row.where == nowhere)
            continue;
        SCOPED_TRACE(row.name);
        const PrinterSimProcess &printer = row.where == cashier ? cashierPrinter : kitchenPrinter;
        EXPECT_TRUE(waitUntil([&] { return transcripts(printer).find(row.marker) != std::string::npos; }, 15s));
    }
    // The jobs that print have printed; the others had every chance.
    spin(1500ms);
    const std::string cashierPaper = transcripts(cashierPrinter);
    const std::string kitchenPaper = transcripts(kitchenPrinter);
    // Each marker must be on its expected printer's paper and on no other.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cashierPaper.find(row.marker) != std::string::npos, row.where == cashier);
        EXPECT_EQ(kitchenPaper.find(row.marker) != std::string::npos, row.where == kitchen);
    }
}

TEST_F(LanCloudTest, RequestsABrowserCouldHaveSentAreRefused)
{
    LoginRig rig(kCashierMac);
    rig.sysset.deviceIp = "127.0.0.7";
    TLanServices lan(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
    ASSERT_TRUE(lan.startHttpServer());
    const std::string port = std::to_string(lan.httpPort());

    // Accepted Host values are the loopback names, with or without a port and in any case, and the
    // terminal's own address. Any Origin header, cross-site fetch metadata, any other host name
    // (even one beginning with localhost) and any other address get 403.
    const struct Row {
        const char *name;
        httplib::Headers headers;
        int status;
    } rows[] = {
        {"a program naming the loopback address", {{"Host", "127.0.0.1:" + port}}, 200},
        {"localhost with its port", {{"Host", "localhost:" + port}}, 200},
        {"localhost in capitals, no port", {{"Host", "LOCALHOST"}}, 200},
        {"IPv6 loopback", {{"Host", "[::1]:" + port}}, 200},
        {"the terminal's own LAN address", {{"Host", "127.0.0.7:" + port}}, 200},
        {"a page's Origin", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
        {"an opaque Origin", {{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
        {"an image address on a page: no Origin, but fetch metadata",
         {{"Host", "127.0.0.1:" + port}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
         403},
        {"a name rebound to this PC", {{"Host", "evil.example:" + port}}, 403},
        {"a name that starts like localhost", {{"Host", "localhost.evil.example"}}, 403},
        {"an address of another PC", {{"Host", "203.0.113.7:" + port}}, 403},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        httplib::Client client("127.0.0.1", lan.httpPort());
        // A notice path the service answers without the cloud; only the headers differ between
        // rows.
        const auto notice = client.Post("/quvexHttpNotice/refused", row.headers, "{}", "application/json");
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->status, row.status);
        // A refused request gets an empty body.
        EXPECT_EQ(notice->body, row.status == 200 ? R"({"err":0})" : "");
        if (row.status == 200)
            continue;
        // A refused relay reaches nobody.
        const std::string after = "after=" + std::to_string(lastReceivedId());
        // The same headers on a relay path are refused as well, and the cloud records nothing at
        // that path.
        const auto relayed = callService(lan.httpPort(), "POST", "/lan/refused", "{}", row.headers);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->status, 403);
        EXPECT_TRUE(received("path=/lan/refused&" + after).empty());
    }
}

TEST_F(LanCloudTest, ANewPcRegistersItselfToTheVenueThatAnswers)
{
    const int port = freeUdpPort();
    // A logged-in terminal of the demo venue on the LAN.
    LoginRig venue(kCashierMac);
    venue.deployment.lanUdpPort = port;
    venue.sysset.deviceIp = "127.0.0.2";
    venue.login->deviceLogin();
    ASSERT_EQ(venue.host.exits, 0);
    ASSERT_GT(venue.sysset.deviceLoginTime, 0);
    TLanServices venueLan(venue.sysset, venue.api, venue.deployment, lanPrintNoticesTo(venue.workers->printWorkers()), venue.host, {});
    venue.login->setLanServiceHooks(venueLan.hooks());
    venueLan.sendRegistrationRequest(); // its listener is open from here

    const std::string mac = freshMac();
    LoginRig pc(mac);
    pc.deployment.lanUdpPort = port;
    pc.sysset.deviceIp = "127.0.0.5";
    // The new PC's registration callback creates the device in the venue that the LAN answer
    // names.
    TLanServices pcLan(pc.sysset, pc.api, pc.deployment, lanPrintNoticesTo(pc.workers->printWorkers()), pc.host,
                       LanServiceCalls{[&](const std::string &id) { pc.login->createDevice(id); }, {}});
    pc.login->setLanServiceHooks(pcLan.hooks());

    // Stays false when the window is never seen, a case the check after the login allows.
    bool closedByLan = false;
    auto registration = ModalWatch::on<TfrmScanRegDevice>([&](TfrmScanRegDevice *window) {
        // Nobody scans: the LAN answer alone must close the window.
        closedByLan = waitUntil([&] { return !window->isVisible(); }, 15s);
        if (!closedByLan)
            window->reject();
    });
    auto deviceType = ModalWatch::on<TfrmSelectDeviceType>(
        [](TfrmSelectDeviceType *window) { window->typeButton("1")->click(); });

    // Cloud records are counted from here, so only this login's requests show.
    const std::string after = "after=" + std::to_string(lastReceivedId());
    pc.login->deviceLogin();

    // The registration window was up (it asked the cloud for its QR code)
    // and went without a scan; an answer within milliseconds may close it
    // before the watch looks.
    EXPECT_EQ(received("path=/oauth/miniQR&" + after).size(), 1u);
    if (registration->seen()) {
        EXPECT_TRUE(closedByLan);
    }
    // The device is created once, in the answering venue CS0001, under the new MAC.
    const Json created = received("path=/create/device&" + after);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["body"].value("CS_ID", ""), "CS0001");
    EXPECT_EQ(created[0]["body"].value("Mac", ""), mac);
    EXPECT_TRUE(deviceType->seen()) << "registered, the PC chooses its type";
    EXPECT_EQ(pc.sysset.CurrentID, "CS0001");
    ASSERT_EQ(pc.host.pages.size(), 1u);
    EXPECT_EQ(pc.host.exits, 0);
    // The venue's terminal shows no box, so a new PC asking to register is not taken for another
    // venue.
    EXPECT_TRUE(venue.host.box.texts().empty());
}

TEST_F(LanCloudTest, StopEndsARelayInFlightAtOnceAndThePortBelongsToOneTerminal)
{
    LoginRig rig(kCashierMac);
    rig.deployment.lanHttpPort = freeTcpPort();
    // A port that was free is configured, so the service binds that exact port.
    auto lan = std::make_unique<TLanServices>(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()),
                                              rig.host, LanServiceCalls{});
    ASSERT_TRUE(lan->startHttpServer());
    EXPECT_EQ(lan->httpPort(), rig.deployment.lanHttpPort);
    {
        // A second terminal on the same port gets none of its connections.
        TLanServices second(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
        // The first service holds the port, so the second's start fails and it reports port 0.
        EXPECT_FALSE(second.startHttpServer());
        EXPECT_EQ(second.httpPort(), 0);
    }

    // The cloud sits on the relayed call far longer than any close may take.
    scriptCloud("/lan/slow", {{"kind", "pass"}, {"delayMs", 20000}});
    const std::string after = "after=" + std::to_string(lastReceivedId());
    const int port = lan->httpPort();
    auto caller = std::async(std::launch::async, [port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        return client.Post("/lan/slow", "", "application/json");
    });
    ASSERT_TRUE(waitUntil([&] { return !received("path=/lan/slow&" + after).empty(); }, 10s));
    const auto started = std::chrono::steady_clock::now();
    lan->stop();
    // stop must return within 3 s although the cloud would hold the relay for 20 s, and it gives
    // up the port.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(lan->httpPort(), 0);
    // Only the caller's end is awaited; its result is not examined.
    caller.wait();
    lan.reset();
    // Restores the pass-through script, so a later call to /lan/slow is not delayed.
    scriptCloud("/lan/slow", {{"kind", "pass"}});

    // Stopped, the port is free for the next one.
    TLanServices next(rig.sysset, rig.api, rig.deployment, lanPrintNoticesTo(rig.workers->printWorkers()), rig.host, {});
    EXPECT_TRUE(next.startHttpServer());
}

// The main window runs the services from its creation to its close and the
// login's page loads reach them.
TEST(LanMainWindow, ServicesRunFromCreationToCloseAndFollowThePageLoads)
{
    TempDir folder;
    DeploymentSettings deployment = lanDeployment(freeUdpPort());
    deployment.lanHttpPort = freeTcpPort();
    TSysset sysset;
    // initPara takes the deployment's settings. The device IP set after it becomes the source
    // address of the checks.
    sysset.initPara(deployment);
    sysset.deviceIp = "127.0.0.8";
    TfrmMainSetup setup;
    setup.programFolder = folder.path();
    auto window = std::make_unique<TfrmMain>(sysset, deployment, std::move(setup));

    // The main window's service answers notices on the configured port as soon as the window is
    // built, before any login.
    httplib::Client client("127.0.0.1", deployment.lanHttpPort);
    const auto notice = client.Post("/quvexHttpNotice", "", "application/json");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->body, R"({"err":0})");

    RawPeer lanWire("", deployment.lanUdpPort);
    ASSERT_TRUE(lanWire.bound());
    // With the window's default timings the first check goes at once and the next only after 5000
    // ms, so exactly one falls within the 3 s wait.
    window->deviceLogin().loadUrl("http://127.0.0.1/?type=ZKSY");
    std::vector<RawPeer::Received> seen;
    waitUntil(
        [&] {
            for (auto &r : lanWire.drain())
                seen.push_back(r);
            return !seen.empty();
        },
        3s);
    ASSERT_EQ(seen.size(), 1u) << "the first venue check goes at once, the next after 5000 ms";
    EXPECT_EQ(seen[0].from, "127.0.0.8");
    EXPECT_EQ(seen[0].text, request(1));

    bool closed = false;
    QObject::connect(window.get(), &TfrmMain::closed, [&] { closed = true; });
    window->close();
    // close emits closed. Once it has, a new post fails to connect.
    EXPECT_TRUE(waitUntil([&] { return closed; }, 5s));
    EXPECT_FALSE(client.Post("/quvexHttpNotice", "", "application/json")) << "the service has stopped";
    window.reset();
}


// ---------------------------------------------------------------- limits

TEST(LanRelayPath, OnlyPathsThatStayInsideTheApiBaseAreRelayed)
{
    // Paths are checked after the server's decoding. Dot segments are resolved, and the result
    // must stay at or under the root. Names such as "..." or "..a", doubled and trailing slashes
    // and non-ASCII text are kept. Backslashes, ;, #, ?, control characters, a path not starting
    // with /, an empty path, a leftover %-encoding and an overlong UTF-8 form are refused.
    const struct Row {
        const char *path; // as the server decoded it
        std::optional<std::string> relayed;
    } rows[] = {
        {"/system/syspara/list", "/system/syspara/list"},
        {"/", "/"},
        {"/a//b/", "/a//b/"},
        {"/中文/接口", "/中文/接口"},
        {"/lan/a/../inside", "/lan/inside"},
        {"/lan/./dot", "/lan/dot"},
        {"/lan/a/..", "/lan/"},
        {"/lan/.", "/lan/"},
        {"/lan/...", "/lan/..."},
        {"/lan/..a/b..", "/lan/..a/b.."},
        {"/..", std::nullopt},
        {"/../admin/received", std::nullopt},
        {"/lan/../../admin", std::nullopt},
        {"/lan/./../..", std::nullopt},
        {"/..\\admin", std::nullopt},
        {"/lan\\..\\..\\admin", std::nullopt},
        {"/%2e%2e/admin", std::nullopt}, // what a second encoding leaves
        {"/..;/admin", std::nullopt},
        {"/lan;x=1", std::nullopt},
        {"/..#", std::nullopt},
        {"/lan/..?/x", std::nullopt},
        {"admin", std::nullopt},
        {"", std::nullopt},
        {"@evil.example/x", std::nullopt},
        {"/lan/\x01", std::nullopt},
        {"/lan/\x7f", std::nullopt},
        {"/\xc0\xae\xc0\xae/admin", std::nullopt}, // an overlong ".."
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(relayPathInsideBase(row.path), row.relayed);
    }
    // A NUL inside the path, as "%00" decodes.
    EXPECT_EQ(relayPathInsideBase(std::string_view("/lan/\0/x", 8)), std::nullopt);
}

TEST(LanIdentity, SenderRateLimitPassesEachSenderOncePerIntervalWithinItsTable)
{
    using namespace std::chrono;
    // A fixed base time, so each step's instant is exact and the test does not depend on the real
    // clock.
    const auto t0 = steady_clock::time_point{} + hours(1);
    SenderRateLimit limit(3, 1000ms);
    const struct Step {
        const char *sender;
        int atMs;
        bool passes;
    } steps[] = {
        {"10.0.0.1", 0, true},    {"10.0.0.1", 1, false},   {"10.0.0.1", 999, false},
        {"10.0.0.2", 500, true},  {"10.0.0.3", 600, true},  {"10.0.0.4", 700, false}, // the table is full
        {"10.0.0.1", 1000, true}, {"10.0.0.4", 1500, true}, // 10.0.0.2 aged out
        {"10.0.0.2", 1501, false},                           // the table is full again
        {"10.0.0.1", 1999, false}, {"10.0.0.1", 2000, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.sender) + " at " + std::to_string(step.atMs));
        EXPECT_EQ(limit.allow(step.sender, t0 + milliseconds(step.atMs)), step.passes);
        // The table never holds more than its 3 entries.
        EXPECT_LE(limit.size(), 3u);
    }
}

// A flood of identity requests, as a forged sender would send them: the
// first of each second is answered, the rest are not, and another sender at
// the same time is answered all the same. Terminal and agent alike (the
// agent leaves type 2 unanswered and runs the same exchange on its port).
TEST(LanIdentity, AFloodOfRequestsIsAnsweredAtMostOncePerSecondPerSender)
{
    const struct Row {
        const char *name;
        // The agent row leaves type 2 unanswered, while the terminal row answers every type.
        std::string unansweredType;
    } rows[] = {{"terminal", ""}, {"agent", "2"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const DeploymentSettings deployment = lanDeployment(freeUdpPort());
        LanTerminal terminal(deployment, "127.0.0.2", "CSA", "甲店", 1000, "02:00:00:00:0A:01");
        terminal.lan->setUnansweredRequestType(row.unansweredType);
        terminal.lan->sendRegistrationRequest(); // opens the listener
        RawPeer flood("127.0.0.9", deployment.lanUdpPort);
        RawPeer other("127.0.0.10", deployment.lanUdpPort);
        ASSERT_TRUE(flood.bound() && other.bound());

        std::vector<RawPeer::Received> floodAnswers, otherAnswers;
        const auto drain = [&] {
            for (auto &r : flood.drain())
                floodAnswers.push_back(r);
            for (auto &r : other.drain())
                otherAnswers.push_back(r);
        };
        // 120 requests over about 2.4 s; the other sender asks once, midway.
        const auto started = std::chrono::steady_clock::now();
        // One request goes about every 20 ms, and the other sender's single request goes at the
        // 61st.
        for (int i = 0; i < 120; ++i) {
            flood.send(request(1), "127.0.0.2");
            if (i == 60)
                other.send(request(1), "127.0.0.2");
            spin(20ms);
            drain();
        }
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        spin(300ms);
        drain();
        EXPECT_GE(floodAnswers.size(), 1u);
        // With about 2.4 s elapsed, seconds + 1 allows the flood at most 3 answers.
        EXPECT_LE(double(floodAnswers.size()), seconds + 1) << "at most one answer per started second";
        EXPECT_EQ(otherAnswers.size(), 1u);
        for (const auto &answer : floodAnswers)
            EXPECT_EQ(GetJsonValue(answer.text, "csid"), "CSA");
        // Each dropped flood request is counted once, so the count is 120 minus the answers.
        EXPECT_EQ(terminal.lan->limitCounts().identityRequests, 120u - floodAnswers.size());

        // The agent's own rule still holds for a request of type 2.
        RawPeer late("127.0.0.11", deployment.lanUdpPort);
        ASSERT_TRUE(late.bound());
        late.send(request(2), "127.0.0.2");
        spin(300ms);
        // A new sender, so the rate limit plays no part; only the agent leaves type 2 unanswered.
        EXPECT_EQ(late.drain().size(), row.unansweredType == "2" ? 0u : 1u);
    }
}

// Raw requests on the print service's port; the service closes the
// connection after its answer.
std::string rawPost(const std::string &path, const std::string &body, const std::string &headers = {})
{
    // Connection: close lets the exchange end when the service closes. Extra headers must end each
    // line with CRLF themselves, and the length is the body's byte count.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes chunks chunks of chunkSize bytes, each after its size in hex, and closes with the zero
// chunk. 32 chunks of 64 KiB give the 2 MiB body used below.
std::string chunked(std::size_t chunks, std::size_t chunkSize)
{
    std::string out;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
    for (std::size_t i = 0; i < chunks; ++i)
        out += size + std::string(chunkSize, 'c') + "\r\n";
    return out + "0\r\n\r\n";
}

// The terminal's HTTP service, logged in, with the printers of the world.
class LanLimitsTest : public LanCloudTest {
protected:
    // Logs a cashier in first, so relays carry a token and print notices reach the world's
    // printers. The limits are set before the server starts.
    void startService(LanHttpLimits limits = {})
    {
        rig = std::make_unique<LoginRig>(kCashierMac);
        rig->login->deviceLogin();
        ASSERT_EQ(rig->host.exits, 0);
        lan = std::make_unique<TLanServices>(rig->sysset, rig->api, rig->deployment, lanPrintNoticesTo(rig->workers->printWorkers()),
                                             rig->host, LanServiceCalls{});
        lan->setHttpLimits(limits);
        ASSERT_TRUE(lan->startHttpServer());
        port = lan->httpPort();
    }
    void TearDown() override
    {
        // The service goes before the rig whose settings, API and workers it refers to.
        lan.reset();
        rig.reset();
    }

    // An ordinary notice, answered as ever.
    void expectServiceAnswers(const std::string &from = "127.0.0.1")
    {
        // from is the local address the connection is made from, so a test can check one address's
        // share.
        const RawAnswer answer = rawExchange("127.0.0.1", port, rawPost("/quvexHttpNotice", "{}"), 0, from);
        EXPECT_EQ(answer.status(), 200) << answer.bytes;
        EXPECT_EQ(answer.body(), R"({"err":0})");
    }

    std::unique_ptr<LoginRig> rig;
    std::unique_ptr<TLanServices> lan;
    int port = 0;
};

TEST_F(LanLimitsTest, OversizedRequestsGetTheirLimitAnswerAndTheServiceGoesOn)
{
    startService();
    const std::string line = "POST /quvexHttpNotice HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // manyLines are 65536 short lines of about 60 bytes, near 4 MiB in all. longLines are 20 lines
    // of about 2 KB, 40 KB in all, each far under the 16 KiB single line of the row above.
    std::string manyLines, longLines;
    for (int i = 0; i < 65536; ++i)
        manyLines += "X-Pad-" + std::to_string(i) + ": 0123456789012345678901234567890123456789\r\n";
    for (int i = 0; i < 20; ++i)
        longLines += "X-Long-" + std::to_string(i) + ": " + std::string(2000, 'l') + "\r\n";
    using R = LanHttpRefusals;
    // Each row gives the status and the counter it must raise: 414 for the request line, 431 for
    // the head, 413 for the body. filler is the number of bytes sent after head. It is 64 MiB for
    // rows that never end, so only the service's limit stops them.
    const struct Row {
        const char *name;
        std::string head;
        std::size_t filler;
        int status;
        std::uint64_t R::*counter;
    } rows[] = {
        {"a request line of 20 KiB", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 0, 414,
         &R::requestLine},
        {"a request line that never ends", "GET /", 64 << 20, 414, &R::requestLine},
        {"one header line of 16 KiB", line + "X-Big: " + std::string(16 * 1024, 'b') + "\r\n\r\n", 0, 431, &R::head},
        {"a header line that never ends", line + "X-Big: ", 64 << 20, 431, &R::head},
        {"4 MiB of short header lines", line + manyLines + "\r\n", 0, 431, &R::head},
        {"40 KB of headers in 20 lines", line + longLines + "\r\n", 0, 431, &R::head},
        {"a body of 64 MiB with its length",
         "POST /quvexHttpNotice/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n", 64 << 20, 413,
         &R::body},
        {"a length beyond any number",
         "POST /quvexHttpNotice/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         0, 413, &R::body},
        {"a chunked body of 2 MiB",
         "POST /quvexHttpNotice/print HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(32, 64 * 1024),
         0, 413, &R::body},
        {"a body without length that goes on", "POST /lan/endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 64 << 20, 413,
         &R::body},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const LanHttpRefusals before = lan->limitCounts().http;
        const RawAnswer answer = rawExchange("127.0.0.1", port, row.head, row.filler);
        ASSERT_TRUE(answer.connected);
        EXPECT_EQ(answer.status(), row.status) << answer.bytes.substr(0, 200);
        EXPECT_EQ(GetJsonValue(answer.body(), "err"), "1") << answer.body();
        // Exactly one refusal is counted, of the row's kind, and an ordinary notice is still
        // answered after it.
        EXPECT_EQ(lan->limitCounts().http.*row.counter, before.*row.counter + 1);
        expectServiceAnswers();
    }
    // A compressed body is measured as it inflates: 16 MiB of zeros are a
    // few kilobytes on the wire.
    {
        SCOPED_TRACE("a gzip body that inflates past the limit");
        const auto before = lan->limitCounts().http.body;
        httplib::Client client("127.0.0.1", port);
        // set_compress gzips the body on the way out, and the refusal must still count as a body
        // refusal.
        client.set_compress(true);
        const auto answer = client.Post("/quvexHttpNotice/print", std::string(16 << 20, '\0'), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 413);
        EXPECT_EQ(lan->limitCounts().http.body, before + 1);
        expectServiceAnswers();
    }
    EXPECT_EQ(rig->host.exits, 0);
}

TEST_F(LanLimitsTest, SlowPeersNeitherStarveTheServiceNorOutliveTheirDeadline)
{
    LanHttpLimits limits;
    // The ordinary clients below use 1.5 s connect and read timeouts, so a request stuck behind
    // the slow peers would fail there.
    limits.requestDeadline = 1500ms;
    startService(limits);
    // Twelve peers from one address send their request a byte at a time.
    std::vector<RawConnection> slow;
    for (int i = 0; i < 12; ++i) {
        slow.emplace_back("127.0.0.1", port, "127.0.0.2");
        ASSERT_TRUE(slow.back().connected());
    }
    std::atomic<bool> stop{false};
    // Sends each connection one byte of its request every 200 ms. The roughly hundred bytes would
    // take about 20 s, far past the deadline. stop ends the loop early.
    std::thread dribble([&] {
        const std::string request = rawPost("/quvexHttpNotice", "{}");
        for (std::size_t i = 0; i < request.size() && !stop; ++i) {
            for (RawConnection &c : slow)
                (void)c.send(request.substr(i, 1), 100ms);
            std::this_thread::sleep_for(200ms);
        }
    });
    // Meanwhile eight ordinary requests from another address are answered,
    // each within the deadline the slow ones are held to.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1, 500000);
        client.set_read_timeout(1, 500000);
        const auto answer = client.Post("/quvexHttpNotice", "{}", "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, R"({"err":0})");
    }
    // Eight of the slow ones were taken (one address's share) and closed at
    // their deadline; the other four were refused at once.
    int closed = 0;
    for (RawConnection &c : slow)
        closed += c.closedByPeer(3s);
    stop = true;
    dribble.join();
    // All twelve are closed: eight at their deadline, counted as late, and four at once, counted
    // as connection refusals.
    EXPECT_EQ(closed, 12);
    const LanHttpRefusals refused = lan->limitCounts().http;
    EXPECT_EQ(refused.late, 8u);
    EXPECT_EQ(refused.connections, 4u);
    expectServiceAnswers("127.0.0.2");
}

TEST_F(LanLimitsTest, ConnectionsBeyondTheCapAreRefusedAtOnceAndTheServiceRecovers)
{
    LanHttpLimits limits;
    // Idle connections are held long enough to count them.
    limits.idleTimeout = 20s;
    startService(limits);
    // 400 connections that say nothing, eight from each of 50 addresses:
    // within every address's share, far beyond the service's.
    std::vector<RawConnection> idle;
    for (int host = 0; host < 50; ++host)
        for (int i = 0; i < 8; ++i) {
            idle.emplace_back("127.0.0.1", port, "127.0.1." + std::to_string(10 + host));
            ASSERT_TRUE(idle.back().connected());
        }
    // Those beyond the service's share are answered 503 and closed as soon
    // as they are accepted; the held ones hear nothing.
    std::vector<std::string> answers(idle.size());
    // Polls each connection that has said nothing yet, for up to 1 ms and 4 KiB. A connection
    // counts as refused once what it read starts with a 503 status line, and an answer once read
    // is kept.
    const auto refusedSoFar = [&] {
        int n = 0;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (answers[i].empty())
                answers[i] = idle[i].readUntilClosed(1ms, 4096);
            n += answers[i].rfind("HTTP/1.1 503 ", 0) == 0;
        }
        return n;
    };
    // Waits until every connection beyond kLanMaxConnections has its 503, then 300 ms more, so a
    // held connection that wrongly answers would also show.
    waitUntil([&] { return refusedSoFar() >= 400 - int(kLanMaxConnections); }, 30s);
    spin(300ms);
    const int refused = refusedSoFar();
    // A held connection is one that read nothing, and there must be exactly the cap of them.
    const int held = int(std::count(answers.begin(), answers.end(), std::string()));
    EXPECT_EQ(held, int(kLanMaxConnections));
    EXPECT_EQ(refused, 400 - int(kLanMaxConnections));
    EXPECT_EQ(lan->limitCounts().http.connections, std::uint64_t(400 - kLanMaxConnections));
    // The held ones go; the service answers again.
    idle.clear();
    // Closing the held connections frees their places, so an ordinary notice is answered again
    // within 5 s.
    EXPECT_TRUE(waitUntil(
        [&] {
            return rawExchange("127.0.0.1", port, rawPost("/quvexHttpNotice", "{}")).status() == 200;
        },
        5s));
}

TEST_F(LanLimitsTest, RelayPathsOutsideTheApiBaseAreRefusedAndReachNobody)
{
    startService();
    const std::int64_t before = lastReceivedId();
    // Targets go on the wire as written, so the service does the decoding. The %2e, %2f, %5c, %3b,
    // %23, %3f and %00 forms are refused, as is %252e, which decodes once to a leftover %2e. The
    // two accepted targets resolve inside the base and lose their query.
    const struct Row {
        const char *target; // the request line's, as sent
        int status;
        const char *cloudPath; // where the cloud got it; empty: nowhere
    } rows[] = {
        {"/../lan/escape", 403, ""},
        {"/%2e%2e/lan/escape", 403, ""},
        {"/%2E%2e/lan/escape", 403, ""},
        {"/lan/../../lan/escape", 403, ""},
        {"/..%2flan/escape", 403, ""},
        {"/..%5clan/escape", 403, ""},
        {"/lan/%252e%252e/%252e%252e/lan/escape", 403, ""},
        {"/..;/lan/escape", 403, ""},
        {"/..%3b/lan/escape", 403, ""},
        {"/..%23", 403, ""},
        {"/lan%3f/../..", 403, ""},
        {"/%00/../../lan/escape", 403, ""},
        {"/lan/a/../inside?x=1", 200, "/lan/inside"},
        {"/lan/./dot", 200, "/lan/dot"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        const std::string after = "after=" + std::to_string(lastReceivedId());
        const auto refusedBefore = lan->limitCounts().relayOutsideBase;
        const std::string head = std::string("POST ") + row.target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        // The relay asks the main thread for the API address.
        auto call = std::async(std::launch::async, [&] { return rawExchange("127.0.0.1", port, head); });
        waitUntil([&] { return call.wait_for(0s) == std::future_status::ready; }, 20s);
        const RawAnswer answer = call.get();
        EXPECT_EQ(answer.status(), row.status) << answer.bytes;
        if (row.status == 403) {
            EXPECT_EQ(GetJsonValue(answer.body(), "err"), "1") << answer.body();
            // A refusal is answered with err 1 and counted under relayOutsideBase.
            EXPECT_EQ(lan->limitCounts().relayOutsideBase, refusedBefore + 1);
            continue;
        }
        const Json calls = received(std::string("path=") + row.cloudPath + "&" + after);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["headers"].value("Authorization", ""), "Bearer " + rig->api.token());
    }
    // Nothing reached the cloud outside its API base, nor at the paths the
    // refused forms would have reached.
    EXPECT_TRUE(received("kind=outside&after=" + std::to_string(before)).empty());
    EXPECT_TRUE(received("path=/lan/escape&after=" + std::to_string(before)).empty());
}

TEST_F(LanLimitsTest, APrintNoticeOverTheJobLimitsIsRefusedAndNothingPrints)
{
    startService();
    const PrinterSimProcess &kitchen = *rig->world.printerB; // PFS002
    const std::string stamp = std::to_string(::getpid()) + "-" + std::to_string(lastReceivedId());
    // A notice of `count` copies of one record after a text naming it.
    const auto repeated = [](int count, const std::string &record, const std::string &marker) {
        std::string content = R"([{"flag":"text","value":")" + marker + R"("})";
        for (int i = 0; i < count; ++i)
            content += "," + record;
        return R"({"PFS_ID":"PFS002","content":)" + content + "]}";
    };
    // Puts count QR records of the given size between a marker text and a cut.
    const auto qrCodes = [](int count, int size, const std::string &marker) {
        Json content = Json::array({{{"flag", "text"}, {"value", marker}}});
        for (int i = 0; i < count; ++i)
            content.push_back({{"flag", "qrCode"}, {"value", "x"}, {"size", std::to_string(size)}});
        content.push_back({{"flag", "cut"}, {"value", ""}});
        return Json({{"PFS_ID", "PFS002"}, {"content", content}}).dump();
    };
    // Four QR codes of size 2048 print. Five are over the limit, and so are 5000 line records of
    // 1000 and 25000 empty records.
    const struct Row {
        const char *name;
        std::string marker;
        std::string body;
        int status;
    } rows[] = {
        {"1000 codes of the largest size", "QR-1000-" + stamp, qrCodes(1000, 2048, "QR-1000-" + stamp), 413},
        {"five codes of the largest size", "QR-5-" + stamp, qrCodes(5, 2048, "QR-5-" + stamp), 413},
        {"5000 records of 1000 blank lines", "QR-L-" + stamp, repeated(5000, R"({"flag":"line","value":"1000"})", "QR-L-" + stamp), 413},
        {"25000 records", "QR-R-" + stamp, repeated(25000, "{}", "QR-R-" + stamp), 413},
        {"four codes of the largest size", "QR-4-" + stamp, qrCodes(4, 2048, "QR-4-" + stamp), 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto refusedBefore = lan->limitCounts().printJobs;
        const RawAnswer answer = rawExchange("127.0.0.1", port, rawPost("/quvexHttpNotice/print", row.body));
        EXPECT_EQ(answer.status(), row.status) << answer.bytes.substr(0, 300);
        if (row.status == 200) {
            EXPECT_EQ(answer.body(), R"({"err":0})");
            EXPECT_EQ(lan->limitCounts().printJobs, refusedBefore);
        } else {
            EXPECT_EQ(GetJsonValue(answer.body(), "err"), "1");
            // The refusal's Exception says the print job is over its limits.
            EXPECT_NE(GetJsonValue(answer.body(), "Exception").find("print job over"), std::string::npos);
            EXPECT_EQ(lan->limitCounts().printJobs, refusedBefore + 1);
        }
    }
    // Each accepted job is waited for on the kitchen printer.
    for (const Row &row : rows) {
        if (row.status != 200)
            continue;
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(waitUntil([&] { return transcripts(kitchen).find(row.marker) != std::string::npos; }, 20s));
    }
    const std::string paper = transcripts(kitchen);
    for (const Row &row : rows) {
        if (row.status == 200)
            continue;
        // A refused job's marker never reaches the paper, since nothing of that job prints.
        EXPECT_EQ(paper.find(row.marker), std::string::npos) << row.name;
    }
}

} // namespace
} // namespace ktv::test
