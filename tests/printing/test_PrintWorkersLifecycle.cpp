// The print workers across logins and the exit: a re-login while jobs
// print and producers find workers, the unconfirmed jobs saved before the
// workers are waited for, and the shared file of the driver printers.
//
// The re-login test is meant for a ThreadSanitizer build as well (a build
// folder configured with -fsanitize=thread runs it as it is): there it
// proves that no worker reads a setting while the login writes it and that
// no producer touches a freed worker.

#include "PrintThreadFixture.h"

#include "foundation/Encoding.h"
#include "printing/DriverCanvas.h"
#include "printing/NoConfirmFile.h"
#include "printing/PrintJob.h"
#include "printing/PrintWorkers.h"
#include "support/PrinterSimProcess.h"

#include <atomic>
#include <filesystem>
#include <future>

using namespace ktv;
using namespace ktv::test;

namespace {

const char *kPrinterAddress = "127.0.0.2";

std::size_t filesWithExtension(const std::filesystem::path &dir, const std::string &ext)
{
    std::error_code ec;
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        n += e.path().extension() == ext;
    return n;
}

// A driver printer that holds the worker inside a document until the test
// lets it go: the worker is busy printing, as long as the test wants.
struct CanvasGate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void enterAndWait()
    {
        std::unique_lock l(lock);
        entered = true;
        changed.notify_all();
        changed.wait(l, [this] { return open; });
    }
    bool waitEntered(std::chrono::milliseconds timeout)
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, timeout, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard l(lock);
        open = true;
        changed.notify_all();
    }
};

class GatedCanvas final : public DriverCanvas {
public:
    explicit GatedCanvas(std::shared_ptr<CanvasGate> gate) : m_gate(std::move(gate)) {}
    tl::expected<void, std::string> selectPrinter(const std::string &) override { return {}; }
    tl::expected<void, std::string> setPaperLength(int) override { return {}; }
    tl::expected<void, std::string> beginDocument() override
    {
        m_gate->enterAndWait();
        m_open = true;
        return {};
    }
    tl::expected<void, std::string> endDocument() override
    {
        m_open = false;
        return {};
    }
    void abortDocument() override { m_open = false; }
    bool documentOpen() const override { return m_open; }
    int resolutionY() const override { return 254; }
    void setFont(const CanvasFont &) override {}
    int textWidth(const std::string &text) const override { return int(text.size()) * 10; }
    int textHeight(const std::string &) const override { return 30; }
    void drawText(const QRect &, int, const std::string &) override {}
    void drawImage(const QPoint &, const QImage &) override {}

private:
    std::shared_ptr<CanvasGate> m_gate;
    bool m_open = false;
};

class PrintWorkersLifecycleTest : public PrintThreadFixture {
protected:
    // What a login stores for the workers: the cloud's base address, the
    // printers, the bill format, the system parameters, the business date.
    // Every value is written, as the login does, whether it changed or not.
    void writeLoginSettings(int round)
    {
        const std::string n = std::to_string(round);
        sysset.URL = cloud.apiUrl();
        sysset.sSysDate = "2024-05-01";
        sysset.deviceType = "1";
        sysset.sMasterDevice = "0";
        sysset.CurrentName = "星光KTV" + n;
        sysset.loginUserName = "收银" + n;
        sysset.billFormat = round % 2 ? Json{{"billSumInfo", Json::object()}} : Json();
        sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", kPrinterAddress}, {"BillSize", round % 2 ? "1" : "0"}};
        sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", kPrinterAddress, {{"FontSize", n}})});
        sysset.nTaiPiaoDaYinCiShu = round;
        sysset.nImmePayPrintCount = round;
        sysset.nChuPinDaYinYuYinTiXingXianZhiFenZhong = round;
        sysset.sHuaDanTiHuanMing = "花单" + n;
        sysset.sTaiPiaoDaYinJiIP.clear();
        sysset.sNeiJieDanDuLiDaYinIP.clear();
    }

    Json kitchenOrder(const std::string &room)
    {
        return order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", room}}}});
    }

    std::unique_ptr<PrintWorkers> workers;
};

// Re-logins while a producer keeps queueing bills (ready content and
// production tickets fetched from the cloud) and holds on to workers, the
// workers print throughout. The login follows the workers' contract: stop,
// write, set up again.
TEST_F(PrintWorkersLifecycleTest, ReLoginWhileJobsPrint)
{
    PrinterSimProcess sim{kPrinterAddress};
    ASSERT_TRUE(sim.start()) << sim.lastError();
    std::vector<Json> orders;
    for (int i = 0; i < 6; ++i)
        orders.push_back(kitchenOrder("A0" + std::to_string(i)));

    writeLoginSettings(0);
    workers = std::make_unique<PrintWorkers>(context(sim.port()));
    (void)workers->initPrintThreads();
    workers->startWorkers();

    std::atomic<bool> producing{true};
    std::atomic<int> queued{0};
    std::thread producer([&] {
        std::shared_ptr<TPrintThread> held; // kept across logins on purpose
        for (int n = 0; producing; ++n) {
            const auto kitchen = workers->at(workers->findPrintThread("PFS002"));
            (void)workers->findCunJiuPrintThread("0", "PFS002");
            (void)workers->findFixedChuPinPrintThread(R"([{"printFlag_fixedChuPinID":"PFS002"}])");
            if (kitchen) {
                const std::string ready =
                    R"([{"flag":"text","value":"单)" + std::to_string(n) + R"("},{"flag":"cut","value":""}])";
                queued += kitchen->inPrint("00", ready);
                queued += kitchen->inPrint("01", orders[std::size_t(n) % orders.size()].dump());
                if (!held)
                    held = kitchen;
            }
            // A worker of an earlier login stays usable to its holder.
            if (held)
                (void)held->queue().Count();
            if (held && n % 10 == 0)
                (void)held->inPrint("00", R"([{"flag":"text","value":"旧)" + std::to_string(n) + R"("}])");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    for (int round = 1; round <= 4; ++round) {
        const std::size_t printed = filesWithExtension(sim.folder(), ".bin");
        EXPECT_TRUE(waitUntil([&] { return filesWithExtension(sim.folder(), ".bin") >= printed + 2; }, 30s))
            << "round " << round << ": the workers print";

        // The login of the terminal.
        ASSERT_TRUE(workers->stopPrintThreads());
        EXPECT_EQ(workers->size(), 0u) << "producers find no worker while the login writes";
        writeLoginSettings(round);
        (void)workers->initPrintThreads();
        workers->startWorkers();
        ASSERT_EQ(workers->size(), 1u);
    }
    const std::size_t printed = filesWithExtension(sim.folder(), ".bin");
    EXPECT_TRUE(waitUntil([&] { return filesWithExtension(sim.folder(), ".bin") >= printed + 2; }, 30s))
        << "the last login's workers print";

    producing = false;
    producer.join();
    EXPECT_GT(queued.load(), 8);
    ASSERT_TRUE(workers->stopPrintThreads());
}

// At exit the unconfirmed jobs reach the disk while a worker is still busy:
// a system that ends the process then keeps them.
TEST_F(PrintWorkersLifecycleTest, UnconfirmedJobsAreSavedBeforeTheWorkersAreWaitedFor)
{
    auto gate = std::make_shared<CanvasGate>();
    writeLoginSettings(0);
    sysset.Print = {{"ID", "PFS001"}, {"Mode", "0"}, {"IP", ""}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array();
    PrintWorkerContext c = context(0);
    c.makeDriverCanvas = [gate] { return std::make_unique<GatedCanvas>(gate); };
    workers = std::make_unique<PrintWorkers>(c);
    (void)workers->initPrintThreads();
    const auto worker = workers->at(workers->findPrintThread());
    ASSERT_NE(worker, nullptr);

    ASSERT_TRUE(worker->inPrint("00", R"([{"flag":"text","value":"长单"},{"flag":"cut","value":""}])"));
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(gate->waitEntered(10s)) << "the worker is printing";
    const std::string unconfirmed = R"(01{"GroupID":"G7","PFS_ID":"PFS001","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""}2)";
    ASSERT_TRUE(worker->pushLine(unconfirmed));

    auto stopped = std::async(std::launch::async, [&] { return workers->stopPrintThreads(); });
    const auto file = folder / getNoConfirmFileName("0", "");
    const std::string expected = toAnsi("2024-05-01\r\n" + unconfirmed + "\r\n");
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(file) && readFile(file) == expected; }, 5s))
        << "saved while the worker still prints";
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the worker is still being waited for";

    gate->release();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(worker->queue().Lines(), std::vector<std::string>{unconfirmed}) << "a stopping worker takes no job";
    EXPECT_EQ(readFile(file), expected) << "still there once every worker ended";
}

// A stop does not sit out the cloud: the confirmation in flight is aborted,
// and the job, printed but not confirmed, is saved as such.
TEST_F(PrintWorkersLifecycleTest, StopAbortsTheCloudCallInFlight)
{
    PrinterSimProcess sim{kPrinterAddress};
    ASSERT_TRUE(sim.start()) << sim.lastError();
    writeLoginSettings(0);
    Json slow = Json::array();
    for (int i = 0; i < 3; ++i)
        slow.push_back({{"kind", "pass"}, {"delayMs", 8000}});
    ASSERT_EQ(text(cloud.admin("/script", {{"path", "/print/confirm"}, {"replies", slow}}).json, "err"), "0");
    workers = std::make_unique<PrintWorkers>(context(sim.port()));
    (void)workers->initPrintThreads();
    const auto worker = workers->at(workers->findPrintThread("PFS002"));
    ASSERT_NE(worker, nullptr);
    workers->startWorkers();

    const Json cloudId = kitchenOrder("B01");
    const auto jobId = normalizePrintId("01", cloudId.dump());
    ASSERT_TRUE(jobId);
    ASSERT_TRUE(worker->inPrint("01", cloudId.dump()));
    ASSERT_TRUE(sim.waitJob());
    ASSERT_TRUE(waitUntil([&] { return !received("confirm").empty(); })) << "the confirmation is on its way";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(workers->stopPrintThreads());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the cloud holds its answer for 8 s";
    EXPECT_EQ(readFile(folder / getNoConfirmFileName("1", kPrinterAddress)),
              toAnsi("2024-05-01\r\n01" + *jobId + "2\r\n"));
}

// The driver workers share one file: the first driver worker of the set-up
// takes its lines, the file stays on disk until the next save, and that
// save writes every driver worker's lines in one go.
TEST_F(PrintWorkersLifecycleTest, TheSharedDriverFileGoesToTheFirstDriverWorker)
{
    const auto file = folder / getNoConfirmFileName("0", "");
    const std::string bytes = "2024-05-01\r\n01{A}2\r\n18{C}2\r\n";
    writeFile(file, bytes);

    writeLoginSettings(0);
    sysset.Print = {{"ID", "PFS001"}, {"Mode", "0"}, {"IP", ""}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({printSetEntry(
        "PFS001", "0", "", {{"CunJiuFlag", "1"}, {"CunJiuPrinter", "酒水打印机"}})});
    workers = std::make_unique<PrintWorkers>(context(0));
    (void)workers->initPrintThreads();
    ASSERT_EQ(workers->size(), 2u) << "the bound driver worker and the liquor-deposit one";
    EXPECT_EQ(workers->at(0)->queue().Lines(), (std::vector<std::string>{"01{A}2", "18{C}2"}));
    EXPECT_EQ(workers->at(1)->queue().Count(), 0u);
    EXPECT_EQ(readFile(file), bytes) << "kept until the jobs are saved again";

    // The liquor worker got a job meanwhile; the next save has both.
    ASSERT_TRUE(workers->at(1)->pushLine("18{D}2"));
    ASSERT_TRUE(workers->stopPrintThreads());
    EXPECT_EQ(readFile(file), "2024-05-01\r\n01{A}2\r\n18{C}2\r\n18{D}2\r\n");

    // The next login's set-up gives them to its first driver worker again.
    (void)workers->initPrintThreads();
    EXPECT_EQ(workers->at(0)->queue().Count(), 3u);
}

} // namespace
