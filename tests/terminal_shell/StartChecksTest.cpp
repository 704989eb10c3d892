// The network check's reading of the interfaces, and the clock check's
// reading of the "/check/server" reply and its message.

#include "foundation/TimeConv.h"
#include "shell/window/StartChecks.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace ktv;

namespace {

TEST(StartChecks, ClockMoreThanAnHourOffIsRefusedWithBothTimesToTheMinute)
{
    const std::int32_t local = DateTimeToUnixDate(QDateTime(QDate(2026, 12, 13), QTime(10, 0, 30)));
    auto reply = [](std::int64_t server) { return R"({"err":"0","msg":"","data":)" + std::to_string(server) + "}"; };
    struct Row {
        const char *name;
        std::string body;
        std::optional<std::string> message;
    };
    const std::vector<Row> rows{
        {"exactly an hour ahead", reply(local + 3600), std::nullopt},
        {"exactly an hour behind", reply(local - 3600), std::nullopt},
        {"an hour and a second ahead", reply(local + 3601),
         "本机当前时间为:2026-12-13 10:00,请先设置正确的时间:2026-12-13 11:00"},
        {"an hour and a second behind", reply(local - 3601),
         "本机当前时间为:2026-12-13 10:00,请先设置正确的时间:2026-12-13 09:00"},
        {"a day off, as text", R"({"err":"0","data":")" + std::to_string(local + 86400) + R"("})",
         "本机当前时间为:2026-12-13 10:00,请先设置正确的时间:2026-12-14 10:00"},
        // A cloud that cannot tell never blocks the start.
        {"data 0", R"({"err":"0","data":0})", std::nullopt},
        {"data \"0\"", R"({"err":"0","data":"0"})", std::nullopt},
        {"no data", R"({"err":"1","msg":"down"})", std::nullopt},
        {"data null", R"({"err":"0","data":null})", std::nullopt},
        {"data not a number", R"({"err":"0","data":"soon"})", std::nullopt},
        {"not JSON", "<html>502 Bad Gateway</html>", std::nullopt},
        {"transport failure", R"({"Exception":"Couldn't connect to server","err":1})", std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(clockCheckMessage(row.body, local), row.message) << row.name;
}

TEST(StartChecks, ANetworkIsAnInterfaceOtherThanLoopbackRunningWithAnAddress)
{
    using State = NetworkInterfaceState;
    const State loopback{true, true, true};
    const State cable{false, true, true};
    struct Row {
        const char *name;
        std::vector<State> interfaces;
        bool connected;
    };
    const std::vector<Row> rows{
        {"no interfaces", {}, false},
        {"loopback only", {loopback}, false},
        {"a cable with an address", {loopback, cable}, true},
        {"unplugged (not running)", {loopback, State{false, false, true}}, false},
        {"running, only a link-local address", {loopback, State{false, true, false}}, false},
        {"a second adapter that works", {loopback, State{false, false, false}, cable}, true},
    };
    for (const Row &row : rows)
        EXPECT_EQ(networkConnected(row.interfaces), row.connected) << row.name;
    // This machine reaches its test servers over loopback, but it has a
    // network of its own or the programs' e2e tests could not start.
    EXPECT_TRUE(networkConnected(currentNetworkInterfaces()));
}

} // namespace
