// Terminals on one LAN, here the loopback network: each real `cash` has an
// address of its own (deviceIpOverride), all share the identity port and
// broadcast to 127.255.255.255. Two terminals of venue A run; a terminal of
// venue B that logs in later is stopped with the venue-conflict message and
// A's terminals run on; a new PC registers itself to the venue that
// answers; each page load sends six venue checks.

#include "TerminalWorld.h"

#include "support/BroadcastListener.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

using namespace ktv::test;

TEST(LanVenueTest, LaterTerminalOfAnotherVenueStopsAndANewPcJoinsTheVenueThatAnswers)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string venueBName = "月光KTV(B店)";
    const std::string venueBMac = "02:4B:54:56:0B:01";
    auto cloudB = world.startCloud({{}, "CS0002", venueBName, {{kCashierMac, venueBMac}}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const int identityPort = freeUdpPort();
    BroadcastListener lan;
    ASSERT_TRUE(lan.start("127.255.255.255", identityPort));
    auto onLan = [&](CashProcess::Options o, int host) {
        o.lanUdpPort = identityPort;
        o.deviceIp = world.block.at(host);
        return o;
    };

    CashProcess a1(onLan(world.terminal(kCashierMac), 11));
    CashProcess a2(onLan(world.terminal(kKitchenMac), 12));
    ASSERT_TRUE(a1.start()) << a1.lastError();
    ASSERT_TRUE(a2.start()) << a2.lastError();
    ASSERT_TRUE(a1.process().waitForLine("page loaded", kPageTimeout)) << a1.stderrText();
    const auto a1Loaded = std::chrono::steady_clock::now();
    ASSERT_TRUE(a2.process().waitForLine("page loaded", kPageTimeout)) << a2.stderrText();

    // Logged in seconds after A's terminals (login times are whole seconds).
    std::this_thread::sleep_for(1100ms);
    CashProcess b(onLan(world.terminal(venueBMac, *cloudB), 13));
    ASSERT_TRUE(b.start()) << b.lastError();
    // A PC the cloud does not know: its registration window asks the LAN.
    const std::string newPc = "02:4B:54:56:0A:99";
    CashProcess fresh(onLan(world.terminal(newPc), 14));
    ASSERT_TRUE(fresh.start()) << fresh.lastError();

    const auto box = b.process().waitForLine("msgbox ", kPageTimeout);
    ASSERT_TRUE(box.has_value()) << "venue B's terminal was not stopped; stderr:\n" << b.stderrText();
    const std::string expected = "局域网内不允许有多个场所的设备同时使用：<" + std::string(kVenueName) + ">的设备已经开启了，<" +
                                 venueBName + ">的设备不可使用!本机Mac:<" + venueBMac + ">";
    EXPECT_TRUE(std::regex_match(*box, std::regex("msgbox [0-9]+ .*"))) << *box;
    EXPECT_EQ(box->substr(box->find(' ', 7) + 1), expected);
    EXPECT_EQ(b.waitForExit(60s), std::optional<int>(0)) << b.stderrText();

    {
        SCOPED_TRACE("a new PC registers itself to the venue that answers");
        bool registered = false;
        for (int i = 0; i < 300 && !registered; ++i, std::this_thread::sleep_for(100ms)) {
            const auto devices = world.cloud->adminGet("/devices");
            for (const auto &d : devices.json["data"])
                registered = registered || d.value("Mac", "") == newPc;
        }
        EXPECT_TRUE(registered) << "the new PC did not register to venue A";
        bool createdForA = false;
        const auto created = world.cloud->adminGet("/received?path=/create/device");
        for (const auto &r : created.json["data"])
            createdForA = createdForA || (r["body"].value("Mac", "") == newPc && r["body"].value("CS_ID", "") == kVenueId);
        EXPECT_TRUE(createdForA);
        fresh.stop();
    }

    {
        SCOPED_TRACE("six venue checks per page load, five seconds apart");
        const auto lastPossible = a1Loaded + 31s;
        std::this_thread::sleep_until(lastPossible);
        const auto checks = lan.checksFrom(world.block.at(11));
        EXPECT_EQ(checks.size(), 6u);
        if (checks.size() >= 2) {
            const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(checks.back() - checks.front());
            EXPECT_GE(span, 24s);
            EXPECT_LE(span, 27s);
        }
    }

    // Venue A's terminals run on and were shown nothing.
    EXPECT_FALSE(a1.waitForExit(0ms).has_value());
    EXPECT_FALSE(a2.waitForExit(0ms).has_value());
    EXPECT_FALSE(a1.process().waitForLine("msgbox ", 500ms).has_value());
    EXPECT_FALSE(a2.process().waitForLine("msgbox ", 500ms).has_value());
}

} // namespace
