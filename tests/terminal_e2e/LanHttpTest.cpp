// Programs on the venue's LAN reach the cloud and the printers through a
// running terminal's HTTP port: a relayed call carries the terminal's own
// token, a print notice prints on the printer it names, and requests a web
// page could make (a browser's Origin, a foreign Host) are refused.

#include "TerminalWorld.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using namespace ktv::test;

// Brings up the cloud, the broker and the kitchen printer, then one cashier at host 11 of the test
// block, and talks to that terminal's LAN HTTP port as another program on the venue's LAN would.
TEST(LanHttpTest, RelayCarriesTheTerminalsTokenAndPrintNoticesPrintOnTheirPrinter)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    CashProcess::Options options = world.terminal(kCashierMac);
    options.deviceIp = world.block.at(11);
    CashProcess cash(options);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);

    httplib::Client lan(options.deviceIp, cash.lanHttpPort());
    // The relay waits on the cloud's answer, so the client allows 30 seconds for a reply.
    lan.set_read_timeout(30);
    {
        SCOPED_TRACE("relay of an empty body: \"{}\" with the terminal's token");
        // Records are read back with `after=` this id, so only what the relay itself sent is
        // counted.
        const auto before = world.cloud->lastRecordId();
        // An empty text body: the cloud must record it as an empty JSON object, checked below.
        const auto reply = lan.Post("/system/syspara/list", "", "text/plain");
        ASSERT_TRUE(reply) << "no answer from the terminal's port";
        EXPECT_EQ(reply->status, 200);
        const Json answer = Json::parse(reply->body, nullptr, false);
        EXPECT_EQ(answer.value("err", ""), "0") << reply->body;
        EXPECT_FALSE(answer.value("data", Json::array()).empty()) << "the cloud's answer is relayed";

        const auto records =
            world.cloud->adminGet("/received?path=/system/syspara/list&after=" + std::to_string(before));
        // Exactly one record means the terminal forwarded the call once, neither dropping nor
        // repeating it.
        ASSERT_EQ(records.json["data"].size(), 1u) << records.body;
        const Json &relayed = records.json["data"][0];
        EXPECT_EQ(relayed["body"], Json::object());
        EXPECT_EQ(relayed["headers"].value("deviceMac", ""), kCashierMac);
        // The token is one the cloud handed this terminal: the cloud's ping
        // accepts it.
        const std::string authorization = relayed["headers"].value("Authorization", "");
        ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u) << authorization;
        // The cloud is asked directly, not through the terminal, so a 200 from its ping shows the
        // relayed header is a token the cloud accepts.
        httplib::Client cloud("127.0.0.1", world.cloud->port());
        const auto ping = cloud.Post("/PROD/ping", {{"Authorization", authorization}}, "{}", "application/json");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200) << ping->body;
    }
    {
        SCOPED_TRACE("print notices: refused from a web page, printed for a program");
        // Builds a notice for printer `PFS002` with one text line holding `marker` and a cut; the
        // marker shows which request a printed ticket came from.
        const auto notice = [](const std::string &marker) {
            return Json{{"PFS_ID", "PFS002"},
                        {"content", Json::array({{{"flag", "text"}, {"value", marker}}, {{"flag", "cut"}, {"value", ""}}})}}
                .dump();
        };
        struct Row {
            const char *name;
            httplib::Headers headers;
            int status;
        };
        // Each row adds one header a browser page could send; both must be answered 403 before
        // anything prints.
        const Row refused[] = {
            {"a browser's Origin", {{"Origin", "http://127.0.0.1:" + std::to_string(world.cloud->port())}}, 403},
            {"a Host that is not this PC", {{"Host", "kiosk.example:" + std::to_string(cash.lanHttpPort())}}, 403},
        };
        for (const Row &row : refused) {
            SCOPED_TRACE(row.name);
            const auto reply = lan.Post("/quvexHttpNotice/print", row.headers, notice("E2E-REFUSED"), "text/plain");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, row.status);
        }
        // The same notice with no extra headers is accepted, and the answer's `err` is the number
        // 0, not a string.
        const auto reply = lan.Post("/quvexHttpNotice/print", notice("E2E-NOTICE"), "text/plain");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(Json::parse(reply->body, nullptr, false), Json({{"err", 0}}));
        const auto tickets = jobsUntilQuiet(*kitchen, 30s);
        // A single ticket also proves that neither refused notice reached the printer.
        ASSERT_EQ(tickets.size(), 1u) << "one notice, one ticket";
        EXPECT_NE(tickets.front().find("E2E-NOTICE"), std::string::npos) << tickets.front();
    }
}

} // namespace
