// A driver bill followed past the hand-over to the print system: queues of
// the private scheduler whose backends are small scripts that behave as
// printers do (print, run out of paper, jam, stop the queue, take their
// time), and what the follower makes of each: printed, failed with the job
// cancelled, or a slow printer left to finish; the queue's condition
// reported once per change.
#include "printing/CupsJobWatch.h"
#include "printing/DriverChannel.h"
#include "printing/QtPrinterCanvas.h"

#include "CupsPrinters.h"
#include "SharedCupsServer.h"
#include "support/PdfPages.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace ktv;
using namespace ktv::test;

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 20s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class CupsJobWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const test::SharedCupsServer &shared = test::sharedCupsServer();
        if (!shared.skipReason.empty())
            GTEST_SKIP() << shared.skipReason;
        ASSERT_NE(shared.server, nullptr) << shared.startError;
        server = shared.server;
    }

    // One small bill drawn on a QPrinter naming the queue; the documents it
    // handed to the print system.
    std::vector<SpooledDocument> printBill(const std::string &queue, const std::string &room)
    {
        QtPrinterCanvasOptions options;
        options.printerName = queue;
        QtPrinterCanvas canvas(options);
        DriverChannel channel(canvas, DriverSettings{});
        json bill = json::array();
        concatPrintJSONArray(bill, "textNewLine", room, "");
        concatPrintJSONArray(bill, "textNewLine", "2 x noodles", "");
        concatPrintJSONArray(bill, "cut", "", "");
        auto printed = channel.printContent(bill.dump());
        EXPECT_TRUE(printed) << (printed ? "" : printed.error());
        auto spooled = canvas.takeSpooledDocuments();
        EXPECT_EQ(spooled.size(), 1u);
        for (const SpooledDocument &d : spooled)
            EXPECT_EQ(d.queue, queue);
        return spooled;
    }

    // The documents a script queue's backend wrote.
    std::vector<fs::path> printedOn(const std::string &queue) const
    {
        return test::printedOn(server->backendOutFolder(), queue);
    }

    std::string log() const { return server->errorLog().substr(0, 20000); }

    test::CupsServer *server = nullptr;
};

TEST(CupsStateReasons, OnlyTroubleThatStopsPaperCounts)
{
    struct Row {
        const char *name;
        std::vector<std::string> reasons;
        PrinterCondition condition;
        const char *cause;
    };
    const Row rows[] = {
        {"nothing", {"none"}, PrinterCondition::Well, ""},
        {"paper out, error", {"media-empty-error"}, PrinterCondition::PaperOut, "media-empty-error"},
        {"paper out, warning (network backends)", {"media-empty-warning"}, PrinterCondition::PaperOut,
         "media-empty-warning"},
        {"no severity is an error", {"media-empty"}, PrinterCondition::PaperOut, "media-empty"},
        {"a report is information only", {"media-empty-report", "offline-report"}, PrinterCondition::Well, ""},
        {"jam", {"media-jam-warning"}, PrinterCondition::Fault, "media-jam-warning"},
        {"cover", {"cover-open-error"}, PrinterCondition::CoverOpen, "cover-open-error"},
        {"door", {"door-open-warning"}, PrinterCondition::CoverOpen, "door-open-warning"},
        {"offline", {"offline"}, PrinterCondition::Offline, "offline"},
        {"a look-alike keyword", {"media-empty-soon-warning", "media-low-warning"}, PrinterCondition::Well, ""},
        {"worst of several", {"media-empty-error", "paused", "cover-open-warning", "media-jam-error"},
         PrinterCondition::CoverOpen, "cover-open-warning"},
        {"offline outranks all", {"media-jam-error", "offline-error"}, PrinterCondition::Offline, "offline-error"},
    };
    for (const Row &row : rows) {
        std::string cause = "unset";
        EXPECT_EQ(conditionFromStateReasons(row.reasons, &cause), row.condition) << row.name;
        EXPECT_EQ(cause, row.cause) << row.name;
    }
}

// One queue per way a printer behaves; each bill is followed to its end.
TEST_F(CupsJobWatchTest, BillOutcomeFollowsWhatThePrinterDid)
{
    struct Row {
        const char *queue;
        std::string backend;
        CupsJobWatchOptions options;
        CupsJobOutcome outcome;
        std::vector<PrinterCondition> reported;
        std::size_t pendingAfter; // jobs left in the queue right after
    };
    CupsJobWatchOptions quick;
    quick.timeout = 20s;
    quick.troubleGrace = 600ms;
    quick.pollInterval = 100ms;
    CupsJobWatchOptions slow = quick;
    slow.timeout = 1500ms;
    const fs::path out = server->backendOutFolder();
    const Row rows[] = {
        {"KTV-OK", printsTo(out, "KTV-OK"), quick, CupsJobOutcome::Completed, {}, 0},
        {"KTV-STOP", kStopsTheQueue, quick, CupsJobOutcome::Failed, {PrinterCondition::Offline}, 0},
        {"KTV-PAPER", waitsWith("media-empty-error"), quick, CupsJobOutcome::Failed, {PrinterCondition::PaperOut}, 0},
        {"KTV-JAM", waitsWith("media-jam-warning"), quick, CupsJobOutcome::Failed, {PrinterCondition::Fault}, 0},
        {"KTV-REPORT", "echo 'STATE: +offline-report' >&2\n" + printsTo(out, "KTV-REPORT"), quick,
         CupsJobOutcome::Completed, {}, 0},
        // No trouble, just slow: counted printed, left to finish.
        {"KTV-SLOW", "sleep 4\n" + printsTo(out, "KTV-SLOW"), slow, CupsJobOutcome::StillPrinting, {}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.queue);
        ASSERT_TRUE(server->addScriptQueue(row.queue, row.backend)) << server->lastError();
        const auto spooled = printBill(row.queue, std::string("ROOM ") + row.queue);
        RecordingHealth health;
        CupsJobWatch watch(row.options, &health, "厨房");
        const CupsJobResult result = watch.follow(spooled);
        EXPECT_EQ(result.outcome, row.outcome) << result.detail << "\n" << log();
        EXPECT_EQ(health.conditions(), row.reported);
        for (const PrinterHealth &h : health.reports()) {
            EXPECT_EQ(h.printer, "厨房");
            EXPECT_EQ(h.device, row.queue);
        }
        EXPECT_EQ(server->pendingJobs(row.queue), row.pendingAfter) << "a failed bill's job is cancelled";
    }

    // What the printers that print put on paper.
    for (const char *queue : {"KTV-OK", "KTV-REPORT", "KTV-SLOW"}) {
        SCOPED_TRACE(queue);
        ASSERT_TRUE(waitFor([&] { return printedOn(queue).size() == 1 && server->pendingJobs(queue) == 0; }));
        const std::string text = test::pdfText(printedOn(queue).front());
        EXPECT_NE(text.find(std::string("ROOM ") + queue), std::string::npos) << text;
    }
    EXPECT_EQ(server->queueAlerts("KTV-PAPER"), "media-empty-error");
    EXPECT_EQ(server->queueAlerts("KTV-JAM"), "media-jam-warning");
}

// The staff refill the paper or enable the stopped queue: the bill printed
// again comes out once (the failed job was cancelled, so enabling the queue
// does not release a second copy) and the queue is reported well again.
TEST_F(CupsJobWatchTest, QueueBackWellPrintsTheBillOnceAndReportsWell)
{
    struct Row {
        const char *queue;
        std::string failing;
        PrinterCondition trouble;
    };
    const Row rows[] = {
        {"KTV-BACK-STOP", kStopsTheQueue, PrinterCondition::Offline},
        {"KTV-BACK-PAPER", waitsWith("media-empty-error"), PrinterCondition::PaperOut},
    };
    CupsJobWatchOptions options;
    options.timeout = 20s;
    options.troubleGrace = 600ms;
    options.pollInterval = 100ms;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.queue);
        ASSERT_TRUE(server->addScriptQueue(row.queue, row.failing)) << server->lastError();
        RecordingHealth health;
        CupsJobWatch watch(options, &health, {});
        EXPECT_EQ(watch.follow(printBill(row.queue, "ROOM B07")).outcome, CupsJobOutcome::Failed) << log();

        // The printer works again and clears what it reported.
        ASSERT_TRUE(server->setQueueScript(row.queue, "echo 'STATE: -media-empty-error' >&2\n" +
                                                          printsTo(server->backendOutFolder(), row.queue)));
        ASSERT_TRUE(server->enableQueue(row.queue)) << server->lastError();
        EXPECT_FALSE(watch.queueStatus(row.queue).stopped);
        EXPECT_EQ(watch.follow(printBill(row.queue, "ROOM B07")).outcome, CupsJobOutcome::Completed) << log();

        const auto reports = health.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].condition, row.trouble);
        EXPECT_EQ(reports[1].condition, PrinterCondition::Well);
        EXPECT_EQ(reports[1].printer, row.queue) << "without a logical name, the queue's";
        std::this_thread::sleep_for(1s);
        const auto files = printedOn(row.queue);
        ASSERT_EQ(files.size(), 1u);
        const std::string text = test::pdfText(files.front());
        EXPECT_NE(text.find("ROOM B07"), std::string::npos) << text;
    }
}

// Documents that never reached a scheduler's queue, or are not there under
// their title: nothing to follow, the bill counts as handed over.
TEST_F(CupsJobWatchTest, DocumentsWithoutAJobAreNotFollowed)
{
    RecordingHealth health;
    CupsJobWatch watch(CupsJobWatchOptions{}, &health, {});
    EXPECT_EQ(watch.follow({}).outcome, CupsJobOutcome::NotFollowed);
    EXPECT_EQ(watch.follow({{server->queueName(), "no-such-title"}}).outcome, CupsJobOutcome::NotFollowed);
    EXPECT_EQ(watch.follow({{"NO-SUCH-QUEUE", "x"}}).outcome, CupsJobOutcome::NotFollowed);
    EXPECT_FALSE(watch.queueStatus("NO-SUCH-QUEUE").known);
    EXPECT_TRUE(health.reports().empty());
}

} // namespace
