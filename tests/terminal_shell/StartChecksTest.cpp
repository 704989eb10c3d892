// The network check's reading of the interfaces, the clock check's
// reading of the "/check/server" reply and its message, and what a start
// step's outcome asks of the window: a PC that reached nothing waits and
// tries again, whatever the cloud answered is shown and ends the program.

#include "foundation/TimeConv.h"
#include "shell/window/StartChecks.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace ktv;

namespace {

// The clock check compares the server's Unix time in "data" with the local one: up to 3600 s apart
// either way is accepted, one second more is refused with both times shown to the minute.
TEST(StartChecks, ClockMoreThanAnHourOffIsRefusedWithBothTimesToTheMinute)
{
    // Local time is 10:00:30, so the message drops seconds: local + 3601 is 11:00:31 and shows as
    // 11:00, local − 3601 is 08:59:29 and shows as 09:00.
    const std::int32_t local = DateTimeToUnixDate(QDateTime(QDate(2026, 12, 13), QTime(10, 0, 30)));
    auto reply = [](std::int64_t server) { return R"({"err":"0","msg":"","data":)" + std::to_string(server) + "}"; };
    struct Row {
        const char *name;
        std::string body;
        std::optional<std::string> message;
    };
    // A number and a numeric string both count; a reply without a usable nonzero time gives no
    // message.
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

// From the rows, a State says whether it is loopback, whether it is running and whether it has an
// address other than link-local; one interface with the last two and not the first is enough.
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
    // Order does not matter: a dead adapter before a working one still counts as connected.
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

// Each reply row goes through both the clock check and the login decision. Only unreachable set to
// true waits and retries, with the error in brackets after "请检查网络连接！"; the same body with
// unreachable false is an answer, so the clock check proceeds and login shows it and exits.
TEST(StartChecks, OnlyAPcThatReachedNothingWaitsWhateverTheCloudAnsweredEndsTheStart)
{
    const std::int32_t local = DateTimeToUnixDate(QDateTime(QDate(2026, 12, 13), QTime(10, 0, 30)));
    const std::string refused = HttpApi::errorReply("Couldn't connect to server");
    const std::string clockOff = R"({"err":"0","data":)" + std::to_string(local + 3601) + "}";
    // A default StartDecision means proceed.
    const StartDecision proceed{};
    const StartDecision wait{StartStep::WaitAndRetry, "请检查网络连接！【Couldn't connect to server】"};
    auto exitWith = [](std::string message) { return StartDecision{StartStep::ShowAndExit, std::move(message)}; };
    struct Row {
        const char *name;
        HttpCallResult reply;
        StartDecision clock;
        StartDecision login;
    };
    // Login exits on err 1, on text that is not JSON and on an over-limit reply, passing the text
    // through; err 2, Type -1 and Type 1 all proceed. The clock check exits only when the clock is
    // more than an hour off.
    const std::vector<Row> rows{
        {"nothing answered", {refused, true}, wait, wait},
        // The same text from the cloud itself is an answer: shown, then the
        // exit, as always.
        {"the cloud's own error reply with an Exception", {refused, false}, proceed,
         exitWith("请检查网络连接！【Couldn't connect to server】")},
        {"err 1 with msg", {R"({"err":"1","msg":"设备已停用"})", false}, proceed, exitWith("设备已停用")},
        {"err 1 with nothing", {R"({"err":"1"})", false}, proceed, exitWith("")},
        {"not JSON (a proxy's page)", {"<html>502 Bad Gateway</html>", false}, proceed,
         exitWith("<html>502 Bad Gateway</html>")},
        {"a reply over its size limit", {HttpApi::tooLargeReply(16), false}, proceed,
         exitWith("服务器回复超过16字节的上限，已拒收")},
        {"clock more than an hour off", {clockOff, false},
         exitWith("本机当前时间为:2026-12-13 10:00,请先设置正确的时间:2026-12-13 11:00"), proceed},
        {"not registered", {R"({"err":"2"})", false}, proceed, proceed},
        {"type -1", {R"({"err":"0","Type":"-1"})", false}, proceed, proceed},
        {"accepted", {R"({"err":"0","Type":"1"})", false}, proceed, proceed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const StartDecision clock = clockCheckDecision(row.reply, local);
        EXPECT_EQ(int(clock.step), int(row.clock.step));
        EXPECT_EQ(clock.message, row.clock.message);
        const StartDecision login = loginDecision(row.reply);
        EXPECT_EQ(int(login.step), int(row.login.step));
        EXPECT_EQ(login.message, row.login.message);
    }

    // The updater waits only when the storage was unreachable; otherwise the start ends. Either
    // way the error's message is passed through unchanged.
    struct UpdaterRow {
        const char *name;
        UpdaterInstallError error;
        StartStep step;
    };
    const std::vector<UpdaterRow> updaterRows{
        {"storage unreachable", {"无法访问外网或文件不存在http://files/a.7z", true}, StartStep::WaitAndRetry},
        {"storage answered without the file", {"无法访问外网或文件不存在http://files/a.7z", false},
         StartStep::ShowAndExit},
        {"a different archive", {"下载autoupdate.exe出错:文件校验不符(SHA-256)", false}, StartStep::ShowAndExit},
        {"not a 7z archive", {"解压autoupdate失败:not a 7z archive", false}, StartStep::ShowAndExit},
    };
    for (const UpdaterRow &row : updaterRows) {
        SCOPED_TRACE(row.name);
        const StartDecision d = updaterDecision(row.error);
        EXPECT_EQ(int(d.step), int(row.step));
        EXPECT_EQ(d.message, row.error.message) << "the same message whether it waits or ends";
    }

    // The network check proceeds when connected and otherwise waits with "网络未连接!".
    EXPECT_EQ(networkDecision(true), proceed);
    EXPECT_EQ(networkDecision(false), (StartDecision{StartStep::WaitAndRetry, "网络未连接!"}));
}

} // namespace
