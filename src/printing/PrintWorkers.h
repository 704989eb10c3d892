#pragma once
// PrintWorkers: the terminal's print workers (FAryPrintThread), one per
// physical printer, built after each login from the printer settings in
// TSysset, and the finders producers use to choose the worker of a job.
//
// The shell owns one. Set-up, finders, starting and stopping run on the main
// thread; the workers themselves run on their own threads, and producers may
// queue into a worker (at()) from any thread while the set stays as it is.
// A new set-up first stops and frees the previous workers, so nothing may
// hold a worker across a login.

#include "printing/PrintWorkerContext.h"
#include "printing/TPrintThread.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// What the printer set-up asks of the shell besides the workers.
struct PrintSetupResult {
    // Scripts to run in the page, in order ("window.android.setBillSize(...)",
    // "window.android.setShuaKaPrint('1')").
    std::vector<std::string> pageScripts;
};

class PrintWorkers {
public:
    explicit PrintWorkers(PrintWorkerContext context);
    // Stops and frees every worker (queued jobs are dropped).
    ~PrintWorkers();
    PrintWorkers(const PrintWorkers &) = delete;
    PrintWorkers &operator=(const PrintWorkers &) = delete;

    // The printer set-up of a login (initPrintThreads): stop and free the
    // previous workers without saving their queues, then create, stopped:
    // the bound printer's worker (Print; stores PrintID and PrintBillSize in
    // the settings), the workers of the logical printers (PrintSet; those of
    // one mode and address share a worker), the liquor-deposit driver worker,
    // and the dedicated network printers of the master and cashier
    // terminals. The workers are started by the first unprinted-list poll.
    PrintSetupResult initPrintThreads();

    // Position of the first worker that matches the first argument given:
    // printerId among its PrintIDs; mode and address; a network printer at
    // ip; nothing given: the bound worker. -1 when none.
    int findPrintThread(std::string_view printerId = {}, std::string_view mode = {},
                        std::string_view ip = {}) const;
    // The worker of a liquor bill: flag other than "0": the bound worker;
    // "0" with a printer id: the worker holding it among CunJiuPrintIDs, else
    // among PrintIDs; "0" without one: the liquor-deposit worker. The bound
    // worker when nothing matched (-1 without one).
    int findCunJiuPrintThread(std::string_view flag, std::string_view printerId = {}) const;
    // The worker of a fixed production printer: "printFlag_fixedChuPinID" of
    // the content array's first record, as a printer id. -1 when the array
    // is empty or not JSON.
    int findFixedChuPinPrintThread(std::string_view content) const;

    // The worker at a finder's position; null for -1 or out of range.
    TPrintThread *at(int index) const;
    std::size_t size() const { return FAryPrintThread.size(); }
    bool empty() const { return FAryPrintThread.empty(); }

    // Start one worker (does nothing when started).
    void initPrinterAndResumeThread(int index);
    // The bound worker of a production terminal whose logical printers wait
    // for card swipes: started by the page's first "getNoPrintList" instead
    // of the first poll, so no ticket prints before the page can take the
    // swipe notices.
    bool heldBackForShuaKa(int index) const;
    // The first poll: every worker except the held-back ones.
    void startWorkers();
    // The page's first "getNoPrintList": the held-back workers.
    void startShuaKaWorkers();

    // Program exit: ask every worker to stop, wait for them, then write all
    // unconfirmed jobs to their files at once (drivers share one file).
    [[nodiscard]] tl::expected<void, std::string> stopAndSavePrintNoConfirmList();
    // Stop and free every worker; queued jobs are dropped.
    void clear();

private:
    TPrintThread &createWorker(const std::string &mode, const std::string &ip);
    int boundWorker() const;

    PrintWorkerContext FContext;
    std::vector<std::unique_ptr<TPrintThread>> FAryPrintThread;
};

} // namespace ktv
