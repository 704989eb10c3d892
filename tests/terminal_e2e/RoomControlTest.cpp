// A room opened in the cloud opens song ordering on the venue's song system,
// through the real `cash` of the master cashier, which receives the cloud's
// "/control/" push: on the song server's signed room API, as coded commands
// to YinChuang room boxes, and through the set-top-box plugin. What the song
// system confirms is confirmed to the cloud.

#include "TerminalWorld.h"

#include "support/ChildProcess.h"
#include "support/LocalDeployment.h"
#include "support/SongServerSimProcess.h"
#include "support/YinChuangSimProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

using namespace ktv::test;

// The song server and the song-server rooms of the demo venue, moved into
// this run's loopback block (their ports are fixed by the protocol).
constexpr int kSongServerHost = 4;
constexpr int kRoomHost = 51;
// The terminal and the YinChuang boxes of R201 and R202 (ports 7000 and
// 7001/7003 are the YinChuang system's).
constexpr int kTerminalHost = 1;
constexpr int kYinChuangRoom = 21;
constexpr int kYinChuangOldRoom = 22;

// Until the cloud has received a room confirmation whose body `matches`.
bool waitConfirmed(const TerminalWorld &world, const std::function<bool(const Json &)> &matches)
{
    for (int i = 0; i < 150; ++i) {
        const auto received = world.cloud->adminGet("/received?path=/front/room/openFlag/confirm");
        for (const auto &r : received.json["data"])
            if (matches(r["body"]))
                return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Starts `world` on the demo venue with each of these addresses moved to
// that host of this run's loopback block.
void startWithHosts(TerminalWorld &world, const std::map<std::string, int> &hosts)
{
    VenueFixtureEdits edits;
    for (const auto &[address, host] : hosts)
        edits.addresses.emplace(address, world.block.at(host));
    world.start(edits);
}

// Starts the master cashier's terminal and waits until it takes the cloud's
// control pushes.
void startCashier(TerminalWorld &world, CashProcess &cash)
{
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/control/") + kVenueId)) << world.broker.log();
}

TEST(RoomControl, ARoomOpenedInTheCloudOpensSongOrderingOnTheSongServer)
{
    TerminalWorld world;
    startWithHosts(world, {{"127.0.0.4", kSongServerHost}, {"127.0.0.51", kRoomHost}});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    SongServerSimProcess server(world.block.at(kSongServerHost));
    ASSERT_TRUE(server.start()) << server.lastError();

    CashProcess cash(world.terminal(kCashierMac, *world.cloud));
    startCashier(world, cash);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const auto opened = world.cloud->admin("/room/open", {{"R_ID", "R101"}});
    ASSERT_EQ(opened.json.value("err", ""), "0") << opened.body;
    std::optional<Json> call;
    while ((call = server.waitRequest(30s)) && (*call)["path"] == "/auth/presearch") {
    }
    ASSERT_TRUE(call.has_value()) << "the song server heard nothing";
    EXPECT_EQ((*call)["path"], "/room/open");
    EXPECT_EQ((*call)["sign"], "ok");
    EXPECT_NE((*call)["query"].get<std::string>().find("room_ip=" + world.block.at(kRoomHost)), std::string::npos)
        << call->dump();

    EXPECT_TRUE(waitConfirmed(world, [](const Json &body) {
        return body.value("R_ID", "") == "R101" && body.value("Flag", "") == "1";
    }));
}

// A room opened in the cloud reaches its YinChuang box as coded commands: a
// group moving from R202 to R201 opens R201, tells R202's box where the
// group went, and asks R201 for its state a second later; the box's report
// is confirmed to the cloud. The boxes' access code is not the deployment's
// default, so every command accepted shows the code was learned from the
// boxes' answer to the terminal's broadcast.
TEST(RoomControl, ARoomMovedInTheCloudReachesTheYinChuangBoxesAsCodedCommandsInOrder)
{
    TerminalWorld world;
    startWithHosts(world, {{"127.0.0.21", kYinChuangRoom}, {"127.0.0.22", kYinChuangOldRoom}});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The link to the boxes runs with the function switch; room control
    // uses it in song-system mode "3".
    const auto songSystem = world.cloud->admin(
        "/songsystem", {{"CSF_YinChuangDianDan", "1"}, {"DianGeShouKaiGuanFangKongZhi", "3"}});
    ASSERT_EQ(songSystem.json.value("err", ""), "0") << songSystem.body;

    // The block's .255 stands in for the LAN's broadcast address.
    const std::string suffix = localDeployment().yinChuangCodeSuffix;
    const std::vector<std::string> boxArgs{"--code", "KONE-E2E-4711", "--suffix", suffix, "--broadcast",
                                           world.block.at(255)};
    YinChuangSimProcess room(world.block.at(kYinChuangRoom), 7001, 7003, boxArgs);
    ASSERT_TRUE(room.start()) << room.lastError();
    YinChuangSimProcess oldRoom(world.block.at(kYinChuangOldRoom), 7001, 7003, boxArgs);
    ASSERT_TRUE(oldRoom.start()) << oldRoom.lastError();

    CashProcess::Options options = world.terminal(kCashierMac);
    options.deviceIp = world.block.at(kTerminalHost);
    options.broadcastAddress = world.block.at(255);
    CashProcess cash(options);
    startCashier(world, cash);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const auto moved = world.cloud->admin("/room/transfer", {{"From", "R202"}, {"R_ID", "R201"}});
    ASSERT_EQ(moved.json.value("err", ""), "0") << moved.body;

    // Every command goes to both box ports, 7001 first.
    const std::string terminal = world.block.at(kTerminalHost);
    const std::vector<std::string> expected{
        "command 7001 " + terminal + " ok #0015#0000#",
        "command 7003 " + terminal + " ok #0015#0000#",
        "command 7001 " + terminal + " ok #GET_ROOM_STATUS",
        "command 7003 " + terminal + " ok #GET_ROOM_STATUS",
    };
    // The box answers the status query (on 7001) with its state, sent to
    // the terminal's port 7000.
    std::vector<std::string> got;
    std::vector<std::string> reports;
    while (got.size() < expected.size() || reports.empty()) {
        const auto line = room.nextLine(30s);
        if (!line)
            break;
        if (line->rfind("command ", 0) == 0)
            got.push_back(*line);
        else if (line->rfind("sent ", 0) == 0)
            reports.push_back(*line);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reports, std::vector<std::string>{"sent " + terminal + ":7000 KONE#ROOM#101#ON"});
    const auto transfer = oldRoom.waitLine("command ", 10s);
    EXPECT_EQ(transfer.value_or("nothing"), "command 7001 " + terminal + " ok #TRANSFER==>02:4B:54:56:02:01#");

    // The box's state report, not the push, confirms the room to the cloud.
    EXPECT_TRUE(waitConfirmed(world, [&](const Json &body) {
        return body.value("R_IP", "") == world.block.at(kYinChuangRoom) && body.value("Flag", "") == "1";
    }));
}

// A room opened in the cloud on a venue with set-top boxes: the plugin the
// deployment names is called for the room twice, and the room is confirmed.
TEST(RoomControl, ARoomOpenedInTheCloudReachesTheSetTopBoxThroughThePlugin)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // No song server address: the venue's rooms have set-top boxes.
    const auto songSystem = world.cloud->admin("/songsystem", {{"DianGeFuWuQiIP", ""}});
    ASSERT_EQ(songSystem.json.value("err", ""), "0") << songSystem.body;

    const std::string pluginLog = (world.dir.path() / "stb-calls.txt").string();
    CashProcess::Options options = world.terminal(kCashierMac);
    options.deployment["stbPluginPath"] = ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so";
    options.environment.push_back("KTV_STB_PLUGIN_LOG=" + pluginLog);
    CashProcess cash(options);
    startCashier(world, cash);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const auto opened = world.cloud->admin("/room/open", {{"R_ID", "R301"}});
    ASSERT_EQ(opened.json.value("err", ""), "0") << opened.body;
    const std::string roomIp = opened.json["data"]["record"].value("R_IP", "");

    ASSERT_TRUE(waitConfirmed(world, [](const Json &body) {
        return body.value("R_ID", "") == "R301" && body.value("Flag", "") == "1";
    }));
    // "OperationRoom <ms> <room> <command>"; command 0 opens song ordering.
    std::vector<std::string> calls;
    std::ifstream in(pluginLog);
    for (std::string line; std::getline(in, line);) {
        const auto time = line.find(' ', line.find(' ') + 1);
        calls.push_back(line.substr(0, line.find(' ')) + (time == std::string::npos ? "" : line.substr(time)));
    }
    const std::string call = "OperationRoom " + roomIp + " 0";
    EXPECT_EQ(calls, (std::vector<std::string>{call, call}));
}

} // namespace
