// The room workers as a login starts them: a room the cloud opened before the
// terminal came up reaches the song server through the song-order worker,
// and the page's room requests reach it through the server request worker.

#include "LoginRig.h"
#include "terminal/TRoomSide.h"

#include "support/EventLoopWait.h"
#include "support/LoopbackBlock.h"
#include "support/SongServerSimProcess.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The next call the song server received on one of the room paths, skipping
// the store-identifier pre-search.
std::optional<Json> nextRoomCall(SongServerSimProcess &server)
{
    while (auto call = server.waitRequest(15s)) {
        if ((*call)["path"] != "/auth/presearch")
            return call;
    }
    return std::nullopt;
}

TEST(RoomWorkers, ALoginsRoomWorkersDriveTheSongServer)
{
    ASSERT_TRUE(World::instance().start()) << World::instance().error;
    LoopbackBlock block;
    SongServerSimProcess server(block.at(1));
    ASSERT_TRUE(server.start()) << server.lastError();

    LoginRig rig(kCashierMac);
    TRoomSide side(rig.api);
    WorkerFactories factories;
    side.fillMissing(factories);
    rig.workers->setFactories(factories);

    CloudProcess &cloud = *rig.world.cloud;
    ASSERT_EQ(cloud.admin("/songsystem", {{"DianGeShouKaiGuanFangKongZhi", "1"}, {"DianGeFuWuQiIP", server.address()}})
                  .status,
              200);
    // Opened while no terminal ran: the first list load finds it.
    ASSERT_EQ(cloud.admin("/room/open", {{"R_ID", "R101"}}).status, 200);

    rig.login->deviceLogin();
    ASSERT_EQ(rig.sysset.sMasterDevice, "1");
    ASSERT_NE(rig.workers->worker(WorkerKind::dianGe), nullptr);
    ASSERT_NE(rig.workers->worker(WorkerKind::http), nullptr);

    auto open = nextRoomCall(server);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ((*open)["path"], "/room/open");
    EXPECT_NE((*open)["query"].get<std::string>().find("room_ip=127.0.0.51"), std::string::npos) << open->dump();
    EXPECT_EQ((*open)["sign"], "ok");
    EXPECT_TRUE(waitUntil(
        [&] { return !cloud.adminGet("/received?path=/front/room/openFlag/confirm").json["data"].empty(); }, 15s));

    // The page closes the room through the server request worker.
    const Json close = {{"Flag", "0"}, {"R_ID", "R101"}, {"R_IP", "127.0.0.51"}, {"R_Mac", "02:00:00:00:01:01"}};
    rig.workers->worker(WorkerKind::http)->inRequire("01", close.dump());
    auto closed = nextRoomCall(server);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ((*closed)["path"], "/room/close");

    rig.workers->stopWorkers();
}

} // namespace
