// The room-code worker against real peers: set-top box simulators on the
// fixed box port 2007 (each test on its own loopback addresses) and the
// replacement cloud for the room list and the result reports. The page is
// stood in for by recorders of the two result calls.

#include "rooms/TRoomCodeThread.h"

#include "foundation/TimeConv.h"

#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
#include "support/LoopbackBlock.h"
#include "support/ManualClock.h"
#include "support/RecordingDebugSink.h"
#include "support/StbBoxSimProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kNotify = "/front/room/association/notify";
constexpr const char *kRoomList = "/system/roomSet/list";

class RoomCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        const DeploymentSettings d = localDeployment();
        sysset.URL = cloud.apiUrl();
        sysset.sDianGeAppId = d.songServerAppId;
        sysset.sDianGeSignKey = d.songServerSignKey;
        sysset.sYinYueBanQuanJiaoFei = "1";
        startId = cloud.lastRecordId();
    }

    StbBoxSimProcess &box(int host, const std::string &answer = "json")
    {
        boxes.push_back(std::make_unique<StbBoxSimProcess>(block.at(host), answer));
        EXPECT_TRUE(boxes.back()->start()) << boxes.back()->lastError();
        return *boxes.back();
    }

    std::unique_ptr<TRoomCodeThread> worker(HttpApi &api)
    {
        return std::make_unique<TRoomCodeThread>(RoomCodeDeps{
            sysset,
            api,
            clock,
            [this](const std::string &r) { page("onQueryRoomCodeResult", r); },
            [this](const std::string &r) { page("onOrderVerifyResult", r); },
            [this](const std::string &line) {
                std::lock_guard lock(m_lock);
                logLines.push_back(line);
            },
            &debug,
            std::chrono::milliseconds(50),
        });
    }
    std::unique_ptr<TRoomCodeThread> worker() { return worker(http); }

    void page(const std::string &fn, const std::string &record)
    {
        std::lock_guard lock(m_lock);
        pageCalls.push_back({fn, Json::parse(record)});
        if (pageThrows.exchange(false)) {
            throw std::runtime_error("page gone");
        }
    }
    std::vector<std::pair<std::string, Json>> pageSeen()
    {
        std::lock_guard lock(m_lock);
        return pageCalls;
    }

    // What the cloud received on a path since the test began, waiting up
    // to 10 s for at least `count` of them.
    std::vector<Json> received(const std::string &path, std::size_t count)
    {
        std::vector<Json> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            out.clear();
            auto r = cloud.adminGet("/received?path=" + path + "&after=" + std::to_string(startId));
            if (r.json.contains("data"))
                for (const auto &row : r.json["data"])
                    out.push_back(row["body"]);
            if (out.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return out;
    }

    std::string stime() const { return std::to_string(DateTimeToUnixDate(clock.now())); }

    CloudProcess cloud;
    LoopbackBlock block;
    std::vector<std::unique_ptr<StbBoxSimProcess>> boxes;
    TSysset sysset;
    HttpApi http;
    RecordingDebugSink debug;
    ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(20, 30, 15))};
    std::int64_t startId = 0;
    std::mutex m_lock;
    std::vector<std::pair<std::string, Json>> pageCalls;
    std::vector<std::string> logLines;
    std::atomic<bool> pageThrows{false};
};

// Each request kind, as the page asks for it: the signed call the box
// receives, the record the page gets, and the same record at the cloud.
TEST_F(RoomCodeTest, EachRequestKindReachesTheBoxThePageAndTheCloud)
{
    struct Row {
        const char *name;
        const char *code;
        Json payload;
        const char *path;
        std::string query; // before "&stime="
        Json body;
        const char *pageFn;
        const char *label;
    };
    const std::string ip = block.at(7);
    const std::string appid = "appid=" + sysset.sDianGeAppId + "&room_ip=" + ip;
    const std::vector<Row> rows{
        {"qr code", "05", {{"R_ID", "R0007"}, {"R_IP", ip}, {"noticeCash", "1"}}, "/association/querycode", appid,
         {{"room_ip", ip}}, "onQueryRoomCodeResult", "获取机顶盒音集协支付二维码"},
        {"order verification", "06", {{"R_ID", "R0007"}, {"R_IP", ip}, {"orderCode", "YJX2026-0042"}, {"noticeCash", "1"}},
         "/association/orderverify", appid + "&orderCode=YJX2026-0042", {{"room_ip", ip}, {"orderCode", "YJX2026-0042"}},
         "onOrderVerifyResult", "获取机顶盒音集协离线验证"},
        // An order code holding query characters stays one signed value.
        {"order code with & and =", "06", {{"R_ID", "R0007"}, {"R_IP", ip}, {"orderCode", "A&sign=x"}, {"noticeCash", "1"}},
         "/association/orderverify", appid + "&orderCode=A%26sign%3Dx", {{"room_ip", ip}, {"orderCode", "A&sign=x"}},
         "onOrderVerifyResult", "获取机顶盒音集协离线验证"},
    };
    sysset.sYinYueBanQuanJiaoFei = "0";
    // The cloud token stays with the cloud: a LAN box gets the terminal's
    // identity headers and no credentials.
    http.setToken("venue-token");
    http.setClientVer("226");
    http.setDeviceMac("02:4B:54:56:00:01");
    http.setLoginUserId("0");
    StbBoxSimProcess &b = box(7);
    auto w = worker();
    w->start();
    std::size_t reported = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        w->inRequire(row.code, row.payload.dump());
        auto call = b.waitRequest();
        ASSERT_TRUE(call);
        EXPECT_EQ((*call)["path"], row.path);
        EXPECT_EQ((*call)["query"], row.query + "&stime=" + stime());
        EXPECT_EQ((*call)["sign"], "ok");
        EXPECT_EQ((*call)["appid"], "ok");
        EXPECT_EQ((*call)["credentials"], false);
        EXPECT_EQ((*call)["headers"],
                  Json({{"client-ver", "226"}, {"deviceMac", "02:4B:54:56:00:01"}, {"login-user-id", "0"}}));
        EXPECT_EQ(Json::parse((*call)["body"].get<std::string>()), row.body);

        auto notes = received(kNotify, ++reported);
        ASSERT_EQ(notes.size(), reported);
        const Json &rec = notes.back();
        std::vector<std::string> keys;
        for (auto it = rec.begin(); it != rec.end(); ++it)
            keys.push_back(it.key());
        const bool verify = std::string(row.code) == "06";
        const std::vector<std::string> expectedKeys =
            verify ? std::vector<std::string>{"R_ID", "R_IP", "orderCode", "Content"}
                   : std::vector<std::string>{"R_ID", "R_IP", "Content"};
        EXPECT_EQ(keys, expectedKeys);
        EXPECT_EQ(rec["R_ID"], "R0007");
        EXPECT_EQ(rec["R_IP"], ip);
        if (verify) {
            EXPECT_EQ(rec["orderCode"], row.payload["orderCode"]);
        }
        EXPECT_EQ(rec["Content"]["name"], row.label);
        EXPECT_EQ(rec["Content"]["time"], "20:30:15");
        EXPECT_EQ(rec["Content"]["request"], row.body);
        EXPECT_EQ(rec["Content"]["response"]["code"], "200");
        EXPECT_EQ(rec["Content"]["response"]["data"]["room_ip"], ip);

        auto seen = pageSeen();
        ASSERT_EQ(seen.size(), reported);
        EXPECT_EQ(seen.back().first, row.pageFn);
        EXPECT_EQ(seen.back().second, rec);
    }
    w->stop();
    std::lock_guard lock(m_lock);
    ASSERT_EQ(logLines.size(), 2 * rows.size());
    EXPECT_EQ(logLines[0].rfind("获取机顶盒音集协支付二维码：请求{", 0), 0u) << logLines[0];
    EXPECT_EQ(logLines[1].rfind("上报机顶盒音集协支付二维码：请求{", 0), 0u) << logLines[1];
    EXPECT_EQ(logLines[3].rfind("上报机顶盒音集协离线验证：请求{", 0), 0u) << logLines[3];
}

// The box refuses a call signed with another key; its refusal is what the
// page and the cloud learn.
TEST_F(RoomCodeTest, WrongSignatureIsRefusedByTheBoxAndReported)
{
    sysset.sYinYueBanQuanJiaoFei = "0";
    sysset.sDianGeSignKey = "not-the-venue-key";
    StbBoxSimProcess &b = box(8);
    auto w = worker();
    w->start();
    w->inRequire("05", Json{{"R_ID", "R0008"}, {"R_IP", block.at(8)}, {"noticeCash", "1"}}.dump());
    auto call = b.waitRequest();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["sign"], "bad");
    auto notes = received(kNotify, 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["Content"]["response"]["code"], "401");
    ASSERT_EQ(pageSeen().size(), 1u);
    EXPECT_EQ(pageSeen()[0].second["Content"]["response"]["code"], "401");
}

// Replies the worker cannot use still give a record: a box that is not
// there or hangs gives the client's error reply (JSON, so it is the
// "response"); an answer that is not JSON is left out. "noticeCash" other
// than "1" reports to the cloud only.
TEST_F(RoomCodeTest, FailedBoxesStillReportAndOnlyWaitingPagesAreCalled)
{
    struct Row {
        const char *name;
        int host;
        const char *answer; // nullptr: no box at the address
        const char *noticeCash;
        bool hasResponse;
        bool errorReply;
    };
    const std::vector<Row> rows{
        {"no box", 20, nullptr, "1", true, true},
        {"hung box", 21, "hang", "1", true, true},
        {"html answer", 22, "text", "1", false, false},
        {"page not waiting", 23, "json", "0", true, false},
    };
    sysset.sYinYueBanQuanJiaoFei = "0";
    HttpApiOptions quick = HttpApiOptions::terminal();
    quick.connectTimeout = std::chrono::milliseconds(1000);
    quick.responseTimeout = std::chrono::milliseconds(1000);
    HttpApi api(quick);
    for (const Row &row : rows)
        if (row.answer)
            box(row.host, row.answer);
    auto w = worker(api);
    w->start();
    std::size_t pages = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        w->inRequire("06", Json{{"R_ID", row.name},
                                {"R_IP", block.at(row.host)},
                                {"orderCode", "C1"},
                                {"noticeCash", row.noticeCash}}
                               .dump());
        auto notes = received(kNotify, i + 1);
        ASSERT_EQ(notes.size(), i + 1);
        const Json &content = notes.back()["Content"];
        EXPECT_EQ(notes.back()["R_ID"], row.name);
        EXPECT_TRUE(content.contains("request"));
        EXPECT_EQ(content.contains("response"), row.hasResponse) << content.dump();
        if (row.errorReply) {
            EXPECT_EQ(content["response"]["err"], 1) << content.dump();
        }
        if (std::string(row.noticeCash) == "1")
            ++pages;
        EXPECT_EQ(pageSeen().size(), pages);
    }
}

// Start-up with music rights payment on: the room list is loaded and every
// room with a box is asked for its QR code, without calling the page.
TEST_F(RoomCodeTest, RoomListAsksEveryBoxForItsCode)
{
    const Json list = {{"err", "0"},
                       {"msg", ""},
                       {"data",
                        {{{"R_ID", "R1"}, {"JDH_IP", block.at(31)}},
                         {{"R_ID", "R2"}},
                         {{"R_ID", "R3"}, {"JDH_IP", ""}},
                         {{"R_ID", "R4"}, {"JDH_IP", block.at(34)}}}}};
    auto scripted = cloud.admin(
        "/script", {{"path", kRoomList}, {"replies", {{{"kind", "raw"}, {"status", 200}, {"body", list.dump()}}}}});
    ASSERT_EQ(scripted.status, 200) << scripted.body;
    StbBoxSimProcess &b1 = box(31);
    StbBoxSimProcess &b4 = box(34);
    auto w = worker();
    w->start();
    for (StbBoxSimProcess *b : {&b1, &b4}) {
        auto call = b->waitRequest();
        ASSERT_TRUE(call) << b->address();
        EXPECT_EQ((*call)["path"], "/association/querycode");
        EXPECT_EQ((*call)["sign"], "ok");
    }
    auto notes = received(kNotify, 2);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["R_ID"], "R1");
    EXPECT_EQ(notes[1]["R_ID"], "R4");
    auto asked = received(kRoomList, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], Json({{"size", "-1"}}));
    w->stop();
    EXPECT_TRUE(pageSeen().empty());
}

TEST_F(RoomCodeTest, NoRoomListWithoutMusicRightsPayment)
{
    sysset.sYinYueBanQuanJiaoFei = "0";
    auto w = worker();
    w->start();
    // A request after the start is served, so the start is over by then.
    box(40);
    w->inRequire("05", Json{{"R_ID", "R40"}, {"R_IP", block.at(40)}}.dump());
    ASSERT_EQ(received(kNotify, 1).size(), 1u);
    w->stop();
    EXPECT_TRUE(received(kRoomList, 0).empty());
}

// The queue: empty ids and a request already waiting are not queued again;
// unknown codes and payloads that are not JSON are dropped by the worker,
// which goes on with the next one; a page call that fails costs nothing
// but itself.
TEST_F(RoomCodeTest, QueueRulesAndTheWorkerSurvivesBadInput)
{
    sysset.sYinYueBanQuanJiaoFei = "0";
    StbBoxSimProcess &b = box(50);
    auto w = worker();
    const std::string good = Json{{"R_ID", "R50"}, {"R_IP", block.at(50)}, {"noticeCash", "1"}}.dump();
    w->inRequire("05", "");
    w->inRequire("05", good);
    w->inRequire("06", good);
    EXPECT_EQ(w->queued(), 1u);
    w->inRequire("07", R"({"R_IP":"x"})");
    w->inRequire("05", "not json");
    w->inRequire("05", Json{{"R_ID", "R50b"}, {"R_IP", block.at(50)}, {"noticeCash", "1"}}.dump());
    EXPECT_EQ(w->queued(), 4u);
    pageThrows = true;
    w->start();
    ASSERT_TRUE(b.waitRequest());
    ASSERT_TRUE(b.waitRequest());
    EXPECT_FALSE(b.waitRequest(std::chrono::milliseconds(500)));
    // The first page call threw: it is recorded, and the cloud still gets
    // both reports.
    auto notes = received(kNotify, 2);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["R_ID"], "R50");
    EXPECT_EQ(notes[1]["R_ID"], "R50b");
    EXPECT_EQ(pageSeen().size(), 2u);
    EXPECT_FALSE(debug.always().empty());
    w->stop();
}

// Producers on several threads at once, each request also pushed twice:
// every one reaches the box and is reported; none is lost.
TEST_F(RoomCodeTest, RequestsFromManyThreadsAreAllCarriedOut)
{
    sysset.sYinYueBanQuanJiaoFei = "0";
    StbBoxSimProcess &b = box(70);
    auto w = worker();
    w->start();
    constexpr int kThreads = 4, kEach = 5;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id =
                    Json{{"R_ID", "R" + std::to_string(t * kEach + i)}, {"R_IP", block.at(70)}}.dump();
                w->inRequire("05", id);
                w->inRequire("05", id);
            }
        });
    for (auto &p : producers)
        p.join();
    // A room asked twice is notified twice, so the rows are counted by room
    // until every room is in, not by row.
    std::set<std::string> rooms;
    for (std::size_t rows = kThreads * kEach; rooms.size() < std::size_t(kThreads * kEach); ++rows) {
        const std::vector<Json> notes = received(kNotify, rows);
        rooms.clear();
        for (const Json &n : notes)
            rooms.insert(n["R_ID"].get<std::string>());
        if (notes.size() < rows)
            break; // nothing more came within the wait
    }
    EXPECT_EQ(rooms.size(), std::size_t(kThreads * kEach));
    int calls = 0;
    while (b.waitRequest(std::chrono::milliseconds(calls < kThreads * kEach ? 5000 : 300)))
        ++calls;
    // A pushed twice request may be asked twice only when the first was
    // already taken off the queue; it is never lost.
    EXPECT_GE(calls, kThreads * kEach);
    EXPECT_LE(calls, 2 * kThreads * kEach);
    w->stop();
}

// Stopping while the worker waits on a hung box ends within moments, not
// after the 30 s time-out.
TEST_F(RoomCodeTest, StopIsPromptWhileABoxHangs)
{
    sysset.sYinYueBanQuanJiaoFei = "0";
    StbBoxSimProcess &b = box(60, "hang");
    auto w = worker();
    w->start();
    w->inRequire("05", Json{{"R_ID", "R60"}, {"R_IP", block.at(60)}, {"noticeCash", "1"}}.dump());
    ASSERT_TRUE(b.waitRequest());
    const auto t0 = std::chrono::steady_clock::now();
    w->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    w->stop();
}

} // namespace
