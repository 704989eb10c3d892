// Orders placed in the cloud print by themselves: the real `cash` of the
// kitchen's production terminal receives the cloud's pushes through
// mosquitto, confirms their receipt, fetches and prints them on the printer
// simulators and confirms them, and its page hears the printer's state.

#include "TerminalWorld.h"

#include <gtest/gtest.h>

namespace {

using namespace ktv::test;

class PushPrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.start();
        ASSERT_FALSE(HasFatalFailure());
        kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
        cashier = world.startPrinter(TerminalWorld::kCashierPrinter);
    }

    // The cloud's job row of this job id member, or an empty object.
    Json job(const std::string &key, const std::string &value)
    {
        const auto jobs = world.cloud->adminGet("/jobs");
        for (const auto &j : jobs.json["data"])
            if (j["jobId"].value(key, "") == value)
                return j;
        return Json::object();
    }

    std::size_t pushReceipts(const std::string &groupId)
    {
        std::size_t n = 0;
        const auto received = world.cloud->adminGet("/received?kind=pushReceipt");
        for (const auto &r : received.json["data"])
            n += r["body"].value("GroupID", "") == groupId;
        return n;
    }

    TerminalWorld world;
    std::unique_ptr<PrinterSimProcess> kitchen;
    std::unique_ptr<PrinterSimProcess> cashier;
};

TEST_F(PushPrintTest, OrdersPushedByTheCloudPrintOnTheirPrinterAndAreConfirmed)
{
    CashProcess cash(world.terminal(kKitchenMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kKitchenMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();
    ASSERT_TRUE(world.waitSubscribed(std::string("/msg/") + kVenueId)) << world.broker.log();
    const auto pageStart = world.cloud->lastRecordId();

    // In order: a row that must not print is followed by one that must, so
    // a wrong print shows up as a ticket before the right one.
    struct Row {
        const char *name;
        Json order;         // POST /admin/order
        std::string marker; // printed text of this order
        bool printed;
        bool receipt; // "/print/mqtt/confirm" of its GroupID
    };
    const Row rows[] = {
        {"kitchen order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-K1"}}}},
         "E2E-K1", true, true},
        {"printer id no worker holds", {{"billType", "01"}, {"PFS_ID", "PFS999"}, {"detail", {{"RoomName", "E2E-X"}}}},
         "E2E-X", false, false},
        {"reprint: printed without a receipt",
         {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"Reprint", "1"}, {"detail", {{"RoomName", "E2E-K2"}}}},
         "E2E-K2", true, false},
        {"staff meal for another terminal",
         {{"billType", "04"}, {"Mac", "02:4B:54:56:00:03"}, {"detail", {{"BillOrderNo", "E2E-M0"}}}}, "E2E-M0",
         false, false},
        {"staff meal for this terminal",
         {{"billType", "04"}, {"Mac", kKitchenMac}, {"detail", {{"BillOrderNo", "E2E-M1"}}}}, "E2E-M1", true,
         false},
    };
    std::vector<std::string> notPrinted;
    std::vector<std::string> unreceipted;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto placed = world.cloud->admin("/order", row.order);
        ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
        ASSERT_TRUE(placed.json["data"].value("published", false)) << placed.body;
        const Json id = placed.json["data"]["jobId"];
        if (id.contains("GroupID") && !row.receipt)
            unreceipted.push_back(id["GroupID"]);
        if (!row.printed) {
            notPrinted.push_back(row.marker);
            continue;
        }
        const auto tickets = jobsUntilQuiet(*kitchen, 30s);
        ASSERT_FALSE(tickets.empty()) << "nothing printed on the kitchen printer";
        EXPECT_TRUE(anyContains(tickets, row.marker)) << tickets.front();
        for (const auto &other : notPrinted)
            EXPECT_FALSE(anyContains(tickets, other)) << other << " must not print";
        notPrinted.clear();
        if (id.contains("GroupID")) {
            EXPECT_EQ(pushReceipts(id["GroupID"]), row.receipt ? 1u : 0u);
            if (!row.order.contains("Reprint")) {
                // Confirmed once printed; the worker confirms after the paper.
                bool confirmed = false;
                for (int i = 0; i < 50 && !confirmed; ++i, std::this_thread::sleep_for(100ms))
                    confirmed = job("GroupID", id["GroupID"]).value("confirmed", false);
                EXPECT_TRUE(confirmed) << "the printed order was not confirmed";
            }
        }
    }
    EXPECT_FALSE(kitchen->waitJob(2s).has_value()) << "an order that must not print was printed";
    EXPECT_FALSE(cashier->waitJob(0ms).has_value()) << "nothing goes to the cashier's printer";
    for (const auto &groupId : unreceipted)
        EXPECT_EQ(pushReceipts(groupId), 0u) << groupId << " must not be receipt-confirmed";

    // The print worker's state report reached the page as a string holding
    // a JSON object: state 3, a network printer took the bill.
    const auto state = world.cloud->waitPageLog(
        kKitchenMac,
        [](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == "printer"; }, 10s,
        pageStart);
    ASSERT_TRUE(state.has_value()) << "no printer state reached the page";
    EXPECT_EQ((*state)["payloadType"], "string");
    EXPECT_EQ(Json::parse((*state)["payload"].get<std::string>(), nullptr, false), Json({{"state", "3"}}));
}

TEST_F(PushPrintTest, SettlementPrintsOnTheCashiersOwnPrinterAndOnlyPageTerminalsHearOtherFlags)
{
    CashProcess cash(world.terminal(kCashierMac));
    CashProcess makeup(world.terminal(kMakeupMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    ASSERT_TRUE(makeup.start()) << makeup.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    TerminalWorld::waitPageReady(makeup, *world.cloud, kMakeupMac);
    const std::string settleTopic = std::string("/settle/") + kVenueId;
    const std::string msgTopic = std::string("/msg/") + kVenueId;
    ASSERT_TRUE(world.waitSubscribed(settleTopic)) << world.broker.log();
    ASSERT_TRUE(world.waitSubscriptions(msgTopic, 2, 30s)) << world.broker.log();

    {
        SCOPED_TRACE("\"Bill\" \"1\" without an online-payment printer: the cashier's own printer");
        const auto placed = world.cloud->admin(
            // The venue prints settlements in its own bill format, which
            // names the room by "房台号".
            "/order", {{"billType", "11"}, {"push", false}, {"detail", {{"房台号", "E2E-S1"}}}});
        ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
        Json payload = placed.json["data"]["jobId"];
        payload["Bill"] = "1";
        ASSERT_EQ(world.cloud->admin("/publish", {{"topic", settleTopic}, {"payload", payload}}).json.value("err", ""),
                  "0");
        const auto bills = jobsUntilQuiet(*cashier, 30s);
        ASSERT_FALSE(bills.empty()) << "the settlement was not printed";
        EXPECT_TRUE(anyContains(bills, "E2E-S1")) << bills.front();
        EXPECT_FALSE(kitchen->waitJob(0ms).has_value());
    }
    {
        SCOPED_TRACE("a message flag the terminal does not act on: the cashier's page, not the makeup page");
        const auto after = world.cloud->lastRecordId();
        const std::string text = R"({"Flag":"98","Mac":"","Note":"e2e"})";
        ASSERT_EQ(world.cloud->admin("/publish", {{"topic", msgTopic}, {"payload", text}}).json.value("err", ""), "0");
        auto isMqtt = [](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == "mqtt"; };
        const auto atCashier = world.cloud->waitPageLog(kCashierMac, isMqtt, 20s, after);
        ASSERT_TRUE(atCashier.has_value()) << "the cashier's page heard nothing";
        EXPECT_EQ((*atCashier)["payload"]["msg"], text);
        EXPECT_FALSE(world.cloud->waitPageLog(kMakeupMac, isMqtt, 2s, after).has_value())
            << "a makeup terminal's page must not hear it";
    }
}

// The token is renewed when the cloud refuses it at the ping and after an
// outage of the push link, never at the first connection.
TEST_F(PushPrintTest, TokenIsRenewedAfterA401PingAndAfterABrokerOutageOnly)
{
    auto logins = [&] { return world.cloud->adminGet("/received?kind=login").json["data"].size(); };
    auto settled = [&](std::size_t expected, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (logins() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        // Nothing more comes after it.
        std::this_thread::sleep_for(3s);
        return logins();
    };
    // The first ping, right after the login, is answered "401 Unauthorized".
    ASSERT_EQ(world.cloud->admin("/script", {{"path", "/ping"}, {"replies", {{{"kind", "http401"}}}}}).json.value("err", ""),
              "0");
    CashProcess cash(world.terminal(kCashierMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();
    EXPECT_EQ(settled(2, 20s), 2u) << "the login and one renewal after the refused ping, none for the first connection";
    EXPECT_GE(world.cloud->adminGet("/received?kind=ping").json["data"].size(), 1u);

    auto pings = [&] { return world.cloud->adminGet("/received?kind=ping").json["data"].size(); };
    const std::size_t pingsBefore = pings();
    world.broker.stop();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(world.broker.start()) << world.broker.lastError();
    EXPECT_EQ(settled(3, 45s), 3u) << "one renewal when the link came back";
    EXPECT_GT(pings(), pingsBefore) << "the terminal pings at once when the link comes back";
}

} // namespace
