// Room song control against real peers: the song server simulator on its
// fixed port 8008 (on this test's own loopback addresses), the set-top-box
// plugin simulator loaded at run time, and the replacement cloud for the
// open log and the confirmations. The YinChuang link is stood in for by a
// recorder of the commands it would queue.

#include "rooms/RoomSongControl.h"

#include "foundation/TimeConv.h"

#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
#include "support/LoopbackBlock.h"
#include "support/ManualClock.h"
#include "support/SongServerSimProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;

namespace {

// The room's current address: every record built by record() carries it as R_IP, and the signed
// queries, bodies and box commands below are expected to name it.
constexpr const char *kRoomIp = "10.0.0.21";
// A former address; a record holding it as OldIp makes an open also call /room/switch, or queue a
// transfer in YinChuang mode.
constexpr const char *kOldIp = "10.0.0.22";
constexpr const char *kMac = "00:1A:2B:3C:4D:5E";

// Builds an open-flag record, Flag "1" to open and "0" to close. R_Mac and OldIp are added only
// when non-empty, and in that order after Flag, R_ID and R_IP; ordered_json keeps that order,
// which matters where a log's "request" is compared with the record's dump() text.
Json record(const std::string &flag, const std::string &oldIp = {}, const std::string &mac = {})
{
    Json r = {{"Flag", flag}, {"R_ID", "R0001"}, {"R_IP", kRoomIp}};
    if (!mac.empty())
        r["R_Mac"] = mac;
    if (!oldIp.empty())
        r["OldIp"] = oldIp;
    return r;
}

class RoomSongTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here ends SetUp, so the test body does not run against a cloud that did
        // not start.
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        const DeploymentSettings d = localDeployment();
        sysset.URL = cloud.apiUrl();
        sysset.sDianGeAppId = d.songServerAppId;
        // The deployment's app id and sign key are the ones the song server simulator accepts;
        // tests that swap them in expect "bad".
        sysset.sDianGeSignKey = d.songServerSignKey;
        ::setenv("KTV_STB_PLUGIN_LOG", pluginLog().c_str(), 1);
        ::unsetenv("KTV_STB_PLUGIN_FAIL");
        // Taken after the cloud is up, so received() counts only records this test caused; tests
        // reset it to count per row.
        startId = cloud.lastRecordId();
    }
    // Environment variables are process-wide, so a failure switched on by one test must not reach
    // the plugin loaded by the next.
    void TearDown() override { ::unsetenv("KTV_STB_PLUGIN_FAIL"); }

    // The file named to the plugin simulator through KTV_STB_PLUGIN_LOG, and read back by
    // pluginCalls().
    std::string pluginLog() const { return (dir.path() / "stb-calls.txt").string(); }
    static std::string pluginPath() { return ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so"; }

    // Each call builds a new RoomSongControl over the fixture's shared settings, HTTP client and
    // clock, with hooks that only record events. Passing "" or a missing path gives a control with
    // no usable plugin.
    RoomSongControl control(std::string plugin = pluginPath())
    {
        return RoomSongControl(RoomSongDeps{
            sysset,
            http,
            [this](const std::string &ip, const std::string &cmd) { event("yc " + ip + " " + cmd); },
            StbPlugin(plugin),
            clock,
            [this](std::chrono::milliseconds ms) {
                event("delay " + std::to_string(ms.count()));
                // Sleeping for real keeps the time stamps the plugin simulator writes true to the
                // pause; the hook always reports true.
                std::this_thread::sleep_for(ms);
                return true;
            },
            [this](const std::string &line) { event("log " + line); },
        });
    }

    void event(const std::string &e)
    {
        // Locked because several worker threads can record events at once in the concurrency test.
        std::lock_guard lock(eventLock);
        events.push_back(e);
    }
    // Keeps only the events that start with the prefix, since rfind(prefix, 0) can only match at
    // position 0.
    std::vector<std::string> eventsOf(const std::string &prefix)
    {
        std::lock_guard lock(eventLock);
        std::vector<std::string> out;
        for (const auto &e : events)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }

    // What the cloud received on a path since the test began.
    std::vector<Json> received(const std::string &path)
    {
        std::vector<Json> out;
        // Queries once, with no waiting, so it counts only what the cloud already holds when
        // called; a reply without "data" gives an empty list.
        auto r = cloud.adminGet("/received?path=" + path + "&after=" + std::to_string(startId));
        if (r.json.contains("data"))
            for (const auto &row : r.json["data"])
                out.push_back(row["body"]);
        return out;
    }
    std::vector<Json> openLogs() { return received("/front/openLog/write"); }
    std::vector<Json> confirms() { return received("/front/room/openFlag/confirm"); }

    // Lines of the plugin simulator's record, split at blanks (the caption
    // text last, whole).
    std::vector<std::vector<std::string>> pluginCalls()
    {
        std::vector<std::vector<std::string>> out;
        // A removed or never-written log opens as a failed stream, so the loop does not run and
        // the result is empty.
        std::ifstream in(pluginLog());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            std::string word;
            while (w.size() < 7 && words >> word)
                w.push_back(word);
            std::string rest;
            if (std::getline(words, rest))
                w.back() += rest;
            out.push_back(w);
        }
        return out;
    }

    CloudProcess cloud;
    TempDir dir;
    TSysset sysset;
    HttpApi http;
    // The clock is never advanced here, so stime() and the "20:30:15" the logs carry stay fixed.
    ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(20, 30, 15))};
    std::int64_t startId = 0;
    std::mutex eventLock;
    std::vector<std::string> events;
};

// --- song server ----------------------------------------------------------

class SongServerTest : public RoomSongTest {
protected:
    void startServer(std::vector<std::string> args = {})
    {
        // The simulator listens on the fixed port 8008 at this test's own loopback address, and
        // the settings are pointed there before any control is made.
        server = std::make_unique<SongServerSimProcess>(block.at(5), 8008, std::move(args));
        ASSERT_TRUE(server->start()) << server->lastError();
        sysset.sDianGeFuWuQiIP = block.at(5);
    }
    // Every call the server recorded until it is quiet for a moment.
    std::vector<Json> serverCalls()
    {
        std::vector<Json> out;
        // Waits up to 5 s for the first call, then stops at the first 400 ms gap; a call that
        // comes later is left for the next serverCalls().
        while (auto r = server->waitRequest(std::chrono::milliseconds(out.empty() ? 5000 : 400)))
            out.push_back(*r);
        return out;
    }
    // Unix seconds of the fixed clock; every signed query expects this as its last member.
    std::string stime() const { return std::to_string(DateTimeToUnixDate(clock.now())); }

    LoopbackBlock block;
    std::unique_ptr<SongServerSimProcess> server;
};

TEST_F(SongServerTest, UnsupportedOldPathSwitchesToNewPathsWithOneRetry)
{
    startServer({"--old-unsupported"});
    auto c = control();
    const Json open = record("1");
    c.controlRoomSong(open.dump());

    auto calls = serverCalls();
    // The old path answers 500, so exactly one retry on the new path follows.
    ASSERT_EQ(calls.size(), 2u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["path"], "/room/open");
    EXPECT_EQ(calls[0]["errcode"], "500");
    EXPECT_EQ(calls[1]["path"], "/erp/openroom");
    EXPECT_EQ(calls[1]["errcode"], "200");
    // The switch is written to the shared settings, which is why a second record goes straight to
    // /erp/closeroom.
    EXPECT_TRUE(sysset.bNewErp);

    // Both attempts are in the open log; only the second carries the new
    // paths' label. The record is confirmed once, as the cloud sent it.
    auto logs = openLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["Content"]["name"], "开点歌");
    EXPECT_EQ(logs[1]["Content"]["name"], "开点歌-新牌照");
    // The reply is logged as text, so it is searched for the quoted "200" rather than read as
    // JSON.
    EXPECT_EQ(logs[1]["Content"]["response"].get<std::string>().find("\"200\"") != std::string::npos, true);
    ASSERT_EQ(confirms().size(), 1u);
    EXPECT_EQ(confirms()[0], open);

    // Later records go straight to the new paths.
    c.controlRoomSong(record("0").dump());
    calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["path"], "/erp/closeroom");
    logs = openLogs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[2]["Content"]["name"], "关点歌-新牌照");
}

TEST_F(SongServerTest, CallsAreSignedAndFollowTheRecord)
{
    struct Row {
        const char *name;
        Json record;
        bool goodKey;
        std::vector<std::string> paths; // in the order the server saw them
        size_t confirmed;
        // Defaults to true, so only the last row needs to name it.
        bool goodAppId = true;
    };
    const Row rows[] = {
        {"open", record("1"), true, {"/room/open"}, 1},
        {"close", record("0"), true, {"/room/close"}, 1},
        {"open after a move also switches", record("1", kOldIp), true, {"/room/open", "/room/switch"}, 1},
        {"close never switches", record("0", kOldIp), true, {"/room/close"}, 1},
        {"bad signature: refused, not confirmed, not retried", record("1", kOldIp), false, {"/room/open"}, 0},
        {"foreign application id: refused", record("1"), true, {"/room/open"}, 0, false},
    };
    startServer();
    // The server may tell terminals apart by the identity headers; the
    // cloud's token never reaches it.
    http.setToken("cloud-token-1");
    http.setClientVer("226");
    http.setDeviceMac(kMac);
    http.setLoginUserId("0");
    const Json identity = {{"client-ver", "226"}, {"deviceMac", kMac}, {"login-user-id", "0"}};
    // The loop overwrites both settings per row; the good values are kept to put back.
    const std::string goodKey = sysset.sDianGeSignKey;
    const std::string goodAppId = sysset.sDianGeAppId;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        startId = cloud.lastRecordId();
        // A key other than the deployment's makes the simulator answer "bad" for every call of the
        // row.
        sysset.sDianGeSignKey = row.goodKey ? goodKey : std::string(32, '0');
        sysset.sDianGeAppId = row.goodAppId ? goodAppId : std::string(32, 'a');
        control().controlRoomSong(row.record.dump());
        auto calls = serverCalls();
        ASSERT_EQ(calls.size(), row.paths.size()) << Json(calls).dump();
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i]["path"], row.paths[i]);
            EXPECT_EQ(calls[i]["sign"], row.goodKey ? "ok" : "bad");
            EXPECT_EQ(calls[i]["appid"], row.goodAppId ? "ok" : "bad");
            EXPECT_EQ(calls[i]["headers"], identity);
            EXPECT_EQ(calls[i]["credentials"], false);
        }
        // Query members come in name order: appid, room_ip, stime here, and appid, des_ip, src_ip,
        // stime for the switch, while the switch body puts src_ip first.
        EXPECT_EQ(calls[0]["query"], "appid=" + sysset.sDianGeAppId + "&room_ip=" + kRoomIp + "&stime=" + stime());
        EXPECT_EQ(calls[0]["body"], std::string(R"({"room_ip":")") + kRoomIp + "\"}");
        if (calls.size() == 2) {
            EXPECT_EQ(calls[1]["query"], "appid=" + sysset.sDianGeAppId + "&des_ip=" + kRoomIp + "&src_ip=" + kOldIp +
                                             "&stime=" + stime());
            EXPECT_EQ(calls[1]["body"], std::string(R"({"src_ip":")") + kOldIp + R"(","des_ip":")" + kRoomIp + "\"}");
        }
        // Only a call both signed and sent with the right app id is confirmed; a refusal is logged
        // but not confirmed or retried.
        EXPECT_EQ(confirms().size(), row.confirmed);
        // The open log has the call either way, the server's reply included.
        auto logs = openLogs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0]["R_ID"], "R0001");
        EXPECT_EQ(logs[0]["R_IP"], kRoomIp);
        EXPECT_EQ(logs[0]["Content"]["request"], calls[0]["body"]);
        EXPECT_EQ(logs[0]["Content"]["time"], "20:30:15");
        // A refusal of another kind never moves the terminal to the new paths.
        EXPECT_FALSE(sysset.bNewErp);
    }
}

// A server that stops taking the old paths while the program runs: the next
// record finds out, is retried once, and stays on the new paths.
TEST_F(SongServerTest, ServerTurningAwayOldPathsMidRunIsFollowed)
{
    startServer();
    auto c = control();
    c.controlRoomSong(record("1").dump());
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["path"], "/room/open");

    // The same control and settings carry on, so the close is first tried on the old path and then
    // retried once.
    ASSERT_TRUE(server->setOldUnsupported(true));
    c.controlRoomSong(record("0").dump());
    calls = serverCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["path"], "/room/close");
    EXPECT_EQ(calls[1]["path"], "/erp/closeroom");
    // One confirmation from the open, one from the close, both counted since SetUp.
    EXPECT_EQ(confirms().size(), 2u);
}

// Workers carrying out records at the same time: each record reaches the new
// paths exactly once and is confirmed once, however their calls interleave.
TEST_F(SongServerTest, ConcurrentRecordsEachRetryAtMostOnce)
{
    startServer({"--old-unsupported"});
    constexpr int kRecords = 4;
    std::vector<std::thread> workers;
    for (int i = 0; i < kRecords; ++i)
        workers.emplace_back([this, i] {
            Json r = record("1");
            r["R_ID"] = "R" + std::to_string(i);
            control().controlRoomSong(r.dump());
        });
    for (auto &w : workers)
        w.join();
    // A worker that starts after another has already switched goes straight to the new path, so
    // between 1 and kRecords old calls are seen, while every record reaches the new path once.
    int oldCalls = 0;
    int newCalls = 0;
    for (const Json &call : serverCalls()) {
        oldCalls += call["path"] == "/room/open";
        newCalls += call["path"] == "/erp/openroom";
    }
    EXPECT_GE(oldCalls, 1);
    EXPECT_LE(oldCalls, kRecords);
    EXPECT_EQ(newCalls, kRecords);
    EXPECT_EQ(confirms().size(), size_t(kRecords));
}

// An address holding query syntax stays one value of the signed query.
TEST_F(SongServerTest, QueryValuesCannotAddMembers)
{
    startServer();
    Json r = record("1");
    // The "&stime=1" must arrive escaped as %26 and %3D in the query and unchanged in the body.
    r["R_IP"] = "10.0.0.21&stime=1";
    control().controlRoomSong(r.dump());
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["sign"], "ok");
    EXPECT_EQ(calls[0]["query"],
              "appid=" + sysset.sDianGeAppId + "&room_ip=10.0.0.21%26stime%3D1&stime=" + stime());
    EXPECT_EQ(calls[0]["body"], R"({"room_ip":"10.0.0.21&stime=1"})");
}

// Values holding quotes and backslashes stay values: the open log is JSON
// the cloud can read back to the very text.
TEST_F(SongServerTest, OpenLogCarriesAnyTextAsValidJson)
{
    startServer();
    Json r = record("1");
    // Quotes and a backslash must come back as the same text, and no "x" key must appear in the
    // logged object.
    r["R_ID"] = R"(R"01\ "x":1)";
    control().controlRoomSong(r.dump());
    ASSERT_EQ(serverCalls().size(), 1u);
    auto logs = openLogs();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].is_object()) << logs[0].dump();
    EXPECT_EQ(logs[0]["R_ID"], R"(R"01\ "x":1)");
    EXPECT_FALSE(logs[0].contains("x"));
}

TEST_F(SongServerTest, CaptionRequestReachesTheServerUnchanged)
{
    startServer();
    const std::string caption = R"({"room_ip":["10.0.0.21","10.0.0.23"],"message":"生日快乐"})";
    control().sendRoomCaption(caption);
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["path"], "/room/caption");
    EXPECT_EQ(calls[0]["sign"], "ok");
    // A caption names no single room in the query, only appid and stime; its body is passed on
    // unchanged.
    EXPECT_EQ(calls[0]["query"], "appid=" + sysset.sDianGeAppId + "&stime=" + stime());
    EXPECT_EQ(calls[0]["body"], caption);
}

// --- set-top boxes --------------------------------------------------------

TEST_F(RoomSongTest, SetTopBoxGetsEachCommandTwiceThenTheCloudIsTold)
{
    struct Row {
        const char *flag;
        const char *command;
        const char *label;
    };
    // The box command is the opposite digit of the flag: Flag "1" sends "0" and Flag "0" sends
    // "1".
    for (const Row &row : {Row{"1", "0", "开点歌"}, Row{"0", "1", "关点歌"}}) {
        SCOPED_TRACE(row.flag);
        std::filesystem::remove(pluginLog());
        startId = cloud.lastRecordId();
        const Json r = record(row.flag, kOldIp, kMac);
        control().controlRoomSong(r.dump());

        auto calls = pluginCalls();
        ASSERT_EQ(calls.size(), 2u);
        for (const auto &call : calls) {
            // Four words: the call's name, a time stamp, the room address and the command.
            ASSERT_EQ(call.size(), 4u);
            EXPECT_EQ(call[0], "OperationRoom");
            EXPECT_EQ(call[2], kRoomIp);
            EXPECT_EQ(call[3], row.command);
        }
        // The two calls must be at least 49 and under 1000 time-stamp units apart.
        const long long gap = std::stoll(calls[1][1]) - std::stoll(calls[0][1]);
        EXPECT_GE(gap, 49);
        EXPECT_LT(gap, 1000);
        ASSERT_EQ(confirms().size(), 1u);
        EXPECT_EQ(confirms()[0], r);
        auto logs = openLogs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0]["Content"]["name"], row.label);
        // The log's request is the record's own text, so key order counts here.
        EXPECT_EQ(logs[0]["Content"]["request"], r.dump());
    }
}

// No plugin installed is a component that cannot be created: nothing is
// sent, and the room is confirmed as if it had been. A plugin that fails
// stops the sequence before the confirmation.
TEST_F(RoomSongTest, MissingPluginIsSilentFailingPluginStopsBeforeConfirmation)
{
    // An empty and a missing path both leave no plugin: nothing is recorded, yet the room is still
    // confirmed and logged.
    for (const std::string missing : {"", "/nonexistent/libstb.so"}) {
        SCOPED_TRACE(missing);
        startId = cloud.lastRecordId();
        control(missing).controlRoomSong(record("1").dump());
        EXPECT_TRUE(pluginCalls().empty());
        EXPECT_EQ(confirms().size(), 1u);
        EXPECT_EQ(openLogs().size(), 1u);
    }

    startId = cloud.lastRecordId();
    {
        // Cleared so only the failing call's log line is left to compare.
        std::lock_guard lock(eventLock);
        events.clear();
    }
    ::setenv("KTV_STB_PLUGIN_FAIL", "box offline", 1);
    control().controlRoomSong(record("1").dump());
    // The failure ends the sequence after the first call, so the second call is not made.
    EXPECT_EQ(pluginCalls().size(), 1u);
    EXPECT_TRUE(confirms().empty());
    EXPECT_TRUE(openLogs().empty());
    // The log line carries the text the plugin returned.
    EXPECT_EQ(eventsOf("log "), std::vector<std::string>{"log 控点歌：返回box offline"});
}

TEST_F(RoomSongTest, SetTopBoxCaptionsGoToEachRoomUntilOneFails)
{
    auto c = control();
    c.sendRoomCaption(R"({"room_ip":["10.0.0.21","10.0.0.23"],"message":"欢迎光临"})");
    auto calls = pluginCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The second word is the time stamp, so it is taken from the call itself.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SendCaptions", calls[0][1], "10.0.0.21", "99", "0", "CAPTION",
                                                  "Text:欢迎光临 Time:1 Color:0 Music: Language:0"}));
    EXPECT_EQ(calls[1][2], "10.0.0.23");

    std::filesystem::remove(pluginLog());
    ::setenv("KTV_STB_PLUGIN_FAIL", "no such box", 1);
    c.sendRoomCaption(R"({"room_ip":["10.0.0.21","10.0.0.23"],"message":"欢迎光临"})");
    // The failure at the first room stops the loop before the second.
    EXPECT_EQ(pluginCalls().size(), 1u);
}

// --- YinChuang --------------------------------------------------------------

TEST_F(RoomSongTest, YinChuangCommandsAreQueuedInOrderWithTheStatusQueryASecondLater)
{
    struct Row {
        const char *name;
        Json record;
        std::vector<std::string> expected;
    };
    const std::string open = std::string("yc ") + kRoomIp + " #0015#0000#";
    const std::string close = std::string("yc ") + kRoomIp + " #0014#0000#";
    const std::string status = std::string("yc ") + kRoomIp + " #GET_ROOM_STATUS";
    // The transfer goes to the old address and names the MAC, so it needs both OldIp and R_Mac.
    const std::string transfer = std::string("yc ") + kOldIp + " #TRANSFER==>" + kMac + "#";
    // Every row ends with a 1000 ms pause and then the status query; only an open with a MAC also
    // queues the transfer.
    const Row rows[] = {
        {"open after a move", record("1", kOldIp, kMac), {open, transfer, "delay 1000", status}},
        {"open after a move, no MAC", record("1", kOldIp), {open, "delay 1000", status}},
        {"close with OldIp", record("0", kOldIp, kMac), {close, "delay 1000", status}},
    };
    sysset.bDianGeIsYinChuang = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Cleared per row so each comparison sees only that record's events.
            std::lock_guard lock(eventLock);
            events.clear();
        }
        control().controlRoomSong(row.record.dump());
        // The queued commands and the pause, in the order they happened.
        std::vector<std::string> all;
        {
            std::lock_guard lock(eventLock);
            // Log lines are left out, so the order compared is that of the commands and the pause.
            for (const auto &e : events)
                if (e.rfind("log ", 0) != 0)
                    all.push_back(e);
        }
        EXPECT_EQ(all, row.expected);
    }
    // The box's own state report confirms; nothing goes to the cloud here.
    EXPECT_TRUE(confirms().empty());
    EXPECT_TRUE(openLogs().empty());

    std::lock_guard lock(eventLock);
    events.clear();
}

TEST_F(RoomSongTest, YinChuangCaptionReachesEachRoomWithoutQuotes)
{
    sysset.bDianGeIsYinChuang = true;
    control().sendRoomCaption(R"({"room_ip":["10.0.0.7", "10.0.0.8"],"message":"请到前台"})");
    // One #0013# command per address, with the message as bare text.
    EXPECT_EQ(eventsOf("yc "), (std::vector<std::string>{"yc 10.0.0.7 #0013#请到前台", "yc 10.0.0.8 #0013#请到前台"}));
}

// --- nothing to send --------------------------------------------------------

// ShiYi systems take nothing from the terminal, and records or captions that
// lack what they need are dropped, whatever the mode.
TEST_F(SongServerTest, NothingIsSentForShiYiOrIncompleteRequests)
{
    startServer();
    struct Row {
        const char *name;
        bool shiYi;
        bool yinChuang;
        std::string room;    // open-flag record, may be empty
        std::string caption; // caption request, may be empty
    };
    const Row rows[] = {
        {"ShiYi", true, false, record("1", kOldIp, kMac).dump(), R"({"room_ip":["10.0.0.7"],"message":"x"})"},
        {"ShiYi over YinChuang", true, true, record("1", kOldIp, kMac).dump(), R"({"room_ip":["10.0.0.7"],"message":"x"})"},
        {"no Flag", false, false, R"({"R_IP":"10.0.0.21"})", R"({"room_ip":[],"message":"x"})"},
        {"no R_IP, YinChuang", false, true, R"({"Flag":"1","R_IP":""})", R"({"room_ip":["10.0.0.7"],"message":""})"},
        {"not JSON", false, false, "Flag=1", "room_ip"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The "ShiYi over YinChuang" row shows that ShiYi wins when both are set.
        sysset.bDianGeIsShiYi = row.shiYi;
        sysset.bDianGeIsYinChuang = row.yinChuang;
        auto c = control();
        c.controlRoomSong(row.room);
        c.sendRoomCaption(row.caption);
    }
    // All rows are sent first; 500 ms of quiet then shows that none reached the server.
    EXPECT_FALSE(server->waitRequest(std::chrono::milliseconds(500)));
    EXPECT_TRUE(pluginCalls().empty());
    EXPECT_TRUE(eventsOf("yc ").empty());
    EXPECT_TRUE(eventsOf("delay ").empty());
    EXPECT_TRUE(confirms().empty());
    EXPECT_TRUE(openLogs().empty());
}

} // namespace

TEST(OpenLogLabel, ByFlagAndPathGeneration)
{
    struct Row {
        const char *flag;
        bool newErp;
        const char *label;
    };
    // Flags "2" and "3" are only listed with the new paths; an unknown or empty flag gives an
    // empty label.
    const Row rows[] = {
        {"0", false, "关点歌"},   {"0", true, "关点歌-新牌照"}, {"1", false, "开点歌"},
        {"1", true, "开点歌-新牌照"}, {"2", true, "取消呼叫"},     {"3", true, "限时秒杀"},
        {"4", false, ""},         {"", true, ""},
    };
    for (const Row &row : rows)
        EXPECT_EQ(openLogLabel(row.flag, row.newErp), row.label) << row.flag << row.newErp;
}
