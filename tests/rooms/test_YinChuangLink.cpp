// The YinChuang link against the box simulator (a real process), the
// replacement cloud and a local HTTP server standing in for the drink
// interface, all on this run's own loopback block and ports.

#include "support/YinChuangSimProcess.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/HttpApi.h"
#include "foundation/SysUtils.h"
#include "foundation/UdpEndpoint.h"
#include "rooms/TYinChuangControl.h"
#include "rooms/TYinChuangThread.h"
#include "rooms/YinChuangLimits.h"
#include "rooms/YinChuangLink.h"
#include "support/CloudProcess.h"
#include "support/LocalHttpServer.h"
#include "support/LoopbackBlock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::CloudProcess;
using test::LocalHttpServer;
using test::LoopbackBlock;
using test::YinChuangSimProcess;

const char *const kSimCode = "KONE-SIM-7788";
const char *const kSuffix = "KtvTest0001";
const char *const kDefaultCode = "0badc0de";

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The ports the YinChuang system uses, moved so no run meets a real
// installation or another run's defaults.
YinChuangPorts testPorts()
{
    YinChuangPorts p;
    p.control = 27000;
    p.box = 27001;
    p.boxAlt = 27003;
    p.food = 27600;
    p.gongGuan = 27912;
    p.foodReply = 27011;
    p.gongGuanReply = 28231;
    return p;
}

// Datagrams collected by a socket of the test.
class RoomSocket {
public:
    explicit RoomSocket(const std::string &ip)
    {
        auto opened = m_udp.open(
            ip, 0, false,
            [this](const std::string &bytes, const std::string &, int) {
                std::lock_guard lock(m_lock);
                m_got.push_back(bytes);
            },
            "test room");
        EXPECT_TRUE(opened) << opened.error();
    }
    int port() const { return m_udp.localPort(); }
    std::vector<std::string> got() const
    {
        std::lock_guard lock(m_lock);
        return m_got;
    }
    bool send(const std::string &bytes, const std::string &ip, int port) { return m_udp.sendTo(bytes, ip, port); }

private:
    UdpEndpoint m_udp;
    mutable std::mutex m_lock;
    std::vector<std::string> m_got;
};

class YinChuangLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_cloud = std::make_unique<CloudProcess>();
        ASSERT_TRUE(s_cloud->start()) << s_cloud->lastError();
    }
    static void TearDownTestSuite() { s_cloud.reset(); }

    void SetUp() override
    {
        m_drink.server().Post("/api/yinChuang", [this](const httplib::Request &req, httplib::Response &res) {
            const json body = json::parse(req.body, nullptr, false);
            std::string answer = R"({"err":"1","msg":""})";
            {
                std::lock_guard lock(m_drinkLock);
                m_requests.push_back(body.is_object() ? body.value("requestString", "") : "<not json>");
                if (m_hang) {
                    // Hold the call until the test lets go (or 20 s pass).
                    for (int i = 0; i < 400 && !m_release; ++i) {
                        m_drinkLock.unlock();
                        std::this_thread::sleep_for(50ms);
                        m_drinkLock.lock();
                    }
                }
                if (!m_answers.empty()) {
                    answer = m_answers.front();
                    m_answers.erase(m_answers.begin());
                }
            }
            res.set_content(answer, "application/json");
        });
        m_drink.start();
    }

    void TearDown() override
    {
        std::lock_guard lock(m_drinkLock);
        m_release = true;
    }

    std::string terminalIp() const { return m_block.at(1); }
    std::string boxIp() const { return m_block.at(5); }

    YinChuangSettings settings(bool master) const
    {
        YinChuangSettings s;
        s.localIp = terminalIp();
        // The block's .255 stands in for the LAN broadcast address; the
        // simulator listens there for code requests.
        s.broadcastAddress = m_block.at(255);
        s.defaultAccessCode = kDefaultCode;
        s.codeSuffix = kSuffix;
        s.controlUrl = s_cloud->apiUrl();
        s.taskUrl = m_drink.baseUrl();
        s.master = master;
        s.ports = testPorts();
        s.idleWait = 200ms;
        return s;
    }

    YinChuangSimProcess &startSim()
    {
        const auto p = testPorts();
        m_sim = std::make_unique<YinChuangSimProcess>(
            boxIp(), p.box, p.boxAlt, std::vector<std::string>{"--code", kSimCode, "--suffix", kSuffix, "--broadcast", m_block.at(255)});
        EXPECT_TRUE(m_sim->start()) << m_sim->lastError();
        return *m_sim;
    }

    // The cloud calls of one path that arrived after `after`, bodies as JSON.
    std::vector<json> cloudCalls(const std::string &kind, const std::string &pathEnd, std::int64_t after) const
    {
        std::vector<json> out;
        const auto reply = s_cloud->adminGet("/received?kind=" + kind + "&after=" + std::to_string(after));
        for (const auto &row : reply.json.value("data", json::array())) {
            const std::string path = row.value("path", "");
            if (path.size() >= pathEnd.size() && path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
                out.push_back(row["body"]);
        }
        return out;
    }
    std::vector<json> confirms(std::int64_t after) const
    {
        return cloudCalls("call", "/front/room/openFlag/confirm", after);
    }

    std::vector<std::string> drinkRequests() const
    {
        std::lock_guard lock(m_drinkLock);
        return m_requests;
    }
    void answerNext(std::string answer)
    {
        std::lock_guard lock(m_drinkLock);
        m_answers.push_back(std::move(answer));
    }

    static std::unique_ptr<CloudProcess> s_cloud;
    LoopbackBlock m_block;
    HttpApi m_api;
    LocalHttpServer m_drink;
    mutable std::mutex m_drinkLock;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_answers;
    bool m_hang = false;
    bool m_release = false;
    std::unique_ptr<YinChuangSimProcess> m_sim;
};

std::unique_ptr<CloudProcess> YinChuangLinkTest::s_cloud;

// The code request reaches both box ports from the control port; the first
// code reply sets the code, later ones change nothing; commands then carry
// the learned code, box port first.
TEST_F(YinChuangLinkTest, AccessCodeLearnedOnceAndCommandsCarryIt)
{
    auto &sim = startSim();
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(false)));
    const auto p = testPorts();
    for (int port : {p.box, p.boxAlt}) {
        const auto line = sim.waitLine("code-request ");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "code-request " + std::to_string(port) + " " + terminalIp() + ":" + std::to_string(p.control));
    }
    ASSERT_TRUE(waitUntil([&] { return link.codeLearned(); }));
    const std::string learned = StrtoMd5(std::string(kSimCode) + kSuffix).substr(0, 8);
    EXPECT_EQ(link.accessCode(), learned);

    // A second code reply, then a room report: once the report is confirmed
    // the second reply has been read too.
    const auto after = s_cloud->lastRecordId();
    RoomSocket box2(m_block.at(6));
    box2.send("SOMEOTHERCODE", terminalIp(), p.control);
    box2.send("KONE#ROOM#102#ON", terminalIp(), p.control);
    ASSERT_TRUE(waitUntil([&] { return confirms(after).size() == 1; }));
    EXPECT_EQ(link.accessCode(), learned);

    ASSERT_TRUE(link.sendYinChuangControl(boxIp(), "#0015#0000#"));
    for (int port : {p.box, p.boxAlt}) {
        const auto line = sim.waitLine("command ");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "command " + std::to_string(port) + " " + terminalIp() + " ok #0015#0000#");
    }
}

// An entry identical to one still waiting is dropped; others keep their
// order; each goes to the box port, then the alternate port. A caption
// holding "|" reaches the box whole.
TEST_F(YinChuangLinkTest, QueuedTwiceSentOnceInOrderToBothPorts)
{
    auto &sim = startSim();
    YinChuangAccessCode code;
    code.learn(kSimCode, kSuffix);
    std::mutex linesLock;
    std::vector<std::string> lines;
    YinChuangSettings s = settings(false);
    s.showLog = true;
    s.monitorLine = [&](const std::string &line) {
        std::lock_guard lock(linesLock);
        lines.push_back(line);
    };
    TYinChuangControl control(m_api, s, code);
    struct Row {
        const char *cmd;
        bool queued;
    };
    const Row rows[] = {
        {"#0015#0000#", true},
        {"#0015#0000#", false},
        {"#0013#欢迎 | 光临", true},
        {"#0015#0000#", false},
        {"#GET_ROOM_STATUS", true},
    };
    for (const Row &row : rows)
        EXPECT_EQ(control.inControl(boxIp(), row.cmd), row.queued) << row.cmd;
    EXPECT_EQ(control.waiting(), 3u);

    ASSERT_TRUE(control.start());
    const auto p = testPorts();
    // Each port must see the commands in queue order. Between the two
    // ports UDP promises nothing: two sockets on loopback may be served
    // by different CPUs, so the box can log the alternate port first.
    std::map<int, std::vector<std::string>> expected, got;
    for (const char *cmd : {"#0015#0000#", "#0013#欢迎 | 光临", "#GET_ROOM_STATUS"})
        for (int port : {p.box, p.boxAlt})
            expected[port].push_back("command " + std::to_string(port) + " " + terminalIp() + " ok " + toAnsi(cmd));
    for (std::size_t n = 0; n < 6; ++n) {
        const auto line = sim.waitLine("command ", 3s);
        if (!line)
            break;
        const int port = std::atoi(line->substr(8).c_str());
        got[port].push_back(*line);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(sim.waitLine("command ", 500ms)) << "a dropped duplicate was sent";

    // The monitor shows what was sent, never the access code.
    std::lock_guard lock(linesLock);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "发送音创控制：" + boxIp() + "|********#0015#0000#"), lines.end());
    const std::string learned = StrtoMd5(std::string(kSimCode) + kSuffix).substr(0, 8);
    for (const std::string &line : lines)
        EXPECT_EQ(line.find(learned), std::string::npos) << line;
}

// Room-state reports are confirmed to the cloud with an open log; other
// texts on the control port, malformed ones included, are ignored and the
// port keeps listening.
TEST_F(YinChuangLinkTest, RoomStateReportsConfirmedOthersIgnored)
{
    startSim();
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(false)));
    ASSERT_TRUE(waitUntil([&] { return link.codeLearned(); }));
    const auto after = s_cloud->lastRecordId();
    const std::string boxA = m_block.at(7);
    RoomSocket room(boxA);
    struct Row {
        std::string text;
        const char *flag; // null: ignored
    };
    const std::vector<Row> rows = {
        {"KONE#ROOM#101#ON", "1"},
        {"KONE#ROOM#101", nullptr},
        {"KONE#room#101#ON", nullptr},
        {"KONE#ROOM#101#on", nullptr},
        {"", nullptr},
        {"####", nullptr},
        {std::string("\0\xff#ROOM\0#\x80", 9), nullptr},
        {std::string(65000, '\xfe'), nullptr},
        {"x#ROOM#\"quoted\"#OFF#extra", "0"},
    };
    std::vector<std::string> expectedFlags;
    for (const Row &row : rows) {
        ASSERT_TRUE(room.send(row.text, terminalIp(), testPorts().control));
        if (row.flag)
            expectedFlags.push_back(row.flag);
    }
    ASSERT_TRUE(waitUntil([&] { return confirms(after).size() >= expectedFlags.size(); }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> flags;
    for (const json &body : confirms(after)) {
        flags.push_back(body.value("Flag", ""));
        EXPECT_EQ(body.value("R_IP", ""), boxA);
    }
    EXPECT_EQ(flags, expectedFlags);

    const auto logs = cloudCalls("openLog", "/front/openLog/write", after);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].value("R_ID", "x"), "");
    EXPECT_EQ(logs[0].value("R_IP", ""), boxA);
    EXPECT_EQ(logs[0]["Content"].value("name", ""), "开点歌");
    EXPECT_EQ(logs[0]["Content"].value("response", ""), "KONE#ROOM#101#ON");
    EXPECT_EQ(logs[0]["Content"].value("request", ""), R"({"Flag":"1","R_IP":")" + boxA + R"("})");
    EXPECT_EQ(logs[1]["Content"].value("name", ""), "关点歌");
    EXPECT_EQ(logs[1]["Content"].value("response", ""), "x#ROOM#\"quoted\"#OFF#extra");
}

// The box answers a status query with its state; that answer, not the
// command, confirms the room to the cloud.
TEST_F(YinChuangLinkTest, StatusQueryAnswerConfirmsTheRoom)
{
    auto &sim = startSim();
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(false)));
    ASSERT_TRUE(waitUntil([&] { return link.codeLearned(); }));
    const auto after = s_cloud->lastRecordId();
    ASSERT_TRUE(link.sendYinChuangControl(boxIp(), "#0015#0000#"));
    ASSERT_TRUE(link.sendYinChuangControl(boxIp(), "#GET_ROOM_STATUS"));
    ASSERT_TRUE(sim.waitLine("sent " + terminalIp() + ":" + std::to_string(testPorts().control) +
                             " KONE#ROOM#101#ON"));
    ASSERT_TRUE(waitUntil([&] { return confirms(after).size() == 1; }));
    const json body = confirms(after).front();
    EXPECT_EQ(body.value("Flag", ""), "1");
    EXPECT_EQ(body.value("R_IP", ""), boxIp());
}

// Only the master terminal opens the drink and service ports.
TEST_F(YinChuangLinkTest, OnlyTheMasterListensForDrinksAndServiceCalls)
{
    for (const bool master : {false, true}) {
        YinChuangLink link(m_api);
        ASSERT_TRUE(link.initYinChuang(settings(master))) << master;
        EXPECT_TRUE(link.running());
        EXPECT_EQ(link.taskThreads(), master ? 3u : 0u);
        for (const int port : {testPorts().food, testPorts().gongGuan}) {
            UdpEndpoint probe;
            EXPECT_EQ(bool(probe.open(terminalIp(), port, false, nullptr, "probe")), !master)
                << "master " << master << " port " << port;
        }
        EXPECT_EQ(link.foodPort() != 0, master);
        EXPECT_EQ(link.gongGuanPort() != 0, master);
    }
}

// Whatever arrives on the drink and service ports is forwarded as
// "<sender>#<reply port>#<text>", escaped; malformed datagrams do not end
// the listener.
TEST_F(YinChuangLinkTest, ListenersForwardEverythingAndKeepListening)
{
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(true)));
    const auto p = testPorts();
    const std::string sender = m_block.at(9);
    RoomSocket room(sender);
    struct Listener {
        const char *name;
        int port;
        int replyPort;
    };
    const Listener listeners[] = {{"food", p.food, p.foodReply}, {"gongGuan", p.gongGuan, p.gongGuanReply}};
    const std::string malformed[] = {
        "", std::string("\0\0#", 3), std::string(65000, '\xff'), "\x80\x81\x82", "{\"requestString\":1}\\\"",
    };
    for (const Listener &l : listeners) {
        for (const std::string &bad : malformed)
            ASSERT_TRUE(room.send(bad, terminalIp(), l.port));
        const std::string good = std::string("GOOD ") + l.name + " \"酒水\" {x}";
        ASSERT_TRUE(room.send(toAnsi(good), terminalIp(), l.port));
        const std::string expected = sender + "#" + std::to_string(l.replyPort) + "#" + good;
        EXPECT_TRUE(waitUntil([&] {
            for (const auto &r : drinkRequests())
                if (r == expected)
                    return true;
            return false;
        })) << l.name;
    }
    for (const auto &r : drinkRequests())
        EXPECT_NE(r, "<not json>");
}

// A task thread sends the cloud's answer to the room; answers whose
// "roomPort" is no port are dropped and the thread goes on.
TEST_F(YinChuangLinkTest, AnswersReachTheRoomBadPortsAreDropped)
{
    RoomSocket room(m_block.at(11));
    const std::string ip = m_block.at(11);
    const std::string port = std::to_string(room.port());
    struct Row {
        std::string answer;
        const char *sent; // null: nothing reaches the room
    };
    const std::vector<Row> rows = {
        {R"({"roomIp":")" + ip + R"(","roomPort":"abc","msg":"bad1"})", nullptr},
        {R"({"roomIp":")" + ip + R"(","roomPort":"70000","msg":"bad2"})", nullptr},
        {R"({"roomIp":")" + ip + R"(","roomPort":"-1","msg":"bad3"})", nullptr},
        {R"({"roomIp":")" + ip + R"(","roomPort":")" + port + R"(x","msg":"bad4"})", nullptr},
        {R"({"roomIp":")" + ip + R"(","roomPort":{"a":1},"msg":"bad5"})", nullptr},
        {"not json at all", nullptr},
        {R"({"roomIp":")" + ip + R"(","roomPort":)" + port + R"(,"msg":"好的"})", "9999#好的"},
        {R"({"roomIp":")" + ip + R"(","roomPort":")" + port + R"(","msg":"","responseString":"R#1"})", "R#1"},
        {R"({"roomIp":")" + ip + R"(","roomPort":")" + port + R"("})", nullptr},
    };
    std::vector<std::string> expected;
    for (const Row &row : rows) {
        answerNext(row.answer);
        if (row.sent)
            expected.push_back(toAnsi(row.sent));
    }
    // One thread, so the answers meet the tasks in order.
    YinChuangTasks tasks;
    ASSERT_TRUE(tasks.open(m_block.at(1)));
    TYinChuangThread thread(m_api, settings(true), tasks);
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_TRUE(thread.inTask(m_block.at(12), 7011, "order " + std::to_string(i)));
    EXPECT_FALSE(thread.inTask(m_block.at(12), 7011, "order 0")) << "a waiting duplicate was queued";
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return thread.done() == rows.size(); }));
    ASSERT_TRUE(waitUntil([&] { return room.got().size() >= expected.size(); }, 2s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(room.got(), expected);
    thread.stop();
    tasks.close();
}

// Stopping the link does not wait for a forwarding call in flight.
TEST_F(YinChuangLinkTest, StopAbortsAForwardingCallInFlight)
{
    {
        std::lock_guard lock(m_drinkLock);
        m_hang = true;
    }
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(true)));
    RoomSocket room(m_block.at(9));
    ASSERT_TRUE(room.send("order", terminalIp(), testPorts().food));
    ASSERT_TRUE(waitUntil([&] { return drinkRequests().size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    link.clearYinChuangThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Setting the link up again (a second login) binds the same ports again
// and keeps the learned code.
TEST_F(YinChuangLinkTest, SecondSetUpKeepsTheCodeAndThePorts)
{
    startSim();
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(true)));
    ASSERT_TRUE(waitUntil([&] { return link.codeLearned(); }));
    const std::string code = link.accessCode();
    m_sim->stop();
    ASSERT_TRUE(link.initYinChuang(settings(true)));
    EXPECT_EQ(link.accessCode(), code);
    EXPECT_EQ(link.foodPort(), testPorts().food);
    link.clearYinChuangThread();
    EXPECT_FALSE(link.running());
    EXPECT_FALSE(link.sendYinChuangControl(boxIp(), "#0015#0000#"));
}


// The process's resident memory in KiB, from /proc/self/status.
long residentKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Everything the daily log holds in `dir`, as UTF-8.
std::string dailyLogText(const std::filesystem::path &dir)
{
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        all += fromAnsi(test::readFile(entry.path()));
    return all;
}

std::size_t countOf(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Floods on the drink and service ports, each from a sender of its own:
// datagrams longer than the link takes are refused whole and never
// forwarded, also one byte over; distinct datagrams at the limit meet the
// queue's bound, and the drink interface hears no more of them than the
// forwarding pace lets through. The memory of the process stays within
// 32 MiB of where it began (unbounded, the first row alone queued 312 MiB),
// each kind of refusal is one daily-log line, and a room's ordinary order
// after a flood of long datagrams is forwarded as always.
TEST_F(YinChuangLinkTest, FloodsOnTheDrinkAndServicePortsStayWithinTheLinksBounds)
{
    test::TempDir logDir;
    startDailyLog(logDir.path());
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(true)));
    const auto p = testPorts();
    struct Row {
        const char *name;
        int host;
        int port;
        int count;
        std::size_t size;
        bool tooLong;
    };
    const Row rows[] = {
        {"16 KiB, distinct", 40, p.food, 20000, 16 * 1024, true},
        {"one byte over the limit", 41, p.gongGuan, 500, kYinChuangDatagramMax + 1, true},
        {"at the limit, distinct", 42, p.food, 3000, kYinChuangDatagramMax, false},
    };
    RoomSocket room9(m_block.at(9));
    const long before = residentKiB();
    long peak = before;
    for (const Row &row : rows) {
        const std::string sender = m_block.at(row.host);
        RoomSocket room(sender);
        const std::size_t refusedBefore = link.datagramsRefused();
        const auto start = std::chrono::steady_clock::now();
        std::size_t longestQueue = 0;
        for (int i = 0; i < row.count; ++i) {
            std::string text = std::string(row.name) + " " + std::to_string(i) + " ";
            text.resize(row.size, 'x');
            ASSERT_TRUE(room.send(text, terminalIp(), row.port));
            // Batches the listener can read as they come, so the datagrams
            // reach the link instead of overflowing the socket's buffer.
            if (i % 8 == 7) {
                std::this_thread::sleep_for(1ms);
                longestQueue = std::max(longestQueue, link.tasksWaiting());
                peak = std::max(peak, residentKiB());
            }
        }
        EXPECT_LE(longestQueue, kYinChuangTasksMax) << row.name;
        auto fromSender = [&] {
            std::size_t n = 0;
            for (const auto &r : drinkRequests())
                n += r.rfind(sender + "#", 0) == 0 ? 1 : 0;
            return n;
        };
        if (row.tooLong) {
            EXPECT_TRUE(waitUntil([&] { return link.datagramsRefused() > refusedBefore; })) << row.name;
            // A room's ordinary order after the flood goes as it always did,
            // and behind it nothing of the flood was forwarded.
            const std::string good = std::string("GOOD 酒水 after ") + row.name;
            ASSERT_TRUE(room9.send(toAnsi(good), terminalIp(), row.port));
            const std::string expected = m_block.at(9) + "#" +
                                         std::to_string(row.port == p.food ? p.foodReply : p.gongGuanReply) + "#" +
                                         good;
            EXPECT_TRUE(waitUntil([&] {
                const auto all = drinkRequests();
                return std::find(all.begin(), all.end(), expected) != all.end();
            })) << row.name;
            EXPECT_EQ(fromSender(), 0u) << row.name;
            continue;
        }
        // The burst goes at once; then the pace. What arrived in the window
        // is at most the burst plus the pace over the window's length.
        EXPECT_TRUE(waitUntil([&] { return fromSender() >= std::size_t(kYinChuangForwardBurst); }, 10s)) << row.name;
        std::this_thread::sleep_for(1s);
        const std::size_t forwarded = fromSender();
        const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(double(forwarded), kYinChuangForwardBurst + kYinChuangForwardPerSecond * window)
            << row.name << ": " << forwarded << " in " << window << " s";
        EXPECT_GT(link.tasksRefused(), 0u) << row.name;
        EXPECT_LE(link.tasksWaiting(), kYinChuangTasksMax) << row.name;
    }
    peak = std::max(peak, residentKiB());
    EXPECT_LT(peak - before, 32 * 1024) << "VmRSS " << before << " KiB before, " << peak << " KiB at the peak";


    link.clearYinChuangThread();
    stopDailyLog();
    const std::string log = dailyLogText(logDir.path());
    const std::string limit = std::to_string(kYinChuangDatagramMax);
    EXPECT_EQ(countOf(log, "输入超出限制: YinChuang drink orders datagram over " + limit + " bytes"), 1u) << log;
    EXPECT_EQ(countOf(log, "输入超出限制: YinChuang service calls datagram over " + limit + " bytes"), 1u) << log;
    EXPECT_EQ(countOf(log, "输入超出限制: YinChuang forwarding queue over " + std::to_string(kYinChuangTasksMax) +
                               " entries"),
              1u)
        << log;
}

// A flood of room-state reports, with datagrams too long for the control
// port among them, is confirmed to the cloud no faster than the report pace
// allows; a box's ordinary report after it is confirmed as always.
TEST_F(YinChuangLinkTest, AFloodOfRoomReportsIsConfirmedAtThePaceAndOrdinaryReportsStillAre)
{
    YinChuangLink link(m_api);
    ASSERT_TRUE(link.initYinChuang(settings(false)));
    const std::string fake = m_block.at(43);
    RoomSocket flood(fake);
    const auto after = s_cloud->lastRecordId();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(flood.send("KONE#ROOM#" + std::to_string(i) + "#ON", terminalIp(), testPorts().control));
        ASSERT_TRUE(flood.send(std::string(16 * 1024, '#'), terminalIp(), testPorts().control));
        if (i % 8 == 7)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waitUntil([&] { return !confirms(after).empty(); }));
    std::this_thread::sleep_for(1s);
    const std::size_t confirmed = confirms(after).size();
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(double(confirmed), kYinChuangReportBurst + kYinChuangReportPerSecond * window)
        << confirmed << " in " << window << " s";
    EXPECT_GT(link.datagramsRefused(), 0u);

    // A report a token's time later is confirmed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kYinChuangReportPerSecond + 50));
    const auto later = s_cloud->lastRecordId();
    RoomSocket box(boxIp());
    ASSERT_TRUE(box.send("KONE#ROOM#101#OFF", terminalIp(), testPorts().control));
    ASSERT_TRUE(waitUntil([&] {
        for (const json &body : confirms(later))
            if (body.value("R_IP", "") == boxIp() && body.value("Flag", "") == "0")
                return true;
        return false;
    }));
}

} // namespace
} // namespace ktv
