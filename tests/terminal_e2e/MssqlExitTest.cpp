// The page's SQL Server commands never hold the real `cash`: with a login in
// progress to a server that accepts the connection and never answers, the
// terminal still serves SIGTERM with its orderly exit and saves the jobs it
// printed and could not confirm.

#include "TerminalWorld.h"

#include "support/SilentServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

using namespace ktv::test;

std::string readBytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(MssqlExitTest, AHangingSqlServerLoginDoesNotHoldTheExit)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(HasFatalFailure());
    auto kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    SilentServer sql;
    ASSERT_TRUE(sql.start());

    CashProcess cash(world.terminal(kKitchenMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kKitchenMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();

    // A kitchen order prints, and the cloud never answers its confirmation: the
    // job stays printed and unconfirmed.
    Json refusals = Json::array();
    for (int i = 0; i < 200; ++i)
        refusals.push_back({{"kind", "drop"}});
    ASSERT_EQ(world.cloud->admin("/script", {{"path", "/print/confirm"}, {"replies", refusals}}).json.value("err", ""),
              "0");
    const auto placed = world.cloud->admin(
        "/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-SQL-EXIT"}}}});
    ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
    const std::string groupId = placed.json["data"]["jobId"].value("GroupID", "");
    ASSERT_FALSE(groupId.empty()) << placed.body;
    ASSERT_TRUE(anyContains(jobsUntilQuiet(*kitchen, 30s), "E2E-SQL-EXIT"));
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i, std::this_thread::sleep_for(100ms))
        refused = !world.cloud->adminGet("/received?path=/print/confirm").json["data"].empty();
    ASSERT_TRUE(refused) << "the print worker never asked to confirm the job";

    // The page logs in to the silent server; the driver is inside the login
    // when the signal comes.
    const auto sent = world.cloud->pageCall(
        kKitchenMac, "connectMSSQL",
        Json::array({Json{{"DBServer", "127.0.0.1," + std::to_string(sql.port())},
                          {"DBName", "KtvDemo"},
                          {"UserID", "sa"},
                          {"Password", "pw"}}
                         .dump()}));
    ASSERT_EQ(sent.json.value("err", ""), "0") << sent.body;
    for (int i = 0; i < 200 && sql.accepted() == 0; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(sql.accepted(), 0) << "the page's login never reached the server";
    std::this_thread::sleep_for(1s);

    ::kill(cash.process().pid(), SIGTERM);
    EXPECT_EQ(cash.waitForExit(60s), std::optional<int>(0)) << cash.stderrText();
    EXPECT_NE(cash.dailyLog().find("doExitApp: push client off"), std::string::npos) << cash.dailyLog();
    const auto saved = cash.folder() / ("网络打印机(" + world.block.at(TerminalWorld::kKitchenPrinter) + ")未确认.txt");
    const std::string bytes = readBytes(saved);
    std::string listing;
    for (const auto &entry : std::filesystem::directory_iterator(cash.folder()))
        listing += entry.path().filename().string() + "\n";
    EXPECT_NE(bytes.find(groupId), std::string::npos) << "the unconfirmed job was not saved: " << saved << "\n"
                                                      << bytes << "\nfolder:\n" << listing << "\nlog:\n"
                                                      << cash.dailyLog();
}

} // namespace
