// The server request worker against real peers: the song server simulator on
// its fixed port 8008 (on this test's own loopback addresses), the
// set-top-box plugin simulator loaded at run time, and the replacement cloud
// for the open log, the confirmations and the page's forwarded posts. The
// YinChuang link is stood in for by a recorder of the commands it would
// queue.
//
// The worker carries out its lines in order, so a test knows a request is
// finished once a later marker post (code "00" to the cloud) has arrived.

#include "rooms/THttpThread.h"

#include "foundation/TimeConv.h"

#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
#include "support/LoopbackBlock.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"
#include "support/SongServerSimProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char *kRoomIp = "10.0.0.21";

// A clock whose next reads fail, standing for any fault inside a request.
class FaultyClock final : public Clock {
public:
    explicit FaultyClock(QDateTime t) : m_now(std::move(t)) {}
    QDateTime now() const override
    {
        if (failures > 0) {
            --failures;
            throw std::runtime_error("clock broke");
        }
        return m_now;
    }
    mutable std::atomic<int> failures{0};

private:
    QDateTime m_now;
};

class HttpThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        const DeploymentSettings d = localDeployment();
        sysset.URL = cloud.apiUrl();
        sysset.sDianGeAppId = d.songServerAppId;
        sysset.sDianGeSignKey = d.songServerSignKey;
        // Credentials the page's forwarded posts must not carry.
        http.setToken("cloud-token-1");
        http.setDeviceMac("02:4B:54:56:00:09");
        ::setenv("KTV_STB_PLUGIN_LOG", pluginLog().c_str(), 1);
        ::unsetenv("KTV_STB_PLUGIN_FAIL");
        control = std::make_unique<RoomSongControl>(RoomSongDeps{
            sysset,
            http,
            [this](const std::string &ip, const std::string &cmd) { yinChuang(ip + " " + cmd); },
            StbPlugin(ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so"),
            clock,
            [](std::chrono::milliseconds ms) {
                std::this_thread::sleep_for(ms);
                return true;
            },
            {},
        });
        startId = cloud.lastRecordId();
    }

    void startServer()
    {
        server = std::make_unique<SongServerSimProcess>(block.at(5), 8008);
        ASSERT_TRUE(server->start()) << server->lastError();
        sysset.sDianGeFuWuQiIP = block.at(5);
    }

    THttpThread &worker()
    {
        if (!m_worker) {
            m_worker = std::make_unique<THttpThread>(HttpThreadDeps{sysset, http, *control, clock, &debug, 1000ms});
            m_worker->start();
        }
        return *m_worker;
    }

    // Queues a marker post to the cloud behind everything queued so far and
    // waits until it arrives: every request before it is then done.
    void drain()
    {
        const std::string marker = "m" + std::to_string(++markers);
        ASSERT_TRUE(worker().inRequire(
            "00", Json{{"httpUrl", cloud.apiUrl() + "/test/marker"}, {"httpPost", {{"marker", marker}}}}.dump()));
        for (int i = 0; i < 200; ++i) {
            for (const Json &row : receivedRows("/test/marker"))
                if (row["body"].value("marker", "") == marker)
                    return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the worker never reached marker " << marker;
    }

    std::vector<Json> receivedRows(const std::string &path)
    {
        auto r = cloud.adminGet("/received?path=" + path + "&after=" + std::to_string(startId));
        return r.json.contains("data") ? r.json["data"].get<std::vector<Json>>() : std::vector<Json>{};
    }
    std::vector<Json> received(const std::string &path)
    {
        std::vector<Json> out;
        for (const Json &row : receivedRows(path))
            out.push_back(row["body"]);
        return out;
    }
    std::vector<Json> openLogs() { return received("/front/openLog/write"); }
    std::vector<Json> confirms() { return received("/front/room/openFlag/confirm"); }

    // Every call the song server recorded until it is quiet for a moment.
    std::vector<Json> serverCalls(std::chrono::milliseconds firstWait = 400ms)
    {
        std::vector<Json> out;
        if (!server)
            return out;
        while (auto r = server->waitRequest(out.empty() ? firstWait : 400ms))
            out.push_back(*r);
        return out;
    }

    std::vector<std::string> pluginCalls()
    {
        std::vector<std::string> out;
        std::ifstream in(pluginLog());
        std::string line;
        while (std::getline(in, line)) {
            // "<name> <ms> <ip> ...": the name and the address.
            std::istringstream words(line);
            std::string name, ms, ip;
            words >> name >> ms >> ip;
            out.push_back(name + " " + ip);
        }
        return out;
    }
    std::string pluginLog() const { return (dir.path() / "stb-calls.txt").string(); }

    void yinChuang(const std::string &e)
    {
        std::lock_guard lock(m_ycLock);
        m_yc.push_back(e);
    }
    std::vector<std::string> yinChuangCommands()
    {
        std::lock_guard lock(m_ycLock);
        return m_yc;
    }

    std::string stime() const { return std::to_string(DateTimeToUnixDate(clock.now())); }
    std::string signedQuery() const
    {
        return "appid=" + sysset.sDianGeAppId + "&room_ip=" + kRoomIp + "&stime=" + stime();
    }

    CloudProcess cloud;
    LoopbackBlock block;
    std::unique_ptr<SongServerSimProcess> server;
    TempDir dir;
    TSysset sysset;
    HttpApi http;
    FaultyClock clock{QDateTime(QDate(2026, 3, 1), QTime(21, 5, 40))};
    RecordingDebugSink debug;
    std::unique_ptr<RoomSongControl> control;
    std::int64_t startId = 0;
    int markers = 0;
    std::mutex m_ycLock;
    std::vector<std::string> m_yc;
    // Last member: stopped before anything it uses goes.
    std::unique_ptr<THttpThread> m_worker;
};

// Each code on a venue with a song server: what reaches the server, the
// cloud and the open log.
TEST_F(HttpThreadTest, EachCodeDoesItsOperationOnTheSongServer)
{
    startServer();
    const Json offer = {{"R_ID", "R0007"},         {"R_IP", kRoomIp},           {"pic", "http://img/p.png"},
                        {"main_title", "啤酒买一送一"}, {"sub_title", "仅限今晚 \"22点前\""}, {"qr_code", "http://q/1"},
                        {"show_time", "30"}};
    const std::string caption = R"({"room_ip":["10.0.0.21"],"message":"生日快乐"})";
    const Json open = {{"Flag", "1"}, {"R_ID", "R0007"}, {"R_IP", kRoomIp}};
    struct Row {
        const char *name;
        std::string code;
        std::string payload;
        std::string path; // the one song-server call, empty for none
        std::string body; // its body, exactly
        std::string label; // the open log's label, empty for no open log
        size_t confirms;
    };
    const Row rows[] = {
        {"01 opens the room", "01", open.dump(), "/room/open", R"({"room_ip":"10.0.0.21"})", "开点歌", 1},
        {"02 shows the caption", "02", caption, "/room/caption", caption, "", 0},
        {"03 cancels the service call", "03", R"({"R_ID":"R0007","R_IP":"10.0.0.21"})", "/erp/cancelcall",
         R"({"room_ip":"10.0.0.21"})", "取消呼叫", 0},
        {"04 shows the offer, members in order, quotes escaped", "04", offer.dump(), "/erp/limitedtimediscount",
         R"({"room_ip":"10.0.0.21","pic":"http://img/p.png","main_title":"啤酒买一送一",)"
         R"("sub_title":"仅限今晚 \"22点前\"","qr_code":"http://q/1","show_time":"30"})",
         "限时秒杀", 0},
        {"05 is dropped", "05", R"({"R_ID":"R0007","R_IP":"10.0.0.21"})", "", "", "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        startId = cloud.lastRecordId();
        ASSERT_TRUE(worker().inRequire(row.code, row.payload));
        drain();
        auto calls = serverCalls(row.path.empty() ? 400ms : 5000ms);
        if (row.path.empty()) {
            EXPECT_TRUE(calls.empty()) << Json(calls).dump();
        } else {
            ASSERT_EQ(calls.size(), 1u) << Json(calls).dump();
            EXPECT_EQ(calls[0]["path"], row.path);
            EXPECT_EQ(calls[0]["body"], row.body);
            EXPECT_EQ(calls[0]["sign"], "ok");
            EXPECT_EQ(calls[0]["appid"], "ok");
            if (row.code != "02") {
                EXPECT_EQ(calls[0]["query"], signedQuery());
            }
        }
        auto logs = openLogs();
        if (row.label.empty()) {
            EXPECT_TRUE(logs.empty()) << Json(logs).dump();
        } else {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0]["R_ID"], "R0007");
            EXPECT_EQ(logs[0]["R_IP"], kRoomIp);
            EXPECT_EQ(logs[0]["Content"]["name"], row.label);
            EXPECT_EQ(logs[0]["Content"]["request"], row.body);
            EXPECT_NE(logs[0]["Content"]["response"].get<std::string>().find("\"200\""), std::string::npos);
        }
        EXPECT_EQ(confirms().size(), row.confirms);
        EXPECT_EQ(worker().pending(), 0u);
    }
    EXPECT_TRUE(yinChuangCommands().empty());
    EXPECT_TRUE(pluginCalls().empty());
}

// Cancel calls and offers exist only on the song server's second API, on
// both path generations; the room and caption codes follow the venue's song
// system.
TEST_F(HttpThreadTest, CancelAndOfferGoToTheSecondApiWhateverTheGeneration)
{
    startServer();
    sysset.bNewErp = true;
    worker().inRequire("03", R"({"R_ID":"R1","R_IP":"10.0.0.21"})");
    worker().inRequire("04", R"({"R_ID":"R1","R_IP":"10.0.0.21","pic":"p"})");
    worker().inRequire("01", R"({"Flag":"0","R_ID":"R1","R_IP":"10.0.0.21"})");
    drain();
    auto calls = serverCalls(5000ms);
    ASSERT_EQ(calls.size(), 3u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["path"], "/erp/cancelcall");
    EXPECT_EQ(calls[1]["path"], "/erp/limitedtimediscount");
    EXPECT_EQ(calls[1]["body"], R"({"room_ip":"10.0.0.21","pic":"p","main_title":"","sub_title":"","qr_code":"","show_time":""})");
    EXPECT_EQ(calls[2]["path"], "/erp/closeroom");
    auto logs = openLogs();
    ASSERT_EQ(logs.size(), 3u);
    // Only the room operations carry the second generation's mark.
    EXPECT_EQ(logs[0]["Content"]["name"], "取消呼叫");
    EXPECT_EQ(logs[1]["Content"]["name"], "限时秒杀");
    EXPECT_EQ(logs[2]["Content"]["name"], "关点歌-新牌照");
}

TEST_F(HttpThreadTest, OtherSongSystemsGetNoCancelOrOfferButTheirOwnRoomCommands)
{
    struct Row {
        const char *name;
        bool shiYi;
        bool yinChuang;
        std::vector<std::string> yinChuang01And02; // what the YinChuang link got
        std::vector<std::string> plugin01And02;    // what the set-top boxes got
        size_t confirms;                           // of the "01" record
    };
    const std::string ip = kRoomIp;
    const Row rows[] = {
        {"ShiYi", true, false, {}, {}, 0},
        {"YinChuang", false, true, {ip + " #0015#0000#", ip + " #GET_ROOM_STATUS", ip + " #0013#欢迎"}, {}, 0},
        {"set-top boxes", false, false, {}, {"OperationRoom " + ip, "OperationRoom " + ip, "SendCaptions " + ip}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        startId = cloud.lastRecordId();
        std::filesystem::remove(pluginLog());
        {
            std::lock_guard lock(m_ycLock);
            m_yc.clear();
        }
        sysset.bDianGeIsShiYi = row.shiYi;
        sysset.bDianGeIsYinChuang = row.yinChuang;
        worker().inRequire("03", R"({"R_ID":"R1","R_IP":"10.0.0.21"})");
        worker().inRequire("04", R"({"R_ID":"R1","R_IP":"10.0.0.21","pic":"p","main_title":"t"})");
        worker().inRequire("01", R"({"Flag":"1","R_ID":"R1","R_IP":"10.0.0.21"})");
        worker().inRequire("02", R"({"room_ip":["10.0.0.21"],"message":"欢迎"})");
        drain();
        EXPECT_EQ(yinChuangCommands(), row.yinChuang01And02);
        EXPECT_EQ(pluginCalls(), row.plugin01And02);
        EXPECT_EQ(confirms().size(), row.confirms);
        // Only the set-top boxes' room command is logged; never a cancel
        // call or an offer.
        auto logs = openLogs();
        ASSERT_EQ(logs.size(), row.confirms);
        for (const Json &log : logs)
            EXPECT_EQ(log["Content"]["name"], "开点歌");
    }
}

// The page's post goes to its own address with the JSON text of "httpPost",
// without the cloud's token or the device's identity.
TEST_F(HttpThreadTest, PagePostIsForwardedWithoutCloudHeaders)
{
    const Json post = {{"orderId", 42}, {"items", {"啤酒", "果盘"}}, {"note", "a \"quoted\" note"}};
    worker().inRequire("00", Json{{"httpUrl", cloud.apiUrl() + "/test/forward"}, {"httpPost", post}}.dump());
    // Without "httpPost" nothing is posted.
    worker().inRequire("00", Json{{"httpUrl", cloud.apiUrl() + "/test/forward"}, {"other", 1}}.dump());
    drain();
    auto rows = receivedRows("/test/forward");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["body"], post);
    const Json &headers = rows[0]["headers"];
    for (const char *h : {"Authorization", "deviceMac", "client-ver", "login-user-id"})
        EXPECT_FALSE(headers.contains(h)) << h << " " << headers.dump();
}

// Texts that are not what a code expects are dropped one by one; the worker
// takes the next line and carries it out.
TEST_F(HttpThreadTest, MalformedTextsLeaveTheWorkerWorking)
{
    startServer();
    const std::pair<std::string, std::string> bad[] = {
        {"01", "Flag=1&R_IP=10.0.0.21"},
        {"02", R"({"room_ip":"10.0.0.21","message":"x"})"},
        {"03", R"(["R_ID","R_IP"])"},
        {"03", R"({"R_ID":"R1","R_IP":)"},
        {"03", R"({"R_ID":"R1","R_IP":""})"},
        {"04", std::string(100000, '[')},
        {"04", "{\"R_IP\":\"10.0.0.21\",\"pic\":\"\xff\xfe\"}"},
        {"00", R"({"httpUrl":"http://127.0.0.1:1/x"})"},
        {"00", R"({"httpPost":{"a":1}})"},
        {"00", R"({"httpUrl":"not a url","httpPost":{"a":1}})"},
        {"", R"({"R_ID":"R2","R_IP":"10.0.0.21"})"},
        {"0", "3{}"},
        {"030", R"({"R_ID":"R3","R_IP":"10.0.0.21"})"},
    };
    for (const auto &[code, payload] : bad)
        EXPECT_TRUE(worker().inRequire(code, payload)) << code << payload;
    worker().inRequire("03", R"({"R_ID":"R9","R_IP":"10.0.0.21"})");
    drain();
    auto calls = serverCalls(5000ms);
    ASSERT_EQ(calls.size(), 1u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["path"], "/erp/cancelcall");
    auto logs = openLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["R_ID"], "R9");
    EXPECT_TRUE(worker().running());
    EXPECT_TRUE(debug.always().empty());
}

// A fault inside a request is recorded and costs only that request.
TEST_F(HttpThreadTest, AFaultInARequestIsRecordedAndTheNextRuns)
{
    startServer();
    clock.failures = 1;
    worker().inRequire("03", R"({"R_ID":"R1","R_IP":"10.0.0.21","token":"page-secret"})");
    worker().inRequire("03", R"({"R_ID":"R2","R_IP":"10.0.0.21"})");
    drain();
    auto logs = openLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["R_ID"], "R2");
    auto records = debug.always();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].substr(0, 1), "2");
    const Json record = Json::parse(records[0].substr(1));
    EXPECT_EQ(record["apiType"], "03");
    EXPECT_NE(record["Exception"].get<std::string>().find("clock broke"), std::string::npos);
    // The request is in the record, without the credentials a page may put
    // in its bodies.
    EXPECT_NE(record["id"].get<std::string>().find("R1"), std::string::npos);
    EXPECT_EQ(records[0].find("page-secret"), std::string::npos);
    EXPECT_TRUE(worker().running());
}

// The page or a push repeating a request while it still waits gets it once;
// once taken, the same request may come again.
TEST_F(HttpThreadTest, ARequestStillWaitingIsQueuedOnce)
{
    startServer();
    THttpThread idle(HttpThreadDeps{sysset, http, *control, clock, &debug, 1000ms});
    const std::string cancel = R"({"R_ID":"R1","R_IP":"10.0.0.21"})";
    EXPECT_TRUE(idle.inRequire("03", cancel));
    EXPECT_FALSE(idle.inRequire("03", cancel));
    EXPECT_FALSE(idle.inRequire("04", cancel));
    EXPECT_FALSE(idle.inRequire("03", ""));
    EXPECT_TRUE(idle.inRequire("03", R"({"R_ID":"R2","R_IP":"10.0.0.21"})"));
    EXPECT_EQ(idle.pending(), 2u);
    idle.start();
    for (int i = 0; i < 100 && idle.pending() > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(idle.inRequire("03", cancel));
    auto calls = serverCalls(5000ms);
    idle.stop();
    ASSERT_EQ(calls.size(), 3u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["body"], calls[2]["body"]);
}

// Stopping ends a call in flight at once instead of sitting out its time-out,
// and the requests behind it never run.
TEST_F(HttpThreadTest, StopIsPromptDuringAHangingCallAndWhenIdle)
{
    ASSERT_EQ(cloud.admin("/script", {{"path", "/test/slow"},
                                         {"replies", Json::array({Json{{"kind", "pass"}, {"delayMs", 4000}}})}})
                  .status,
              200);
    THttpThread &w = worker();
    w.inRequire("00", Json{{"httpUrl", cloud.apiUrl() + "/test/slow"}, {"httpPost", {{"n", 1}}}}.dump());
    w.inRequire("00", Json{{"httpUrl", cloud.apiUrl() + "/test/after"}, {"httpPost", {{"n", 2}}}}.dump());
    bool inFlight = false;
    for (int i = 0; i < 200 && !inFlight; ++i) {
        inFlight = !receivedRows("/test/slow").empty();
        if (!inFlight)
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(inFlight);
    auto began = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(w.running());
    EXPECT_EQ(w.pending(), 0u);
    w.stop(); // again: nothing happens
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(receivedRows("/test/after").empty());

    // An idle worker with a long idle pass stops at once too.
    THttpThread idle(HttpThreadDeps{sysset, http, *control, clock, &debug, 30s});
    idle.start();
    std::this_thread::sleep_for(100ms);
    began = std::chrono::steady_clock::now();
    idle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
}

} // namespace
