// The workers behind the page after a login: a job the cloud lists prints on
// the printer simulator through the print workers and the unprinted-list
// poll, and a new login while jobs print never lets a worker or the poll
// read the settings the login writes (this executable runs under
// ThreadSanitizer in the race-check build).

#include "LoginRig.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <set>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class TerminalWorkersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }

    CloudProcess &cloud() { return *World::instance().cloud; }
    PrinterSimProcess &printer() { return *World::instance().printerA; }

    // A production order for the cashier's printer that only the poll can
    // find (no push). Returns its job id text, empty on failure.
    std::string createOrder()
    {
        const auto r = cloud().admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS001"}, {"push", false}});
        if (r.status != 200 || r.json.value("err", "") != "0")
            return {};
        return r.json["data"]["jobId"].dump();
    }

    // The jobs the cloud has confirmed as printed.
    std::set<std::string> confirmed()
    {
        std::set<std::string> out;
        const auto r = cloud().adminGet("/received?kind=confirm");
        for (const Json &c : r.json.value("data", Json::array()))
            out.insert(c.dump());
        return out;
    }

    // Drain what the simulator printed so far; returns the number of jobs.
    int drainPrinted(std::chrono::milliseconds wait)
    {
        int n = 0;
        while (printer().waitJob(wait))
            ++n;
        return n;
    }
};

TEST_F(TerminalWorkersTest, JobListedByTheCloudPrintsWithWorkersAndPollRunning)
{
    drainPrinted(200ms);
    const std::string job = createOrder();
    ASSERT_FALSE(job.empty());

    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.pages.size(), 1u);
    EXPECT_TRUE(rig.workers->speechRunning());
    EXPECT_FALSE(rig.workers->printWorkers().empty());

    // The first poll runs at once, off the window's thread, and starts the
    // workers; the window's loop keeps running meanwhile.
    auto printed = printer().waitJob(20s);
    ASSERT_TRUE(printed.has_value()) << "the listed job reaches the printer";
    EXPECT_GE(rig.workers->pollsDone(), 1u);
    const std::string body = printed->transcript();
    EXPECT_FALSE(body.empty());
    drainPrinted(500ms);
}

TEST_F(TerminalWorkersTest, LoginAgainWhileJobsPrintStopsWorkersAndPollFirst)
{
    drainPrinted(200ms);
    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.pages.size(), 1u);

    int created = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i)
            created += createOrder().empty() ? 0 : 1;
        // Jobs straight onto the bound worker too, so a worker is busy
        // whichever moment the login below begins.
        for (int i = 0; i < 2; ++i)
            rig.workers->printOnBoundWorker("01", R"({"MT_ID":"MTX)" + std::to_string(round * 10 + i) + R"("})");
        spin(std::chrono::milliseconds(150 * round));
        const auto pollsBefore = rig.workers->pollsDone();
        rig.login->deviceLogin();
        ASSERT_EQ(rig.host.pages.size(), std::size_t(round + 2));
        EXPECT_EQ(rig.host.exits, 0);
        // Every login polls once at once, on the poll thread.
        EXPECT_TRUE(waitUntil([&] { return rig.workers->pollsDone() > pollsBefore; }, 20s));
    }
    ASSERT_EQ(created, 12);
    // Jobs dropped by a stop come back through the poll: every order prints.
    int printed = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            while (printer().waitJob(10ms))
                ++printed;
            return printed >= created;
        },
        60s))
        << printed << " of " << created << " printed";
    rig.workers->stopWorkers();
    rig.workers->stopWorkers(); // idempotent
}

TEST_F(TerminalWorkersTest, SaveAtExitKeepsUnconfirmedJobsAndStopsThePoll)
{
    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.pages.size(), 1u);
    EXPECT_TRUE(rig.workers->saveUnconfirmedJobs().has_value());
    const auto polls = rig.workers->pollsDone();
    spin(300ms);
    rig.workers->getNoPrintList();
    spin(300ms);
    EXPECT_EQ(rig.workers->pollsDone(), polls) << "no poll runs after the exit began";
}

} // namespace
