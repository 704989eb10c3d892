// The replacement cloud's room side as a real process: the room list, the
// open-flag records an admin call creates and the song systems confirm, the
// song-system parameters of the login, the reports the terminal sends about
// rooms, and the "/control/" pushes through a real broker.

#include "support/ChildProcess.h"
#include "support/CloudPushFixture.h"
#include "support/CloudProcess.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"
#include "support/VenueFixtureFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using ktv::test::ChildProcess;
using ktv::test::CloudProcess;
using Json = nlohmann::ordered_json;

namespace {

// Reads one member as text so the tests can compare it with a string: a non-object or a missing
// key gives "", a string member gives its value, and any other type gives its JSON dump. For
// example, {"err":0} and {"err":"0"} both give "0", and false gives "false".
std::string text(const Json &j, const char *key)
{
    if (!j.is_object() || !j.contains(key))
        return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Builds a room's open-flag record with its members in the order Flag, R_ID, R_IP, R_Mac. In the
// tests below Flag "1" is what /room/open produces and "0" is what /room/close produces.
Json record(const char *flag, const char *roomId, const char *ip, const char *mac)
{
    return {{"Flag", flag}, {"R_ID", roomId}, {"R_IP", ip}, {"R_Mac", mac}};
}

// Each test gets its own freshly started cloud process. A failed start stops the test and prints
// the process's last error.
class CloudRoomTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.lastError(); }

    // Loads the pending open-flag records, with an empty body or with a "Diff" window, and checks
    // the success envelope. It returns "data" even when a check fails, so the caller's comparison
    // still shows what came back.
    Json openFlags(const Json &body = Json::object())
    {
        auto r = cloud.post("/front/room/openFlag/list", body);
        EXPECT_EQ(text(r.json, "err"), "0") << r.body;
        // An empty "msg" is what tells the terminal the list is good.
        EXPECT_EQ(text(r.json, "msg"), "") << r.body;
        return r.json["data"];
    }

    // Runs one admin call and returns its "data". The path is added to the failure message so that
    // several admin calls in one test can be told apart.
    Json admin(const std::string &path, const Json &body)
    {
        auto r = cloud.admin(path, body);
        EXPECT_EQ(text(r.json, "err"), "0") << path << " " << r.body;
        return r.json["data"];
    }

    // Reads a single system parameter by SP_ID. When the filter yields zero or several entries, it
    // returns a marker such as "<0 entries>" instead of indexing data[0], so a mismatch shows the
    // count rather than a missing value.
    std::string param(const std::string &id)
    {
        auto r = cloud.post("/system/syspara/list", {{"SP_ID", id}});
        if (r.json["data"].size() != 1)
            return "<" + std::to_string(r.json["data"].size()) + " entries>";
        return text(r.json["data"][0], "SP_Value");
    }

    CloudProcess cloud;
};

TEST_F(CloudRoomTest, RoomListNamesEveryRoomWithItsBoxes)
{
    // Size "-1" asks for every room; the fixture venue has seven.
    auto r = cloud.post("/system/roomSet/list", {{"size", "-1"}});
    ASSERT_EQ(text(r.json, "err"), "0") << r.body;
    const Json &rooms = r.json["data"];
    ASSERT_EQ(rooms.size(), 7u);
    int withSetTopBox = 0;
    for (const auto &room : rooms) {
        SCOPED_TRACE(room.dump());
        EXPECT_FALSE(text(room, "R_ID").empty());
        // rfind(prefix, 0) == 0 is a starts-with test, so every room's box must sit under 127.
        EXPECT_EQ(text(room, "R_IP").rfind("127.", 0), 0u) << "room boxes live on loopback";
        EXPECT_FALSE(text(room, "R_Mac").empty());
        // JDH_IP must be present on every room even when it is empty. Only the non-empty ones are
        // counted as set-top-box rooms.
        ASSERT_TRUE(room.contains("JDH_IP"));
        withSetTopBox += text(room, "JDH_IP").empty() ? 0 : 1;
    }
    // Only the set-top-box rooms can be asked for a music-rights code.
    EXPECT_EQ(withSetTopBox, 2);
    // A call without "size" must return the same seven rooms as "-1", and size "2" cuts the list
    // to two.
    EXPECT_EQ(cloud.post("/system/roomSet/list", Json::object()).json["data"], rooms);
    EXPECT_EQ(cloud.post("/system/roomSet/list", {{"size", "2"}}).json["data"].size(), 2u);
}

TEST_F(CloudRoomTest, OpenFlagsStayListedUntilTheirOwnConfirmation)
{
    const Json open101 = record("1", "R101", "127.0.0.51", "02:4B:54:56:01:01");
    const Json close101 = record("0", "R101", "127.0.0.51", "02:4B:54:56:01:01");
    // A fresh cloud has nothing pending.
    EXPECT_TRUE(openFlags().empty());

    // Without a broker the push is lost, but the record waits in the list.
    const Json placed = admin("/room/open", {{"R_ID", "R101"}});
    // The admin reply carries the record it placed and whether the push went out. It is false here
    // because this fixture has no broker.
    EXPECT_EQ(placed["record"], open101);
    EXPECT_EQ(placed["published"], false);
    EXPECT_EQ(openFlags(), Json::array({open101}));
    // A record placed a moment ago falls inside a 45 window, so it is listed both with and without
    // "Diff".
    EXPECT_EQ(openFlags({{"Diff", "45"}}), Json::array({open101})) << "a new record is inside the idle window";

    // The room's newer decision replaces its pending one.
    admin("/room/close", {{"R_ID", "R101"}});
    EXPECT_EQ(openFlags(), Json::array({close101}));
    // A late confirmation of the open does not take away the close.
    auto stale = cloud.post("/front/room/openFlag/confirm", open101);
    EXPECT_EQ(text(stale.json, "err"), "1") << stale.body;
    EXPECT_EQ(openFlags(), Json::array({close101}));

    // The song-server and set-top-box paths confirm with the record itself,
    // the YinChuang link with only "Flag" and "R_IP".
    admin("/room/open", {{"R_ID", "R201"}});
    // Two records are pending now, R101's close and R201's open, one per room.
    EXPECT_EQ(openFlags().size(), 2u);
    // Confirming with the full record removes only that record; R201's open remains.
    EXPECT_EQ(text(cloud.post("/front/room/openFlag/confirm", close101).json, "err"), "0");
    EXPECT_EQ(openFlags(), Json::array({record("1", "R201", "127.0.0.21", "02:4B:54:56:02:01")}));
    EXPECT_EQ(text(cloud.post("/front/room/openFlag/confirm", {{"Flag", "1"}, {"R_IP", "127.0.0.21"}}).json, "err"),
              "0");
    EXPECT_TRUE(openFlags().empty());
    EXPECT_TRUE(openFlags({{"Diff", "45"}}).empty());
    // The same record confirmed a second time is refused, since nothing matches any more.
    EXPECT_EQ(text(cloud.post("/front/room/openFlag/confirm", close101).json, "err"), "1")
        << "a record is confirmed once";

    // Every call is kept for the tests of the terminal.
    EXPECT_EQ(cloud.adminGet("/received?path=/front/room/openFlag/confirm").json["data"].size(), 4u);
}

TEST_F(CloudRoomTest, DiffListsOnlyTheRecordsOfItsWindow)
{
    // "ageSeconds" 3600 backdates R101's record by one hour.
    const Json old101 = admin("/room/open", {{"R_ID", "R101"}, {"ageSeconds", 3600}})["record"];
    const Json new301 = admin("/room/close", {{"R_ID", "R301"}})["record"];
    EXPECT_EQ(openFlags(), Json::array({old101, new301})) << "a load without Diff gets every pending record";
    // The windows fit "Diff" counting minutes: the 3600 s old record is 60 minutes old, so it is
    // outside 45 and inside 61, while the new record is inside both.
    EXPECT_EQ(openFlags({{"Diff", "45"}}), Json::array({new301}));
    EXPECT_EQ(openFlags({{"Diff", "61"}}), Json::array({old101, new301}));
    // Records come back in creation order, and "0" behaves like no "Diff" at all.
    EXPECT_EQ(openFlags({{"Diff", "0"}}), Json::array({old101, new301})) << "\"0\" is no window";
    // A demo sees the rooms and what waits for their song systems.
    const Json state = cloud.adminGet("/state").json["data"];
    EXPECT_EQ(state["rooms"].size(), 7u);
    EXPECT_EQ(state["openFlags"], Json::array({old101, new301}));
}

TEST_F(CloudRoomTest, TransferOpensTheNewRoomNamingTheOldBox)
{
    // A transfer from R201 to R202 places an open of R202 that carries R201's box address in
    // "OldIp".
    const Json placed = admin("/room/transfer", {{"From", "R201"}, {"R_ID", "R202"}});
    Json expected = record("1", "R202", "127.0.0.22", "02:4B:54:56:02:02");
    expected["OldIp"] = "127.0.0.21";
    EXPECT_EQ(placed["record"], expected);
    EXPECT_EQ(openFlags(), Json::array({expected}));
}

TEST_F(CloudRoomTest, SongSystemParametersReachTheLogin)
{
    // The fixture's venue runs a song server.
    EXPECT_EQ(param("DianGeShouKaiGuanFangKongZhi"), "1");
    EXPECT_EQ(param("DianGeFuWuQiIP"), "127.0.0.4");
    // Logs in as the cashier MAC and reads CSF_YinChuangDianDan from the venue's "Fun" block, so
    // the test can check that a song-system setting reaches the login.
    const auto fun = [&] {
        auto r = cloud.post("/oauth/device", {{"Mac", "02:4B:54:56:00:01"}});
        return text(r.json["Current"]["Fun"], "CSF_YinChuangDianDan");
    };
    EXPECT_EQ(fun(), "0");

    // Each row is a settings body for /songsystem followed by the mode, IP and login flag expected
    // after it.
    struct Row {
        Json set;
        const char *mode, *ip, *yinChuang;
    };
    const std::vector<Row> rows = {
        {{{"DianGeShouKaiGuanFangKongZhi", "3"}, {"DianGeFuWuQiIP", ""}, {"CSF_YinChuangDianDan", "1"}}, "3", "", "1"},
        {{{"DianGeShouKaiGuanFangKongZhi", "2"}, {"CSF_YinChuangDianDan", "0"}}, "2", "", "0"},
        {{{"DianGeShouKaiGuanFangKongZhi", "1"}}, "1", "", "0"},
        {{{"DianGeFuWuQiIP", "127.0.0.5"}}, "1", "127.0.0.5", "0"},
        {{{"DianGeShouKaiGuanFangKongZhi", "0"}}, "0", "127.0.0.5", "0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.set.dump());
        admin("/songsystem", row.set);
        EXPECT_EQ(param("DianGeShouKaiGuanFangKongZhi"), row.mode);
        EXPECT_EQ(param("DianGeFuWuQiIP"), row.ip);
        EXPECT_EQ(fun(), row.yinChuang);
    }
    // The whole list carries each parameter once, the others unchanged.
    const Json all = cloud.post("/system/syspara/list", Json::object()).json["data"];
    // After five updates the full list still holds DianGeShouKaiGuanFangKongZhi exactly once, so
    // an update replaces the entry instead of adding one.
    int modes = 0;
    for (const auto &p : all)
        modes += text(p, "SP_ID") == "DianGeShouKaiGuanFangKongZhi" ? 1 : 0;
    EXPECT_EQ(modes, 1);
    // A parameter the rows never touched keeps its fixture value.
    EXPECT_EQ(param("TaiPiaoDaYinJiIP"), "127.0.0.2");

    // YinYueBanQuanJiaoFei is accepted through the same admin call.
    admin("/songsystem", {{"YinYueBanQuanJiaoFei", "1"}});
    EXPECT_EQ(param("YinYueBanQuanJiaoFei"), "1");
}

TEST_F(CloudRoomTest, RoomReportsAreRecorded)
{
    // A report with a nested "Content" object; the recorded body must equal it member for member.
    const Json notice = {{"R_ID", "R301"}, {"R_IP", "127.0.0.31"}, {"orderCode", "ORD-1"},
                         {"Content", {{"name", "获取机顶盒音集协离线验证"}, {"time", "2026-12-14 01:00:00"},
                                      {"request", {{"room_ip", "127.0.0.31"}, {"orderCode", "ORD-1"}}},
                                      {"response", {{"code", 0}}}}}};
    EXPECT_EQ(text(cloud.post("/front/room/association/notify", notice).json, "err"), "0");
    auto notices = cloud.adminGet("/received?path=/front/room/association/notify").json["data"];
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["body"], notice);

    // The IDs the terminal reports are accepted and recorded unchanged.
    const Json ids = {{"KTVID", "store-42"}, {"DogID", "hash-7"}};
    EXPECT_EQ(text(cloud.post("/system/setKTVID", ids).json, "err"), "0");
    auto reported = cloud.adminGet("/received?path=/system/setKTVID").json["data"];
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]["body"], ids);
}

TEST_F(CloudRoomTest, YinChuangForwardingAnswersTheRoom)
{
    // The request is "#"-separated: room IP, room port, then the rest. The answer echoes the IP
    // and port, and responseString is "OK#" followed by the fields after the port.
    auto r = cloud.post("/api/yinChuang", {{"requestString", "127.0.0.21#7011#酒水#2"}});
    EXPECT_EQ(text(r.json, "roomIp"), "127.0.0.21") << r.body;
    EXPECT_EQ(text(r.json, "roomPort"), "7011");
    EXPECT_EQ(text(r.json, "msg"), "");
    EXPECT_EQ(text(r.json, "responseString"), "OK#酒水#2");

    // Nothing to act on: the room is told why ("9999#" + msg on its side).
    r = cloud.post("/api/yinChuang", {{"requestString", "127.0.0.22#8231#"}});
    EXPECT_EQ(text(r.json, "roomIp"), "127.0.0.22") << r.body;
    EXPECT_EQ(text(r.json, "roomPort"), "8231");
    EXPECT_FALSE(text(r.json, "msg").empty());
}

// Every malformed call is answered with the error envelope (HTTP 200, "err"
// "1", a reason in "msg"), changes nothing, and the cloud goes on.
TEST_F(CloudRoomTest, BadInputGetsTheErrorEnvelope)
{
    // A record is placed first, so the final comparison proves the refused calls removed nothing,
    // not merely that an empty list stayed empty.
    admin("/room/open", {{"R_ID", "R302"}});
    const Json before = openFlags();
    // Admin rows go through the admin call. Every other body goes out raw: a JSON string is sent
    // without quotes, so "not json" and "[1,2]" reach the cloud's parser exactly as written.
    struct Row {
        const char *path;
        Json body; // a string is sent as it is
        bool admin = false;
    };
    // The rows cover non-numeric, negative and oversized numbers, missing or wrong members, a
    // request string without fields, a bad IP or port, unknown rooms, a transfer onto itself, an
    // out-of-range mode, a mode given as a number rather than a string, a host name where an IP is
    // expected, an unknown setting and an array body.
    const std::vector<Row> rows = {
        {"/front/room/openFlag/list", Json("not json")},
        {"/front/room/openFlag/list", {{"Diff", "abc"}}},
        {"/front/room/openFlag/list", {{"Diff", "-45"}}},
        {"/front/room/openFlag/list", {{"Diff", "99999999999"}}},
        {"/front/room/openFlag/confirm", Json::object()},
        {"/front/room/openFlag/confirm", {{"Flag", "2"}, {"R_IP", "127.0.0.32"}}},
        {"/front/room/openFlag/confirm", {{"Flag", "1"}, {"R_IP", std::string(100, '1')}}},
        {"/front/room/openFlag/confirm", Json("[1,2]")},
        {"/system/roomSet/list", {{"size", "abc"}}},
        {"/system/roomSet/list", {{"size", "00"}}},
        {"/system/roomSet/list", {{"size", "99999999"}}},
        {"/system/setKTVID", {{"DogID", "x"}}},
        {"/front/room/association/notify", {{"R_ID", "R301"}, {"R_IP", "127.0.0.31"}}},
        {"/front/room/association/notify", {{"R_IP", "127.0.0.31"}, {"Content", "text"}}},
        {"/api/yinChuang", {{"requestString", "127.0.0.21"}}},
        {"/api/yinChuang", {{"requestString", "not-an-ip#7011#x"}}},
        {"/api/yinChuang", {{"requestString", "127.0.0.21#70000#x"}}},
        {"/api/yinChuang", {{"requestString", "127.0.0.21#port#x"}}},
        {"/room/open", {{"R_ID", "R999"}}, true},
        {"/room/close", Json::object(), true},
        {"/room/open", {{"R_ID", "R101"}, {"ageSeconds", -1}}, true},
        {"/room/open", {{"R_ID", "R101"}, {"ageSeconds", "60"}}, true},
        {"/room/transfer", {{"From", "R101"}, {"R_ID", "R101"}}, true},
        {"/room/transfer", {{"From", "R999"}, {"R_ID", "R101"}}, true},
        {"/songsystem", {{"DianGeShouKaiGuanFangKongZhi", "4"}}, true},
        {"/songsystem", {{"DianGeShouKaiGuanFangKongZhi", 1}}, true},
        {"/songsystem", {{"DianGeFuWuQiIP", "song.example"}}, true},
        {"/songsystem", {{"DianGeShouKaiGuanFangKongZhi", "2"}, {"Unknown", "1"}}, true},
        {"/songsystem", Json::array({1}), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.body.dump());
        const std::string body = row.body.is_string() ? row.body.get<std::string>() : row.body.dump();
        CloudProcess::Reply r;
        if (row.admin)
            r = cloud.admin(row.path, row.body);
        else
            r = cloud.postRaw(row.path, body);
        // Refusals still use HTTP 200; only "err" and "msg" tell them apart.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(text(r.json, "err"), "1") << r.body;
        EXPECT_FALSE(text(r.json, "msg").empty()) << r.body;
    }
    // These three checks show that the pending list, the mode and a login are all unchanged after
    // every refusal, and the last one also shows the process is still answering.
    EXPECT_EQ(openFlags(), before);
    EXPECT_EQ(param("DianGeShouKaiGuanFangKongZhi"), "1") << "a refused setting changes nothing";
    EXPECT_EQ(text(cloud.post("/oauth/device", {{"Mac", "02:4B:54:56:00:01"}}).json, "err"), "0");
}

// A test that runs its song-system simulators on its own loopback block
// moves the rooms' boxes there with the fixture copy it hands the cloud.
TEST(CloudRoomFixtureTest, RoomsMoveWithTheTestsAddresses)
{
    // The fixture copy lives in a temporary directory of its own.
    ktv::test::TempDir dir;
    const auto fixture = dir.path() / "venue.json";
    std::string error;
    ASSERT_TRUE(ktv::test::writeVenueFixture(fixture, {{{"127.0.0.21", "127.77.1.21"}, {"127.0.0.22", "127.77.1.22"}}},
                                             error))
        << error;
    CloudProcess cloud(CloudProcess::Options{"PROD", fixture.string(), 0});
    ASSERT_TRUE(cloud.start()) << cloud.lastError();
    auto transfer = cloud.admin("/room/transfer", {{"From", "R201"}, {"R_ID", "R202"}});
    // Both the new room's address and "OldIp" come from the moved fixture.
    EXPECT_EQ(text(transfer.json["data"]["record"], "R_IP"), "127.77.1.22") << transfer.body;
    EXPECT_EQ(text(transfer.json["data"]["record"], "OldIp"), "127.77.1.21");
    // A short-form confirmation by the moved address matches the pending record.
    EXPECT_EQ(text(cloud.post("/front/room/openFlag/confirm", {{"Flag", "1"}, {"R_IP", "127.77.1.22"}}).json, "err"),
              "0");
}

// The "/control/" pushes go through a real mosquitto broker to an
// independent subscriber (mosquitto_sub).
class CloudRoomPushTest : public ktv::test::CloudPushFixture {};

TEST_F(CloudRoomPushTest, OpenCloseAndTransferArePushedOnTheVenuesControlTopic)
{
    // The transfer's expected push: an open of R102 naming R101's box as "OldIp".
    Json transferred = record("1", "R102", "127.0.0.52", "02:4B:54:56:01:02");
    transferred["OldIp"] = "127.0.0.51";
    struct Row {
        const char *path;
        Json body;
        Json pushed;
    };
    const std::vector<Row> rows = {
        {"/room/open", {{"R_ID", "R101"}}, record("1", "R101", "127.0.0.51", "02:4B:54:56:01:01")},
        {"/room/transfer", {{"From", "R101"}, {"R_ID", "R102"}}, transferred},
        {"/room/close", {{"R_ID", "R301"}}, record("0", "R301", "127.0.0.31", "02:4B:54:56:03:01")},
    };
    // Subscribes to every topic and waits for one message per row.
    subscribe("#", int(rows.size()));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        auto r = cloud->admin(row.path, row.body);
        ASSERT_EQ(text(r.json, "err"), "0") << r.body;
        // With a broker present, each admin call reports its push as published.
        EXPECT_EQ(r.json["data"]["published"], true) << r.body;
        auto [topic, payload] = nextMessage();
        // Open, transfer and close all go to the venue's control topic.
        EXPECT_EQ(topic, "/control/CS0001");
        EXPECT_EQ(payload, row.pushed);
    }
    // What was pushed is also what the master terminal's list load finds.
    auto listed = cloud->post("/front/room/openFlag/list", Json::object()).json["data"];
    ASSERT_EQ(listed.size(), 3u);
    // Three records are listed, so the transfer's open of R102 did not replace R101's open; only a
    // newer decision for the same room replaces one. Index 1 is the transfer because records keep
    // creation order.
    EXPECT_EQ(listed[1], transferred);
}

} // namespace
