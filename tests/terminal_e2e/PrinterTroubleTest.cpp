// The kitchen printer runs out of paper in the middle of a rush: the real
// `cash` of the production terminal sends it nothing while it says so,
// confirms no ticket that did not print, tells the staff once (the notice
// on its window, the voice), and prints every ticket exactly once as soon
// as the paper is back.

#include "TerminalWorld.h"

#include "support/PictureText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace ktv::test;
using Clock = std::chrono::steady_clock;

// Every job a printer simulator prints, with the time it came, gathered on
// a thread of its own (the simulator's process is used from that thread
// only).
class TicketCollector {
public:
    explicit TicketCollector(PrinterSimProcess &printer)
        : m_thread([this, &printer] {
              while (!m_stop) {
                  auto job = printer.waitJob(200ms);
                  if (!job)
                      continue;
                  std::lock_guard lock(m_lock);
                  m_tickets.push_back({Clock::now(), job->transcript()});
              }
          })
    {
    }
    ~TicketCollector()
    {
        m_stop = true;
        m_thread.join();
    }
    struct Ticket {
        Clock::time_point at;
        std::string transcript;
    };
    std::vector<Ticket> tickets() const
    {
        std::lock_guard lock(m_lock);
        return m_tickets;
    }
    // How many tickets carry `marker`.
    std::size_t count(const std::string &marker) const
    {
        std::size_t n = 0;
        for (const auto &t : tickets())
            n += t.transcript.find(marker) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Ticket> m_tickets;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string roomOf(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "E2E-R%02d", i);
    return name;
}

std::size_t countLines(const std::string &lines, const std::string &line)
{
    std::size_t n = 0;
    for (auto at = lines.find(line + "\n"); at != std::string::npos; at = lines.find(line + "\n", at + 1))
        n += at == 0 || lines[at - 1] == '\n';
    return n;
}

TEST(PrinterTroubleTest, PaperOutDuringARushHoldsTicketsTellsTheStaffAndPrintsEachOnce)
{
    constexpr int kOrders = 50;
    constexpr int kPaperOutAfter = 12;
    const std::string notice = "厨房打印机缺纸";

    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    CashProcess::Options o = world.terminal(kKitchenMac);
    const auto picture =
        std::filesystem::temp_directory_path() / ("cash-e2e-paper-" + std::to_string(::getpid()) + ".png");
    o.deployment["pageScreenshotFile"] = picture.string();
    CashProcess cash(o);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kKitchenMac);
    ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();

    TicketCollector collector(*kitchen);
    std::map<std::string, std::string> groupOf; // room -> GroupID
    for (int i = 0; i < kOrders; ++i) {
        if (i == kPaperOutAfter)
            ASSERT_TRUE(kitchen->setState("paper=out"));
        const auto placed = world.cloud->admin(
            "/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", roomOf(i)}}}});
        ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;
        groupOf[roomOf(i)] = placed.json["data"]["jobId"].value("GroupID", "");
    }

    // The staff see it on the window: the notice line, then its picture.
    ASSERT_TRUE(cash.process().waitForLine("staff notice: " + notice, 60s))
        << "no notice; stdout so far:\n" << cash.process().linesRead();
    const auto shot = cash.process().waitForLine("screenshot ", 30s);
    ASSERT_TRUE(shot);
    const auto noticePicture = std::filesystem::path(picture.string() + ".notice.png");
    std::filesystem::copy_file(picture, noticePicture, std::filesystem::copy_options::overwrite_existing);
    const std::string seen = readPictureText(noticePicture);
    EXPECT_NE(seen.find(notice), std::string::npos) << "the window shows: " << seen;

    // A while without paper: nothing confirmed that did not print.
    std::this_thread::sleep_for(8s);
    auto confirmedRooms = [&] {
        std::set<std::string> rooms;
        const auto jobs = world.cloud->adminGet("/jobs");
        for (const auto &[room, group] : groupOf)
            for (const auto &j : jobs.json["data"])
                if (j["jobId"].value("GroupID", "") == group && j.value("confirmed", false))
                    rooms.insert(room);
        return rooms;
    };
    const auto confirmedWhileOut = confirmedRooms();
    for (const auto &room : confirmedWhileOut)
        EXPECT_EQ(collector.count(room), 1u) << room << " was confirmed but not printed";
    std::size_t printedBefore = 0;
    for (int i = 0; i < kOrders; ++i)
        printedBefore += collector.count(roomOf(i)) > 0;
    const std::size_t held = std::size_t(kOrders) - printedBefore;
    EXPECT_GT(held, 0u) << "the paper went out after the rush had printed";

    // The paper is back.
    const auto paperBack = Clock::now();
    ASSERT_TRUE(kitchen->setState("paper=present"));
    const auto deadline = paperBack + 120s;
    auto allPrinted = [&] {
        for (int i = 0; i < kOrders; ++i)
            if (collector.count(roomOf(i)) == 0)
                return false;
        return true;
    };
    while (!allPrinted() && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(allPrinted()) << "not every ticket printed after the paper came back";
    Clock::time_point last = paperBack;
    for (const auto &t : collector.tickets())
        last = std::max(last, t.at);
    while (confirmedRooms().size() < std::size_t(kOrders) && Clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(confirmedRooms().size(), std::size_t(kOrders)) << "every printed ticket is confirmed";
    // Late duplicates would come within a few seconds.
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < kOrders; ++i)
        EXPECT_EQ(collector.count(roomOf(i)), 1u) << roomOf(i) << " printed other than once";

    // The notice goes away, and the voice spoke once.
    bool cleared = countLines(cash.process().linesRead(), "staff notice: ") > 0;
    for (const auto until = Clock::now() + 30s; !cleared && Clock::now() < until;)
        cleared = cash.process().readLine(1s) == std::optional<std::string>("staff notice: ");
    EXPECT_TRUE(cleared) << "the notice stayed: " << cash.process().linesRead();
    const std::string out = cash.process().linesRead();
    EXPECT_EQ(countLines(out, "staff notice: " + notice), 1u) << out;
    EXPECT_EQ(countLines(out, "speech: " + notice), 1u) << out;
    const std::string log = cash.dailyLog();
    EXPECT_NE(log.find("打印机状态:" + notice), std::string::npos) << log;
    EXPECT_NE(log.find("打印机状态:厨房打印机恢复正常"), std::string::npos) << log;

    const double seconds = std::chrono::duration<double>(last - paperBack).count();
    std::cout << "paper out during a rush of " << kOrders << " orders: " << held
              << " tickets held, " << confirmedWhileOut.size() << " confirmed before it ran out; "
              << seconds << " s from paper back to the last ticket\n";
    if (!::testing::Test::HasFailure())
        std::filesystem::remove(noticePicture);
    else
        std::cout << "window picture kept: " << noticePicture << "\n";
    cash.stop();
}

} // namespace
