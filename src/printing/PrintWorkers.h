#pragma once
// PrintWorkers: the terminal's print workers (FAryPrintThread), one per
// physical printer, built after each login from the printer settings in
// TSysset, and the finders producers use to choose the worker of a job.
//
// Threads. The shell owns one. Set-up (initPrintThreads), stopping
// (stopPrintThreads) and starting run on the main thread, one at a time.
// The finders and at() may be called from any thread (the LAN print
// service, the page's callbacks) at any time: the list is locked, and at()
// hands out shared ownership, so a worker a producer holds stays alive
// after a new set-up dropped it (a job queued into such a worker is not
// printed; the cloud keeps the bill on its unprinted list for the next
// poll). A position from a finder is only good until the next set-up.
//
// A login, in this order (the workers read the settings without a lock, so
// none may run while the login writes them):
//   1. stopPrintThreads(): every worker stopped and joined, its unconfirmed
//      jobs saved, the list emptied. From here no worker reads TSysset.
//   2. write the login's settings (URL, billFormat, Print, PrintSet, the
//      system parameters, sSysDate ...).
//   3. initPrintThreads(): the new workers, which reload the saved jobs.
// The workers are started later by the first unprinted-list poll.

#include "printing/PrintWorkerContext.h"
#include "printing/TPrintThread.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ktv {

// What the printer set-up asks of the shell besides the workers.
struct PrintSetupResult {
    // Values for the page's window.android fields, in order, as (setter,
    // value): ("setBillSize", the bound printer's bill size) and
    // ("setShuaKaPrint", "1") on a production terminal whose own printer
    // waits for card swipes.
    std::vector<std::pair<std::string, std::string>> pageValues;
};

class PrintWorkers {
public:
    explicit PrintWorkers(PrintWorkerContext context);
    // Stops and frees every worker, saving their unconfirmed jobs.
    ~PrintWorkers();
    PrintWorkers(const PrintWorkers &) = delete;
    PrintWorkers &operator=(const PrintWorkers &) = delete;

    // The printer set-up of a login (initPrintThreads). Workers still in
    // the list are stopped first as by stopPrintThreads (the login should
    // have done so before writing the settings). Then creates, stopped: the
    // bound printer's worker (Print; stores PrintID and PrintBillSize in the
    // settings), the workers of the logical printers (PrintSet; those of one
    // mode and address share a worker), the liquor-deposit driver worker,
    // and the dedicated network printers of the master and cashier
    // terminals. Each unconfirmed-jobs file is reloaded by the first worker
    // created that uses it. The new list is published whole, so a finder
    // sees the old list, an empty one or the new one, never half of one.
    // Main thread.
    PrintSetupResult initPrintThreads();

    // Stop every worker and free the list; the unconfirmed jobs of all
    // workers are written in one savePrintNoConfirmList call (the driver
    // workers share one file), durably. Used by a login before it writes
    // the settings, and at program exit.
    //
    // Each worker is asked to stop at once: its queue is closed and its
    // cloud calls in flight are aborted. The jobs known unconfirmed then are
    // saved before waiting for the workers, so a process ended while they
    // finish keeps them; once every worker has ended, the file is written
    // again if a job changed meanwhile. Blocks while the workers finish
    // their current step (the cloud calls abort at once; a printer being
    // written to takes up to its send time-out). On return no worker of
    // this list runs. Main thread. Returns the first save failure (the
    // workers are stopped and freed even then).
    [[nodiscard]] tl::expected<void, std::string> stopPrintThreads();

    // Position of the first worker that matches the first argument given:
    // printerId among its PrintIDs; mode and address; a network printer at
    // ip; nothing given: the bound worker. -1 when none. Any thread.
    int findPrintThread(std::string_view printerId = {}, std::string_view mode = {},
                        std::string_view ip = {}) const;
    // The worker of a liquor bill: flag other than "0": the bound worker;
    // "0" with a printer id: the worker holding it among CunJiuPrintIDs, else
    // among PrintIDs; "0" without one: the liquor-deposit worker. The bound
    // worker when nothing matched (-1 without one). Any thread.
    int findCunJiuPrintThread(std::string_view flag, std::string_view printerId = {}) const;
    // The worker of a fixed production printer: "printFlag_fixedChuPinID" of
    // the content array's first record, as a printer id. -1 when the array
    // is empty or not JSON. Any thread.
    int findFixedChuPinPrintThread(std::string_view content) const;

    // The worker at a finder's position, shared with the list; null for -1
    // or out of range. Any thread.
    std::shared_ptr<TPrintThread> at(int index) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Start one worker (does nothing when started or stopped).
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

private:
    using WorkerList = std::vector<std::shared_ptr<TPrintThread>>;

    WorkerList snapshot() const;
    std::filesystem::path noConfirmFolder() const;
    bool heldBackForShuaKa(const TPrintThread &worker) const;

    PrintWorkerContext FContext;
    // Guards the list itself, not the workers (they lock their own state).
    mutable std::mutex FLock;
    WorkerList FAryPrintThread;
};

} // namespace ktv
