// A driver print worker on a queue of the private scheduler, fetching its
// bills from the replacement cloud: a kitchen ticket whose job the print
// system did not finish is neither reported printed nor confirmed, and once
// the printer is back it comes out exactly once.
#include "../printing/PrintThreadFixture.h"
#include "CupsPrinters.h"
#include "SharedCupsServer.h"

#include "printing/PrintWorkers.h"
#include "printing/QtPrinterCanvas.h"
#include "support/PdfPages.h"

#include <algorithm>

using namespace ktv;
using namespace ktv::test;

namespace {

class PrintThreadCupsTest : public PrintThreadFixture {
protected:
    void SetUp() override
    {
        const SharedCupsServer &shared = sharedCupsServer();
        if (!shared.skipReason.empty())
            GTEST_SKIP() << shared.skipReason;
        ASSERT_NE(shared.server, nullptr) << shared.startError;
        server = shared.server;
        PrintThreadFixture::SetUp();
    }

    CupsServer *server = nullptr;
    RecordingHealth health;
    std::unique_ptr<PrintWorkers> workers;
};

TEST_F(PrintThreadCupsTest, TicketWhoseJobTheQueueStoppedIsConfirmedOnlyAfterItsOneReprint)
{
    const std::string queue = "KTV-KITCHEN";
    ASSERT_TRUE(server->addScriptQueue(queue, kStopsTheQueue)) << server->lastError();

    // The terminal's driver printer, with the kitchen's logical printer.
    sysset.Print = {{"ID", "PFS001"}, {"Mode", "0"}, {"IP", ""}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({printSetEntry("PFS002", "0", "", {{"Name", "厨房"}})});
    PrintWorkerContext c = context(0);
    c.healthReport = &health;
    c.makeDriverCanvas = [queue] {
        QtPrinterCanvasOptions o;
        o.printerName = queue;
        return std::make_unique<QtPrinterCanvas>(o);
    };
    c.driverJobs.timeout = 20s;
    c.driverJobs.troubleGrace = 600ms;
    c.driverJobs.pollInterval = 100ms;
    c.timings.failedPrintPause = 300ms;
    c.timings.idleWait = 100ms;
    workers = std::make_unique<PrintWorkers>(c);
    (void)workers->initPrintThreads();
    auto worker = workers->at(workers->findPrintThread());
    ASSERT_NE(worker, nullptr);

    const Json id = order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "A01"}}}});
    ASSERT_TRUE(worker->inPrint("01", id.dump()));
    worker->initPrinterAndResumeThread();

    // The queue stops under the bill, and stays stopped through the
    // worker's next attempts.
    ASSERT_TRUE(states.waitCount(2, 30s)) << server->errorLog().substr(0, 20000);
    EXPECT_EQ(states.states()[0], int(PrinterState::DriverFailed));
    EXPECT_EQ(states.states()[1], int(PrinterState::DriverFailed));
    EXPECT_TRUE(received("confirm").empty()) << "a ticket the kitchen never got is not confirmed";
    EXPECT_EQ(server->pendingJobs(queue), 0u) << "the failed job was cancelled, the retries spool nothing";
    ASSERT_FALSE(health.reports().empty());
    EXPECT_EQ(health.reports().front().condition, PrinterCondition::Offline);
    EXPECT_EQ(health.reports().front().printer, "厨房");
    EXPECT_EQ(health.reports().front().device, queue);
    EXPECT_EQ(health.reports().size(), 1u) << "reported once for the episode";

    // The staff fix the printer and enable the queue.
    ASSERT_TRUE(server->setQueueScript(queue, printsTo(server->backendOutFolder(), queue)));
    ASSERT_TRUE(server->enableQueue(queue)) << server->lastError();
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 1; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return health.conditions().back() == PrinterCondition::Well; }));
    // A little longer: nothing else comes out, nothing else is confirmed.
    std::this_thread::sleep_for(1500ms);
    const auto files = printedOn(server->backendOutFolder(), queue);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(pdfText(files.front()).find("A01"), std::string::npos) << pdfText(files.front());
    EXPECT_EQ(received("confirm").size(), 1u);
    const auto all = states.states();
    EXPECT_EQ(std::count(all.begin(), all.end(), int(PrinterState::DriverPrinted)), 1) << all.size();
    EXPECT_EQ(all.back(), int(PrinterState::DriverPrinted));
    EXPECT_EQ(health.conditions(), (std::vector<PrinterCondition>{PrinterCondition::Offline, PrinterCondition::Well}));
    EXPECT_EQ(worker->queue().Count(), 0u);
}

} // namespace
