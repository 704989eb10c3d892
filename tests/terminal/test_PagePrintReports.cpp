// A network printer's changes of condition as the staff and the page get
// them: each reaches the page on the main thread, each trouble is said once
// (unless the venue turned the voice off), the return to well is not said.

#include "shell/window/PageMessenger.h"
#include "terminal/PagePrintReports.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;

namespace {

// Page target that records each printer-health report it receives, with the condition and printer
// name in arrival order; every other page callback is left empty.
class HealthTarget final : public PageMessageTarget {
public:
    void onPrinterState(int) override {}
    void addWaitPrint(const std::string &) override {}
    void MonitorLine(const QString &) override {}
    void callPhone(const std::string &) override {}
    void callEnd(const std::string &) override {}
    void scanCard(const std::string &) override {}
    void onQueryRoomCodeResult(const std::string &) override {}
    void onOrderVerifyResult(const std::string &) override {}
    void onPrinterHealth(const PrinterHealth &health) override
    {
        // Latches to false for good once any report arrives off the application's main thread, so
        // a single stray delivery fails the check below.
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        conditions.push_back(health.condition);
        printers.push_back(health.printer);
    }

    std::vector<PrinterCondition> conditions;
    std::vector<std::string> printers;
    bool onMainThread = true;
};

// Speaker that records spoken texts in order; the mutex lets speak and spoken run on different
// threads.
class RecordingSpeaker final : public Speaker {
public:
    void speak(const std::string &text) override
    {
        std::lock_guard lock(m_lock);
        m_spoken.push_back(text);
    }
    // Returns a copy taken under the lock, so the test can compare it after the lock is released.
    std::vector<std::string> spoken() const
    {
        std::lock_guard lock(m_lock);
        return m_spoken;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_spoken;
};

TEST(PagePrintReportsTest, EveryChangeReachesThePageAndEachTroubleIsSaidOnce)
{
    using C = PrinterCondition;
    // Two troubles, a return to well, a third trouble, then well again: with voice on, three lines
    // are expected, one per trouble and none for either Well.
    const std::vector<C> changes = {C::PaperNearEnd, C::PaperOut, C::Well, C::CoverOpen, C::Well};
    struct Case {
        const char *name;
        bool speak;
        std::vector<std::string> spoken;
    };
    const std::vector<Case> cases = {
        {"voice on", true, {"厨房打印机纸将用尽", "厨房打印机缺纸", "厨房打印机盖未关"}},
        {"voice off", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HealthTarget target;
        PageMessenger messenger(target);
        RecordingSpeaker speaker;
        // The third argument is the voice switch; with false, the speaker must receive nothing
        // while the page still gets all five changes.
        PagePrintReports reports(messenger, &speaker, c.speak);
        // As a print worker reports: on its own thread, one change at a time.
        auto worker = std::async(std::launch::async, [&] {
            for (C condition : changes)
                reports.reportPrinterHealth(PrinterHealth{"厨房", "127.0.0.3", condition, "sensor"});
        });
        // Waits up to ten seconds for the worker to finish; the checks after it expect all five
        // reports to have reached the target by then.
        ASSERT_TRUE(waitUntil([&] { return worker.wait_for(0s) == std::future_status::ready; }, 10s));
        EXPECT_EQ(target.conditions, changes);
        // Every report names the same printer, so five copies of "厨房" are expected.
        EXPECT_EQ(target.printers, std::vector<std::string>(changes.size(), "厨房"));
        EXPECT_TRUE(target.onMainThread);
        EXPECT_EQ(speaker.spoken(), c.spoken);
    }
}

} // namespace
