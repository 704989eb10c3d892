// What the venue's own devices get from the terminal, byte for byte: the
// song server's signed room calls (port 8008) and a set-top box's calls
// (port 2007), each answered by a peer that keeps the raw request. The
// calls carry the standard headers that hold no secret, with the terminal's
// values and in the standard order, and nothing of the cloud's token.

#include "rooms/RoomSongControl.h"
#include "rooms/THttpThread.h"
#include "rooms/TRoomCodeThread.h"

#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
#include "support/LoopbackBlock.h"
#include "support/ManualClock.h"
#include "support/RawHttpPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char *kToken = "tok-7f3a9c-never-on-the-lan";
constexpr const char *kClientVer = "226";
constexpr const char *kMac = "02:4B:54:56:00:01";
constexpr const char *kLoginUserId = "U1001";

// The header lines a request carries of the four standard names, in the
// order sent.
std::vector<std::string> standardHeaderLines(const std::string &request)
{
    return RawHttpPeer::headerLines(request, {"Authorization", "client-ver", "deviceMac", "login-user-id"});
}

class LanPeerHeadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        const DeploymentSettings d = localDeployment();
        sysset.URL = cloud.apiUrl();
        sysset.sDianGeAppId = d.songServerAppId;
        sysset.sDianGeSignKey = d.songServerSignKey;
        sysset.sDianGeFuWuQiIP = block.at(5);
        http.setToken(kToken);
        http.setClientVer(kClientVer);
        http.setDeviceMac(kMac);
        http.setLoginUserId(kLoginUserId);
        control = std::make_unique<RoomSongControl>(RoomSongDeps{
            sysset,
            http,
            [](const std::string &, const std::string &) {},
            StbPlugin(ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so"),
            clock,
            [](std::chrono::milliseconds) { return true; },
            {},
        });
    }

    CloudProcess cloud;
    LoopbackBlock block;
    TSysset sysset;
    HttpApi http;
    ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(20, 30, 15))};
    std::unique_ptr<RoomSongControl> control;
};

// Each kind of call to the song server and to a set-top box: the request
// line's path and the standard headers it carries.
TEST_F(LanPeerHeadersTest, SongServerAndSetTopBoxCallsCarryTheHeadersWithoutTheToken)
{
    const std::string box = block.at(7);
    struct Row {
        const char *name;
        int host;
        int port;
        const char *reply;
        std::function<void()> call;
        const char *path;
    };
    const char *songReply = R"({"errcode":"200","errmsg":"ok"})";
    const char *boxReply = R"({"code":"200","msg":"成功","data":{}})";
    std::unique_ptr<THttpThread> requests;
    std::unique_ptr<TRoomCodeThread> codes;
    const std::vector<Row> rows = {
        {"song server: open a room", 5, 8008, songReply,
         [&] { control->controlRoomSong(Json{{"Flag", "1"}, {"R_ID", "R0007"}, {"R_IP", box}}.dump()); },
         "/room/open"},
        {"song server: a caption", 5, 8008, songReply,
         [&] { control->sendRoomCaption(Json{{"room_ip", {box}}, {"message", "欢迎光临"}}.dump()); }, "/room/caption"},
        {"song server: cancel a service call", 5, 8008, songReply,
         [&] {
             requests = std::make_unique<THttpThread>(HttpThreadDeps{sysset, http, *control, clock, nullptr, 50ms});
             requests->start();
             ASSERT_TRUE(requests->inRequire("03", Json{{"R_ID", "R0007"}, {"R_IP", box}}.dump()));
         },
         "/erp/cancelcall"},
        {"set-top box: payment QR code", 7, 2007, boxReply,
         [&] {
             codes = std::make_unique<TRoomCodeThread>(RoomCodeDeps{sysset, http, clock, {}, {}, {}, nullptr, 50ms});
             codes->start();
             codes->inRequire("05", Json{{"R_ID", "R0007"}, {"R_IP", box}}.dump());
         },
         "/association/querycode"},
        {"set-top box: order verification", 7, 2007, boxReply,
         [&] { codes->inRequire("06", Json{{"R_ID", "R0007"}, {"R_IP", box}, {"orderCode", "YJX-42"}}.dump()); },
         "/association/orderverify"},
    };
    const std::vector<std::string> expected = {
        std::string("client-ver: ") + kClientVer,
        std::string("deviceMac: ") + kMac,
        std::string("login-user-id: ") + kLoginUserId,
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RawHttpPeer peer(block.at(row.host), row.port, row.reply);
        ASSERT_TRUE(peer.start()) << peer.lastError();
        row.call();
        const auto request = peer.waitRequest();
        ASSERT_TRUE(request.has_value()) << "the peer heard nothing";
        EXPECT_EQ(request->rfind(std::string("POST ") + row.path + "?", 0), 0u) << *request;
        EXPECT_EQ(standardHeaderLines(*request), expected) << *request;
        EXPECT_EQ(request->find(kToken), std::string::npos) << *request;
        EXPECT_EQ(request->find("Bearer"), std::string::npos) << *request;
        peer.stop();
    }
    if (requests)
        requests->stop();
    if (codes)
        codes->stop();
}

} // namespace
