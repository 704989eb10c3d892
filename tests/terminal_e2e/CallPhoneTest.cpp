// The caller-id card in the real `cash`: a cashier whose Sysconf.ini says
// the card is fitted loads the voice card simulator as its driver; a line
// that rings reaches the demo page as "callPhone", its end as "callEnd", and
// the orderly exit closes the card.

#include "TerminalWorld.h"

#include "support/VoiceCardSim.h"

#include <gtest/gtest.h>

namespace {

using namespace ktv::test;

std::optional<Json> waitCallback(TerminalWorld &world, const std::string &name, std::int64_t after)
{
    return world.cloud->waitPageLog(
        kCashierMac, [&](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == name; },
        30s, after);
}

TEST(CallPhoneE2e, ARingingLineReachesTheCashiersPageAndTheExitClosesTheCard)
{
    VoiceCardSim sim; // before the terminal starts: it inherits the simulator's variables
    sim.write({{"channels", 2}});
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto printer = world.startPrinter(TerminalWorld::kCashierPrinter);

    CashProcess::Options options = world.terminal(kCashierMac);
    options.sysconf = "[咨客]\r\n是否安装了来电显示设备=1\r\n";
    options.deployment["callerIdLibrary"] = VoiceCardSim::libraryPath();
    CashProcess cash(options);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    ASSERT_FALSE(::testing::Test::HasFailure());

    auto after = world.cloud->lastRecordId();
    sim.write({{"channels", 2}, {"lines", {{{"channel", 1}, {"state", "ringing"}, {"callerId", "13812345678"}}}}});
    const auto ringing = waitCallback(world, "callPhone", after);
    ASSERT_TRUE(ringing.has_value()) << "no callPhone reached the page; daily log:\n" << cash.dailyLog();
    EXPECT_EQ((*ringing)["payload"], R"({"phone":13812345678,"index":1})");

    after = world.cloud->lastRecordId();
    sim.write({{"channels", 2}});
    const auto ended = waitCallback(world, "callEnd", after);
    ASSERT_TRUE(ended.has_value()) << "no callEnd reached the page";
    EXPECT_EQ((*ended)["payload"], R"({"phone":13812345678,"index":1})");

    cash.stop();
    EXPECT_EQ(sim.count("start"), 1u);
    ASSERT_FALSE(sim.calls().empty());
    EXPECT_EQ(sim.calls().back().name, "close");
}

} // namespace
