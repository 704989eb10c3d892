// A room opened in the cloud opens song ordering on the venue's song server:
// the real `cash` of the master cashier receives the cloud's "/control/"
// push, carries the record out on the song server's signed room API and
// confirms it to the cloud.

#include "TerminalWorld.h"

#include "support/SongServerSimProcess.h"

#include <gtest/gtest.h>

namespace {

using namespace ktv::test;

// The song server and the song-server rooms of the demo venue, moved into
// this run's loopback block (their ports are fixed by the protocol).
constexpr int kSongServerHost = 4;
constexpr int kRoomHost = 51;

TEST(RoomControl, ARoomOpenedInTheCloudOpensSongOrderingOnTheSongServer)
{
    TerminalWorld world;
    VenueFixtureEdits edits;
    edits.addresses.emplace("127.0.0.4", world.block.at(kSongServerHost));
    edits.addresses.emplace("127.0.0.51", world.block.at(kRoomHost));
    world.start(edits);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    SongServerSimProcess server(world.block.at(kSongServerHost));
    ASSERT_TRUE(server.start()) << server.lastError();

    CashProcess cash(world.terminal(kCashierMac, *world.cloud));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/control/") + kVenueId)) << world.broker.log();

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

    bool confirmed = false;
    for (int i = 0; i < 100 && !confirmed; ++i) {
        const auto received = world.cloud->adminGet("/received?path=/front/room/openFlag/confirm");
        for (const auto &r : received.json["data"])
            confirmed = confirmed || (r["body"].value("R_ID", "") == "R101" && r["body"].value("Flag", "") == "1");
        if (!confirmed)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(confirmed);
}

} // namespace
