// The song-order worker against real peers: the replacement cloud for the
// room list, the confirmations and the store identifiers (list replies are
// scripted so each test decides what the cloud still has pending), and the
// song server simulator on this test's own loopback address for the room
// calls and the pre-search.

#include "rooms/TDianGeThread.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"

#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
#include "support/LoopbackBlock.h"
#include "support/RecordingDebugSink.h"
#include "support/SongServerSimProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Drives a TDianGeThread against the scripted cloud and the song server simulator, and checks what
// each side received. The fixture starts the cloud, points the settings at it and at the
// simulator's loopback address, and remembers the cloud's last record id so that every later query
// sees only this test's calls. A test scripts the list replies, builds a worker whose log callback
// timestamps each line, and starts it. It then reads back three things: the song server's recorded
// calls, the cloud's received bodies per path, and the times the worker logged list replies.
// TearDown stops the fixture's worker if one was made.
constexpr const char *kListPath = "/front/room/openFlag/list";

Json record(const std::string &flag, const std::string &roomIp, const std::string &roomId)
{
    // Tests show Flag "1" leading to /room/open and "0" to /room/close for the room at R_IP.
    return Json{{"Flag", flag}, {"R_ID", roomId}, {"R_IP", roomIp}};
}

class DianGeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cloud has to be running before apiUrl and lastRecordId are read below.
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        const DeploymentSettings d = localDeployment();
        sysset.URL = cloud.apiUrl();
        sysset.sDianGeAppId = d.songServerAppId;
        sysset.sDianGeSignKey = d.songServerSignKey;
        sysset.sMasterDevice = "1";
        sysset.bDianGeShouKaiGuanFangKongZhi = true;
        // The same address that startServer binds, so room calls and the pre-search reach the
        // simulator.
        sysset.sDianGeFuWuQiIP = block.at(5);
        // received() passes this id as "after", so calls left over from earlier tests are filtered
        // out.
        startId = cloud.lastRecordId();
    }
    void TearDown() override
    {
        // Workers that tests build as locals, or replace inside a loop, are stopped by the test
        // itself.
        if (worker)
            worker->stop();
    }

    void startServer(std::vector<std::string> args = {})
    {
        // Port 8008 on the block's fifth address; extra arguments such as --store-id pass straight
        // to the simulator.
        server = std::make_unique<SongServerSimProcess>(block.at(5), 8008, std::move(args));
        ASSERT_TRUE(server->start()) << server->lastError();
    }

    // The next list loads of the cloud answer these records, one reply per
    // load, in order.
    void scriptLists(const std::vector<Json> &lists, int delayMs = 0)
    {
        // Each list becomes one raw HTTP 200 reply with err "0". For example, two lists answer the
        // first two loads in order, and every reply waits delayMs before it is sent.
        Json replies = Json::array();
        for (const auto &l : lists) {
            Json reply = {{"err", "0"}, {"msg", ""}, {"data", l}};
            replies.push_back({{"kind", "raw"}, {"status", 200}, {"body", reply.dump()}, {"delayMs", delayMs}});
        }
        auto r = cloud.admin("/script", {{"path", kListPath}, {"replies", replies}});
        ASSERT_EQ(r.status, 200) << r.body;
    }

    std::unique_ptr<TDianGeThread> makeWorker(DianGeTimings timings = {})
    {
        // The log callback runs on the worker's thread, so appends to logLines go under logLock. A
        // null debug sink is passed here.
        return std::make_unique<TDianGeThread>(DianGeDeps{
            sysset, http, control, queue,
            [this](const std::string &line) {
                std::lock_guard lock(logLock);
                logLines.emplace_back(Steady::now(), line);
            },
            nullptr, timings});
    }

    std::vector<Json> received(const std::string &path)
    {
        std::vector<Json> out;
        auto r = cloud.adminGet("/received?path=" + path + "&after=" + std::to_string(startId));
        // A reply without "data" yields an empty vector rather than an error.
        if (r.json.contains("data"))
            for (const auto &row : r.json["data"])
                out.push_back(row["body"]);
        return out;
    }
    // Polls until the cloud received `count` calls of the path.
    std::vector<Json> waitReceived(const std::string &path, size_t count, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = Steady::now() + timeout;
        auto got = received(path);
        // Polls every 20ms and returns whatever arrived by the deadline, possibly fewer than
        // count, so callers assert on the size.
        while (got.size() < count && Steady::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            got = received(path);
        }
        return got;
    }
    // Every call the song server recorded until it is quiet for a moment;
    // the pre-search only when asked for.
    std::vector<Json> serverCalls(std::chrono::milliseconds quiet = 600ms, bool presearch = false,
                                  std::chrono::milliseconds first = 5000ms)
    {
        std::vector<Json> out;
        bool any = false;
        // The first call may take up to `first`; after one arrives, a gap of `quiet` with no call
        // ends the loop. Pre-search calls are dropped unless presearch is true.
        while (auto r = server->waitRequest(any ? quiet : first)) {
            any = true;
            if (presearch || (*r)["path"] != "/auth/presearch")
                out.push_back(*r);
        }
        return out;
    }
    // When the worker logged each list reply, in order.
    std::vector<Steady::time_point> listLoadTimes()
    {
        std::lock_guard lock(logLock);
        std::vector<Steady::time_point> out;
        for (const auto &[t, line] : logLines)
            if (line.rfind("获取控点歌列表：", 0) == 0)
                out.push_back(t);
        return out;
    }
    // Waits until the worker has logged `count` list replies.
    std::vector<Steady::time_point> waitListLoadTimes(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = Steady::now() + timeout;
        auto got = listLoadTimes();
        while (got.size() < count && Steady::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            got = listLoadTimes();
        }
        return got;
    }
    std::vector<std::string> logsStartingWith(const std::string &prefix)
    {
        std::lock_guard lock(logLock);
        std::vector<std::string> out;
        for (const auto &entry : logLines)
            if (entry.second.rfind(prefix, 0) == 0)
                out.push_back(entry.second);
        return out;
    }

    CloudProcess cloud;
    LoopbackBlock block;
    std::unique_ptr<SongServerSimProcess> server;
    TSysset sysset;
    HttpApi http;
    // Built with an empty plugin path and the system clock. Only the song server path is exercised
    // here.
    RoomSongControl control{RoomSongDeps{sysset, http, {}, StbPlugin(""), SystemClock::instance(), {}, {}}};
    DianGeQueue queue;
    std::unique_ptr<TDianGeThread> worker;
    std::int64_t startId = 0;
    std::mutex logLock;
    std::vector<std::pair<Steady::time_point, std::string>> logLines;
};

TEST_F(DianGeTest, RecordsQueuedBeforeStartAreCarriedOutOnceEachAfterTheFirstListLoad)
{
    startServer();
    const std::string a = record("1", "10.0.0.31", "R31").dump();
    const std::string b = record("0", "10.0.0.32", "R32").dump();
    const std::string c = record("1", "10.0.0.33", "R33").dump();
    // Pushes that came while no worker ran, one of them twice; the cloud
    // still lists one more.
    EXPECT_TRUE(queue.inDianGe(a));
    // A second push of a record that is still waiting is refused.
    EXPECT_FALSE(queue.inDianGe(a));
    EXPECT_TRUE(queue.inDianGe(b));
    // The cloud still lists c and a. Since a is already queued, the expected result is a, b and
    // then c, with a carried out once.
    scriptLists({Json::array({Json::parse(c), Json::parse(a)})});

    worker = makeWorker();
    worker->start();

    // Expected three calls, in queue order followed by the one new list record.
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 3u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["path"], "/room/open");
    EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["room_ip"], "10.0.0.31");
    EXPECT_EQ(calls[1]["path"], "/room/close");
    EXPECT_EQ(Json::parse(calls[1]["body"].get<std::string>())["room_ip"], "10.0.0.32");
    EXPECT_EQ(calls[2]["path"], "/room/open");
    EXPECT_EQ(Json::parse(calls[2]["body"].get<std::string>())["room_ip"], "10.0.0.33");

    // The first load of a worker asks for the whole list; every record
    // carried out is confirmed as it was queued.
    auto lists = received(kListPath);
    ASSERT_EQ(lists.size(), 1u);
    // An empty object body is the whole-list request of a worker's first load.
    EXPECT_EQ(lists[0], Json::object());
    auto confirms = waitReceived("/front/room/openFlag/confirm", 3);
    ASSERT_EQ(confirms.size(), 3u);
    EXPECT_EQ(confirms[0], Json::parse(a));
    EXPECT_EQ(confirms[1], Json::parse(b));
    EXPECT_EQ(confirms[2], Json::parse(c));
    // Every record carried out has also left the queue.
    EXPECT_EQ(queue.count(), 0u);
}

TEST_F(DianGeTest, ARecordPushedTwiceWhileWaitingIsCarriedOutOnce)
{
    startServer();
    // The list load answers slowly, so the pushes all arrive while the
    // worker is busy and the records are still waiting.
    scriptLists({Json::array()}, 1500);
    worker = makeWorker();
    worker->start();
    const std::string a = record("1", "10.0.0.41", "R41").dump();
    const std::string b = record("1", "10.0.0.42", "R42").dump();
    std::vector<std::thread> producers;
    // Five concurrent pushes of only two distinct records must yield two room calls and two insert
    // log lines.
    for (const auto &r : {a, b, a, a, b})
        producers.emplace_back([this, r] { worker->inDianGe(r); });
    for (auto &t : producers)
        t.join();

    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 2u) << Json(calls).dump();
    std::multiset<std::string> rooms;
    for (const auto &call : calls)
        rooms.insert(Json::parse(call["body"].get<std::string>())["room_ip"].get<std::string>());
    EXPECT_EQ(rooms, (std::multiset<std::string>{"10.0.0.41", "10.0.0.42"}));
    EXPECT_EQ(logsStartingWith("插入控点歌：").size(), 2u);

    // Once carried out, the same record pushed again is a new request.
    worker->inDianGe(a);
    // After a was carried out, pushing it again is accepted and makes a fresh call.
    calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["room_ip"], "10.0.0.41");
}

TEST_F(DianGeTest, IdlePassesBringAListLoadWithDiffAndARecordRestartsTheCount)
{
    startServer();
    // idleSpell is 91 × 20ms = 1820ms, and later loads are expected to come no sooner than that
    // after the push and after the previous load.
    const DianGeTimings timings{20ms, 90, 8888};
    const auto idleSpell = 91 * timings.idleWait;
    scriptLists({Json::array(), Json::array()});
    worker = makeWorker(timings);
    worker->start();

    ASSERT_EQ(waitReceived(kListPath, 1).size(), 1u);
    // Pushing a record about 910ms into the spell must delay the second load until a full spell
    // after the push.
    std::this_thread::sleep_for(idleSpell / 2);
    // A record half-way through the idle spell starts it again.
    const auto pushed = Steady::now();
    worker->inDianGe(record("1", "10.0.0.51", "R51").dump());
    ASSERT_TRUE(server->waitRequest(5s));

    auto lists = waitReceived(kListPath, 2);
    ASSERT_GE(lists.size(), 2u);
    EXPECT_EQ(lists[0], Json::object());
    // Loads after the first carry Diff "45" instead of the empty whole-list body.
    EXPECT_EQ(lists[1], (Json{{"Diff", "45"}}));
    auto times = waitListLoadTimes(2);
    ASSERT_GE(times.size(), 2u);
    EXPECT_GE(times[1] - pushed, idleSpell);
    EXPECT_GE(times[1] - times[0], idleSpell);

    // And the next quiet spell brings the next one.
    lists = waitReceived(kListPath, 3);
    ASSERT_GE(lists.size(), 3u);
    EXPECT_EQ(lists[2], (Json{{"Diff", "45"}}));
    times = waitListLoadTimes(3);
    ASSERT_GE(times.size(), 3u);
    EXPECT_GE(times[2] - times[1], idleSpell);
}

TEST_F(DianGeTest, RefreshLoadsTheWholeListAgain)
{
    startServer();
    // The second reply, answering the refresh, holds one close record.
    scriptLists({Json::array(), Json::array({record("0", "10.0.0.61", "R61")})});
    worker = makeWorker();
    worker->start();
    ASSERT_EQ(waitReceived(kListPath, 1).size(), 1u);
    worker->refreshRoomList();
    auto lists = waitReceived(kListPath, 2);
    ASSERT_EQ(lists.size(), 2u);
    // The refresh asks for the whole list again, like a first load.
    EXPECT_EQ(lists[1], Json::object());
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["path"], "/room/close");
}

TEST_F(DianGeTest, StoreIdentifiersAreReportedOncePerRun)
{
    // The simulator is started with store and hash identifiers for the worker to report.
    startServer({"--store-id", "KTV-0042", "--hash-id", "DOG-7"});
    scriptLists({Json::array(), Json::array()});
    worker = makeWorker();
    worker->start();
    auto reports = waitReceived("/system/setKTVID", 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Json{{"KTVID", "KTV-0042"}, {"DogID", "DOG-7"}}));
    worker->stop();

    // The next login's worker shares the run's queue: no second report.
    worker = makeWorker();
    worker->start();
    ASSERT_EQ(waitReceived(kListPath, 2).size(), 2u);
    worker->stop();
    // Pre-search calls are included here: that is the only call expected, with no second
    // identifier fetch.
    auto calls = serverCalls(300ms, true);
    ASSERT_EQ(calls.size(), 1u) << Json(calls).dump();
    EXPECT_EQ(calls[0]["path"], "/auth/presearch");
    EXPECT_EQ(received("/system/setKTVID").size(), 1u);
}

TEST_F(DianGeTest, StoreIdentifiersOnlyFromAConfiguredSongServerWithAStoreId)
{
    struct Row {
        const char *name;
        bool yinChuang;
        const char *storeId;
        bool asked;
    };
    // The YinChuang venue with a store id asks the server nothing. A plain venue with an empty
    // store id gets one call, yet neither row reports identifiers.
    const Row rows[] = {
        {"yinchuang venue", true, "KTV-0042", false},
        {"empty store id", false, "", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        server = std::make_unique<SongServerSimProcess>(block.at(5), 8008,
                                                        std::vector<std::string>{"--store-id", row.storeId});
        ASSERT_TRUE(server->start()) << server->lastError();
        TSysset s;
        s.URL = sysset.URL;
        s.sMasterDevice = "1";
        s.bDianGeShouKaiGuanFangKongZhi = true;
        s.bDianGeIsYinChuang = row.yinChuang;
        s.sDianGeFuWuQiIP = block.at(5);
        // Each row gets its own queue, as a fresh run would.
        DianGeQueue runQueue;
        // List loads from earlier rows stay in the cloud's record, so this row waits for one more
        // than before.
        const auto before = received(kListPath).size();
        scriptLists({Json::array()});
        TDianGeThread w(DianGeDeps{s, http, control, runQueue, {}, nullptr, {}});
        w.start();
        ASSERT_EQ(waitReceived(kListPath, before + 1).size(), before + 1);
        std::this_thread::sleep_for(300ms);
        w.stop();
        // A short first wait here, because a row may expect no call at all.
        auto calls = serverCalls(300ms, true, 300ms);
        EXPECT_EQ(calls.size(), row.asked ? 1u : 0u);
        EXPECT_TRUE(received("/system/setKTVID").empty());
    }
}

TEST_F(DianGeTest, NoListLoadOffTheMasterOrWithoutRoomControl)
{
    struct Row {
        const char *name;
        const char *master;
        bool control;
    };
    const Row rows[] = {{"not the master", "0", true}, {"song ordering does not follow rooms", "1", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.sMasterDevice = row.master;
        sysset.bDianGeShouKaiGuanFangKongZhi = row.control;
        // An empty server address also rules out the pre-search, so no call happens at all.
        sysset.sDianGeFuWuQiIP.clear(); // no pre-search either
        // With a 5ms idle wait, the 300ms sleep covers many idle spells in which a load could have
        // started.
        worker = makeWorker(DianGeTimings{5ms, 3, 8888});
        worker->start();
        std::this_thread::sleep_for(300ms); // several idle spells
        worker->stop();
        EXPECT_TRUE(received(kListPath).empty());
    }
}

TEST_F(DianGeTest, AListReplyWithMsgQueuesNothingAndWritesOneDailyLogLine)
{
    TempDir logDir;
    startDailyLog(logDir.path());
    startServer();
    // An err "1" reply with a message also carries a record, which must not be queued or carried
    // out.
    Json reply = {{"err", "1"}, {"msg", "门店不存在"}, {"data", Json::array({record("1", "10.0.0.71", "R71")})}};
    auto r = cloud.admin("/script", {{"path", kListPath},
                                     {"replies", Json::array({{{"kind", "raw"}, {"body", reply.dump()}}})}});
    ASSERT_EQ(r.status, 200) << r.body;
    worker = makeWorker();
    worker->start();
    ASSERT_EQ(waitReceived(kListPath, 1).size(), 1u);
    EXPECT_TRUE(serverCalls(300ms, false, 1500ms).empty());
    EXPECT_EQ(queue.count(), 0u);
    worker->stop();

    // The daily log is stopped before its files are read.
    stopDailyLog();
    std::vector<std::string> failures;
    for (const auto &entry : std::filesystem::directory_iterator(logDir.path())) {
        std::ifstream in(entry.path());
        std::string line;
        // The daily log is in the PC's code page, not UTF-8.
        while (std::getline(in, line))
            if (fromAnsi(line).find("获取未执行开关房列表失败:返回:[") != std::string::npos)
                failures.push_back(fromAnsi(line));
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("门店不存在"), std::string::npos);
}

TEST_F(DianGeTest, WorkerRecordsAFaultAndGoesOn)
{
    startServer();
    scriptLists({Json::array()});
    RecordingDebugSink debug;
    std::atomic<bool> thrown{false};
    // The callback throws only on the first list-reply line; exchange keeps every later line from
    // throwing.
    worker = std::make_unique<TDianGeThread>(DianGeDeps{
        sysset, http, control, queue,
        [&](const std::string &line) {
            // The on-screen log fails once, on the worker's own thread.
            if (line.rfind("获取控点歌列表：", 0) == 0 && !thrown.exchange(true))
                throw std::runtime_error("screen log gone");
        },
        &debug, DianGeTimings{50ms, 90, 8888}});
    worker->start();
    ASSERT_EQ(waitReceived(kListPath, 1).size(), 1u);

    // The worker still carries out a record pushed after the fault.
    worker->inDianGe(record("1", "10.0.0.81", "R81").dump());
    auto calls = serverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["path"], "/room/open");
    EXPECT_TRUE(thrown);
    auto records = debug.always();
    ASSERT_EQ(records.size(), 1u);
    // Exactly one record goes to the debug sink, starting with "2" and holding the exception text.
    EXPECT_EQ(records[0].substr(0, 1), "2");
    EXPECT_NE(records[0].find("screen log gone"), std::string::npos);
}

TEST_F(DianGeTest, StopEndsACloudCallInFlightPromptly)
{
    // The list reply is held for 20s, so stop arrives while the load is still in flight.
    scriptLists({Json::array()}, 20000);
    worker = makeWorker();
    worker->start();
    ASSERT_EQ(waitReceived(kListPath, 1).size(), 1u);
    const auto t0 = Steady::now();
    worker->stop();
    // Stop has to return within 2s rather than wait out the reply.
    EXPECT_LT(Steady::now() - t0, 2s);
    EXPECT_FALSE(worker->running());
    // stop is idempotent.
    worker->stop();
}

} // namespace
