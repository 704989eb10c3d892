// Print workers end to end: jobs taken from the queue, bills fetched from
// the replacement cloud, printed on the receipt printer simulator (or into
// PDF on a driver printer), confirmed, and what happens to a job when the
// cloud refuses, the confirmation fails or the printer is off.

#include "PrintThreadFixture.h"

#include "foundation/Encoding.h"
#include "printing/NoConfirmFile.h"
#include "printing/PrintJob.h"
#include "printing/PrintWorkers.h"
#include "printing/QtPrinterCanvas.h"
#include "support/PrinterSimProcess.h"

#include <algorithm>
#include <filesystem>

using namespace ktv;
using namespace ktv::test;

namespace {

const char *kPrinterAddress = "127.0.0.2";

// The job id the worker keeps for a bill the cloud handed out.
std::string jobIdOf(const std::string &billType, const Json &cloudId)
{
    auto id = normalizePrintId(billType, cloudId.dump());
    EXPECT_TRUE(id) << cloudId.dump();
    return id ? *id : std::string();
}

std::size_t filesWithExtension(const std::filesystem::path &dir, const std::string &ext)
{
    std::error_code ec;
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        n += e.path().extension() == ext;
    return n;
}

class PrintThreadJobTest : public PrintThreadFixture {
protected:
    void SetUp() override
    {
        PrintThreadFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(sim.start()) << sim.lastError();
    }

    // The terminal's own network printer (PFS001) and the kitchen printer
    // (PFS002) on the same simulator, so they share one worker.
    void setUpWorkers(const std::string &address = kPrinterAddress, int port = 0,
                      Json printSet = Json())
    {
        sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", address}, {"BillSize", "0"}};
        sysset.PrintSet = printSet.is_array() ? printSet : Json::array({printSetEntry("PFS002", "1", address)});
        workers = std::make_unique<PrintWorkers>(context(port ? port : sim.port()));
        (void)workers->initPrintThreads();
        ASSERT_EQ(workers->size(), 1u);
        worker = workers->at(workers->findPrintThread());
        ASSERT_NE(worker, nullptr);
    }

    Json kitchenOrder(const std::string &room, Json extra = Json::object())
    {
        Json request = {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", room}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            request[it.key()] = it.value();
        return order(request);
    }

    bool queueEmpty() { return worker->queue().Count() == 0; }

    PrinterSimProcess sim{kPrinterAddress};
    std::unique_ptr<PrintWorkers> workers;
    std::shared_ptr<TPrintThread> worker;
};

TEST_F(PrintThreadJobTest, ReadyContentReachesThePrinterAsExactEscPos)
{
    setUpWorkers();
    const std::string content =
        R"([{"flag":"align","value":"1"},{"flag":"textSize","value":"2"},{"flag":"text","value":"测试小票"},)"
        R"({"flag":"line","value":"2"},{"flag":"location","value":"300"},{"flag":"text","value":"A1"},)"
        R"({"flag":"textSize","value":"121"},{"flag":"cut","value":""}])";
    ASSERT_TRUE(worker->inPrint("00", content));
    worker->initPrinterAndResumeThread();

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    const std::string expected = std::string("\x1B\x61\x01" "\x1D\x21\x10") + toAnsi("测试小票") + "\n\n" +
                                 "\x1B\x24\x2C\x01" "A1" "\x1D\x56\x01";
    EXPECT_EQ(job->raw(), expected);
    EXPECT_NE(job->transcript().find("TEXT 测试小票"), std::string::npos) << job->transcript();
    EXPECT_GT(std::filesystem::file_size(job->png()), 0u) << "the simulator rendered the paper";

    ASSERT_TRUE(states.waitCount(1));
    EXPECT_EQ(states.states(), std::vector<int>{3});
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    // Ready content is a reprint made by hand: never fetched, never confirmed.
    EXPECT_TRUE(received("fetch").empty());
    EXPECT_TRUE(received("confirm").empty());

    // Nothing to print: no connection, the job still finished and reported.
    ASSERT_TRUE(worker->inPrint("00", "[]"));
    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(filesWithExtension(sim.folder(), ".bin"), 1u);
}

// A note holding the drawer kick (ESC p) and the cut (GS V) reaches the
// printer as the text around them; the bill's own cut is the only command.
TEST_F(PrintThreadJobTest, ControlBytesInTextsNeverReachThePrinter)
{
    setUpWorkers();
    const std::string content = R"([{"flag":"text","value":"备注\u001bp\u0000\u0019\u00fa"},)"
                                R"({"flag":"textNewLine","value":"\u001dV\u0001少冰"},{"flag":"cut","value":""}])";
    ASSERT_TRUE(worker->inPrint("00", content));
    worker->initPrinterAndResumeThread();

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->raw(), toAnsi("备注p\u00fa") + "\n" + "V" + toAnsi("少冰") + "\x1D\x56\x01");
}

// Ready content that asks for a thousand QR codes of the largest size (half
// a gigabyte of raster) fails before a byte of it is built or sent; the
// worker reports the failure once and prints the next job.
TEST_F(PrintThreadJobTest, ContentOverTheJobLimitsNeverReachesThePrinter)
{
    setUpWorkers();
    std::string flood = R"([{"flag":"text","value":"FLOOD"})";
    for (int i = 0; i < 1000; ++i)
        flood += R"(,{"flag":"qrCode","value":"x","size":"2048"})";
    flood += "]";
    ASSERT_TRUE(worker->inPrint("00", flood));
    ASSERT_TRUE(worker->inPrint("00", R"([{"flag":"text","value":"AFTER"},{"flag":"cut","value":""}])"));
    worker->initPrinterAndResumeThread();

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("AFTER"), std::string::npos) << job->transcript();
    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); })) << "made by hand: not queued again";
    EXPECT_EQ(filesWithExtension(sim.folder(), ".bin"), 1u);
    bool recorded = false;
    for (const std::string &r : debug.always())
        recorded = recorded || r.find("print job over") != std::string::npos;
    EXPECT_TRUE(recorded);
}

TEST_F(PrintThreadJobTest, ProductionTicketIsFetchedPrintedAndConfirmed)
{
    setUpWorkers();
    const Json cloudId = kitchenOrder("K01");
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("01", cloudId.dump()));

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("K01"), std::string::npos) << job->transcript();
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 1; }));
    EXPECT_EQ(text(received("confirm")[0]["body"], "GroupID"), text(cloudId, "GroupID"));
    EXPECT_EQ(unprinted("/print/need/list"), 0u);
    ASSERT_TRUE(states.waitCount(1));
    EXPECT_EQ(states.states(), std::vector<int>{3});
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
}

TEST_F(PrintThreadJobTest, RefusedFetchGoesToTheTailAndPrintsOnceTheCloudAnswers)
{
    setUpWorkers();
    const Json a = kitchenOrder("A01");
    const Json b = kitchenOrder("B02");
    ASSERT_EQ(text(cloud.admin("/script", {{"path", "/print/item"}, {"kind", "msg"}, {"msg", "单据正在处理"}}).json,
                   "err"),
              "0");
    ASSERT_TRUE(worker->inPrint("01", a.dump()));
    ASSERT_TRUE(worker->inPrint("01", b.dump()));
    worker->initPrinterAndResumeThread();

    auto first = sim.waitJob();
    auto second = sim.waitJob();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->transcript().find("B02"), std::string::npos) << "the refused job waited behind the next one";
    EXPECT_NE(second->transcript().find("A01"), std::string::npos);

    const Json fetches = received("fetch", "/print/item");
    ASSERT_EQ(fetches.size(), 3u);
    EXPECT_EQ(text(fetches[0]["body"], "GroupID"), text(a, "GroupID"));
    EXPECT_EQ(text(fetches[1]["body"], "GroupID"), text(b, "GroupID"));
    EXPECT_EQ(text(fetches[2]["body"], "GroupID"), text(a, "GroupID"));
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 2; }));
    EXPECT_EQ(unprinted("/print/need/list"), 0u);
}

// The cloud cannot be reached for the confirmation: the printed job stays
// as "2", is retried, is saved at exit and confirmed (not printed again)
// after a restart on the same business day.
TEST_F(PrintThreadJobTest, UnconfirmedJobIsRetriedAndSurvivesARestart)
{
    setUpWorkers();
    const Json cloudId = kitchenOrder("C03");
    const std::string unconfirmed = "01" + jobIdOf("01", cloudId) + "2";
    Json drops = Json::array();
    for (int i = 0; i < 60; ++i)
        drops.push_back({{"kind", "drop"}});
    ASSERT_EQ(text(cloud.admin("/script", {{"path", "/print/confirm"}, {"replies", drops}}).json, "err"), "0");

    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("01", cloudId.dump()));
    ASSERT_TRUE(sim.waitJob());
    // The first confirmation and at least one retry (three attempts each).
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() >= 6; }));
    EXPECT_EQ(worker->queue().Lines(), std::vector<std::string>{unconfirmed});
    ASSERT_TRUE(states.waitCount(1));
    EXPECT_EQ(states.states(), std::vector<int>{3}) << "printed is printed, confirmed or not";

    ASSERT_TRUE(workers->stopPrintThreads());
    const auto file = folder / getNoConfirmFileName("1", kPrinterAddress);
    EXPECT_EQ(readFile(file), toAnsi("2024-05-01\r\n" + unconfirmed + "\r\n"));

    // Restart on the same business day, the cloud answering again.
    ASSERT_EQ(text(cloud.admin("/script/clear", Json::object()).json, "err"), "0");
    workers.reset();
    setUpWorkers();
    EXPECT_EQ(worker->queue().Lines(), std::vector<std::string>{unconfirmed});
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(waitUntil([&] { return unprinted("/print/need/list") == 0; }));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(filesWithExtension(sim.folder(), ".bin"), 1u) << "confirmed, not printed again";
}

TEST_F(PrintThreadJobTest, UnreachablePrinterRetriesOnceReportsAndRequeuesAtTheTail)
{
    PrinterSimProcess refusing("127.0.0.4", 0, {"--refuse"});
    ASSERT_TRUE(refusing.start()) << refusing.lastError();
    const int port = refusing.port();
    setUpWorkers("127.0.0.4", port);
    const Json a = kitchenOrder("A01");
    const Json b = kitchenOrder("B02");
    const std::string aId = jobIdOf("01", a);
    ASSERT_TRUE(worker->inPrint("01", a.dump()));
    ASSERT_TRUE(worker->inPrint("01", b.dump()));
    const auto started = std::chrono::steady_clock::now();
    worker->initPrinterAndResumeThread();

    ASSERT_TRUE(states.waitCount(1));
    EXPECT_EQ(states.states()[0], 2);
    EXPECT_GE(states.time(0) - started, 1000ms) << "the second attempt comes after a pause";
    // The job keeps its place while the worker rests.
    EXPECT_EQ(worker->queue().Lines().front(), "01" + aId + "1");

    std::vector<Json> failures;
    for (const std::string &r : debug.always())
        if (r.rfind("2", 0) == 0)
            failures.push_back(Json::parse(r.substr(1), nullptr, false));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(text(failures[0], "Exception").rfind("网络打印异常(重试1次)", 0), 0u) << failures[0].dump();
    EXPECT_EQ(failures[0]["handlePrintParams"], Json::parse(aId));
    EXPECT_FALSE(text(failures[0], "ThreadId").empty());
    EXPECT_EQ(text(failures[0], "Time").size(), 19u);

    ASSERT_TRUE(waitUntil([&] {
        auto lines = worker->queue().Lines();
        return !lines.empty() && lines.back() == "01" + aId + "0";
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - states.time(0), 3000ms);
    EXPECT_EQ(worker->queue().Lines().size(), 2u);

    // The printer comes back: both bills print.
    refusing.stop();
    PrinterSimProcess back("127.0.0.4", port);
    ASSERT_TRUE(back.start()) << back.lastError();
    std::string printed;
    for (int i = 0; i < 2; ++i) {
        auto job = back.waitJob(15s);
        ASSERT_TRUE(job) << "job " << i;
        printed += job->transcript();
    }
    EXPECT_NE(printed.find("A01"), std::string::npos);
    EXPECT_NE(printed.find("B02"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return received("confirm").size() == 2; }));
}

TEST_F(PrintThreadJobTest, ReprintIsPrintedButNeverConfirmed)
{
    setUpWorkers();
    const Json cloudId = kitchenOrder("R05", {{"Reprint", "1"}});
    ASSERT_EQ(text(cloudId, "Reprint"), "1");
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("01", cloudId.dump()));

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("R05"), std::string::npos);
    ASSERT_TRUE(states.waitCount(1));
    EXPECT_EQ(states.states(), std::vector<int>{3});
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    // The state is reported after the job was finished: no confirmation
    // can still be on its way.
    EXPECT_TRUE(received("confirm").empty());
    auto jobs = cloud.adminGet("/jobs");
    ASSERT_EQ(jobs.json["data"].size(), 1u) << jobs.body;
    EXPECT_EQ(jobs.json["data"][0]["confirmed"], false);
    // The cloud lists no reprint, so no poll brings it back.
    EXPECT_EQ(unprinted("/print/need/list"), 0u);
}

TEST_F(PrintThreadJobTest, CardSwipeGateSendsItsNoticeAndPrintsAfterTheSwipe)
{
    setUpWorkers(kPrinterAddress, 0, Json::array({printSetEntry("PFS002", "1", kPrinterAddress, {{"XuShuaKa", "1"}})}));
    const Json cloudId = kitchenOrder("S06");
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("01", cloudId.dump()));

    ASSERT_TRUE(notices.waitCount(1));
    const Json notice = Json::parse(notices.notices()[0], nullptr, false);
    EXPECT_EQ(notice["id"], Json::parse(jobIdOf("01", cloudId)));
    EXPECT_EQ(text(notice["detail"], "RoomName"), "S06");
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));

    // The page sends the job back after the swipe.
    ASSERT_TRUE(worker->inShuaKaPrint("01", cloudId.dump()));
    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("S06"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 1; }));
    EXPECT_EQ(text(received("confirm")[0]["body"], "YiShuaKa"), "1");
    EXPECT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(filesWithExtension(sim.folder(), ".bin"), 1u) << "nothing printed before the swipe";
}

// A bill its layout cannot read is recorded and dropped (the cloud keeps it
// unprinted); the worker goes on with the next job.
TEST_F(PrintThreadJobTest, BuilderFailureIsRecordedAndTheWorkerGoesOn)
{
    setUpWorkers();
    const Json bad = kitchenOrder("X07", {{"detail", {{"RoomName", "X07"}, {"PrinterNumber", "两份"}}}});
    const Json good = kitchenOrder("G08");
    ASSERT_TRUE(worker->inPrint("01", bad.dump()));
    ASSERT_TRUE(worker->inPrint("01", good.dump()));
    worker->initPrinterAndResumeThread();

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("G08"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(unprinted("/print/need/list"), 1u) << "the unreadable bill stays on the cloud's list";

    const std::string prefix = "concatDanJu(billType:01 id:" + jobIdOf("01", bad) + ")异常:";
    bool recorded = false;
    for (const std::string &r : debug.always()) {
        const Json record = Json::parse(r.substr(1), nullptr, false);
        recorded = recorded || (r[0] == '2' && text(record, "Exception").rfind(prefix, 0) == 0);
    }
    EXPECT_TRUE(recorded);
}

TEST_F(PrintThreadJobTest, WithoutALoginTokenJobsWait)
{
    setUpWorkers();
    api->setToken("");
    ASSERT_TRUE(worker->inPrint("00", R"([{"flag":"text","value":"T"},{"flag":"cut","value":""}])"));
    worker->initPrinterAndResumeThread();
    // Nothing to wait on: the worker must do nothing for a while.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(worker->queue().Lines().size(), 1u);
    EXPECT_EQ(worker->queue().Lines()[0].back(), '0');

    api->setToken("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(sim.waitJob());
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
}

// A driver printer worker: a bill into a PDF, and a bill with a bad number
// failed at once (one attempt), reported and recorded.
TEST_F(PrintThreadJobTest, DriverPrinterPrintsIntoItsCanvasAndReportsFailures)
{
    const auto pdfDir = folder / "pdf";
    std::filesystem::create_directory(pdfDir);
    sysset.Print = {{"ID", "PFS001"}, {"Mode", "0"}, {"IP", "127.0.0.9"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array();
    PrintWorkerContext c = context(sim.port());
    c.makeDriverCanvas = [pdfDir] {
        QtPrinterCanvasOptions o;
        o.pdfFolders[""] = pdfDir;
        return std::make_unique<QtPrinterCanvas>(o);
    };
    workers = std::make_unique<PrintWorkers>(c);
    (void)workers->initPrintThreads();
    worker = workers->at(workers->findPrintThread());
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->PrinterIP, "") << "a driver printer has no address";

    ASSERT_TRUE(worker->inPrint("00", R"([{"flag":"text","value":"坏"},{"flag":"line","value":"abc"},{"flag":"cut","value":""}])"));
    ASSERT_TRUE(worker->inPrint("00", R"([{"flag":"align","value":"1"},{"flag":"text","value":"好"},{"flag":"cut","value":""}])"));
    worker->initPrinterAndResumeThread();

    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{0, 1}));
    EXPECT_EQ(filesWithExtension(pdfDir, ".pdf"), 1u);
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); })) << "made by hand: not queued again";
    bool recorded = false;
    for (const std::string &r : debug.always())
        recorded = recorded || r.find("usb打印异常") != std::string::npos;
    EXPECT_TRUE(recorded);
}

} // namespace
