// Tickets after the two outages a venue sees: the kitchen terminal losing
// its power between the paper and the confirmation, and the push broker
// going away. The real `cash` of the production terminal prints on the
// printer simulator; the replacement cloud shows what it was told.

#include "TerminalWorld.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace ktv::test;

class PrintRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.start();
        ASSERT_FALSE(HasFatalFailure());
        kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    }

    // The cloud's job row whose job id has GroupID `groupId`; an empty
    // object when there is none.
    Json job(const std::string &groupId)
    {
        const auto jobs = world.cloud->adminGet("/jobs");
        for (const auto &j : jobs.json["data"])
            if (j["jobId"].value("GroupID", "") == groupId)
                return j;
        return Json::object();
    }
    bool waitConfirmed(const std::string &groupId, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!job(groupId).value("confirmed", false)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
    // Records of a kind the cloud received after `after`.
    Json received(const std::string &kind, std::int64_t after)
    {
        return world.cloud->adminGet("/received?kind=" + kind + "&after=" + std::to_string(after))
            .json.value("data", Json::array());
    }
    bool waitReceived(const std::string &kind, std::int64_t after, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received(kind, after).empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    // Tickets among `tickets` that carry `marker`.
    static std::size_t count(const std::vector<std::string> &tickets, const std::string &marker)
    {
        std::size_t n = 0;
        for (const auto &t : tickets)
            n += t.find(marker) != std::string::npos;
        return n;
    }
    void startKitchen(CashProcess &cash)
    {
        ASSERT_TRUE(cash.start()) << cash.lastError();
        TerminalWorld::waitPageReady(cash, *world.cloud, kKitchenMac);
        ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();
    }

    TerminalWorld world;
    std::unique_ptr<PrinterSimProcess> kitchen;
};

TEST_F(PrintRecoveryTest, ATicketOnPaperBeforeAPowerCutIsConfirmedAfterTheRestartNotPrintedAgain)
{
    // The cloud takes its time over the first confirmation and never
    // answers it: the power goes while the terminal waits.
    ASSERT_EQ(world.cloud
                  ->admin("/script", {{"path", "/print/confirm"},
                                      {"replies", {{{"kind", "drop"}, {"delayMs", 20000}}}}})
                  .json.value("err", ""),
              "0");
    CashProcess cash(world.terminal(kKitchenMac));
    startKitchen(cash);
    ASSERT_FALSE(HasFatalFailure());

    const auto placed = world.cloud->admin(
        "/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-PWR"}}}});
    ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
    const std::string groupId = placed.json["data"]["jobId"].value("GroupID", "");
    ASSERT_FALSE(groupId.empty()) << placed.body;
    const std::int64_t beforePrint = world.cloud->lastRecordId();

    const auto first = jobsUntilQuiet(*kitchen, 30s);
    const std::size_t printed = count(first, "E2E-PWR");
    ASSERT_GE(printed, 1u) << "the order did not print";
    ASSERT_TRUE(waitReceived("confirm", beforePrint, 20s)) << "no confirmation was sent";
    cash.kill();
    ASSERT_FALSE(job(groupId).value("confirmed", false)) << "the cloud must still list the order as unprinted";
    const std::string killedLog = cash.dailyLog();
    EXPECT_NE(killedLog.find("打印单据:出品单(01) 打印机:网络打印机("), std::string::npos)
        << "the ticket has its daily-log line:\n" << killedLog;

    // The same program folder, as after the power came back. Its first
    // poll lists the order again.
    const std::int64_t beforeRestart = world.cloud->lastRecordId();
    startKitchen(cash);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitReceived("list", beforeRestart, 30s)) << "the restarted terminal did not poll";
    EXPECT_TRUE(waitConfirmed(groupId, 30s)) << "the order printed before the power cut was not confirmed";
    const auto later = jobsUntilQuiet(*kitchen, 10s);
    EXPECT_EQ(count(later, "E2E-PWR"), 0u) << "the order was printed twice";
    EXPECT_NE(cash.dailyLog().find("已打印未确认任务1个"), std::string::npos) << cash.dailyLog();
    cash.stop();
}

TEST_F(PrintRecoveryTest, AnOrderPlacedWhileTheBrokerIsDownPrintsWhenItReturns)
{
    CashProcess cash(world.terminal(kKitchenMac));
    startKitchen(cash);
    ASSERT_FALSE(HasFatalFailure());
    // The login's own first poll is over before the outage.
    ASSERT_TRUE(waitReceived("list", 0, 30s));
    std::this_thread::sleep_for(2s);

    world.broker.stop();
    // Long enough for the terminal to see the link go.
    std::this_thread::sleep_for(3s);
    const auto placed = world.cloud->admin(
        "/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-OUT"}}}});
    ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
    EXPECT_FALSE(placed.json["data"].value("published", true)) << "no broker, no push";
    const std::string groupId = placed.json["data"]["jobId"].value("GroupID", "");
    std::this_thread::sleep_for(1s);

    const std::int64_t beforeReturn = world.cloud->lastRecordId();
    ASSERT_TRUE(world.broker.start()) << world.broker.lastError();
    const auto returned = std::chrono::steady_clock::now();
    // Waits far beyond what the catch-up needs, but short of the minute's
    // tick after the login.
    const auto tickets = jobsUntilQuiet(*kitchen, 45s);
    const auto elapsed = std::chrono::steady_clock::now() - returned;
    ASSERT_GE(count(tickets, "E2E-OUT"), 1u) << "the order placed during the outage did not print";
    EXPECT_FALSE(received("list", beforeReturn).empty()) << "the ticket came without a poll";
    EXPECT_TRUE(waitConfirmed(groupId, 20s));
    // The figure the catch-up is about (it includes the quiet wait of
    // jobsUntilQuiet after the last ticket, 1.5 s).
    std::cout << "broker return to ticket (incl. 1.5 s quiet): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms" << std::endl;

    const std::string log = cash.dailyLog();
    EXPECT_NE(log.find("推送连接断开"), std::string::npos) << log;
    EXPECT_NE(log.find("推送连接恢复"), std::string::npos) << log;
    cash.stop();
}

} // namespace
