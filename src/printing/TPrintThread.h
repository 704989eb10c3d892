#pragma once
// TPrintThread: the print worker of one physical printer, a driver printer
// (mode "0") or a network receipt printer on TCP 9100 (mode "1"). It owns
// its thread, its job queue FQueue and its printer connection. Producers
// queue jobs with inPrint and friends from any thread; the worker takes them
// one at a time: fetch the bill from the cloud, build it, print it, report
// the printer state, confirm it.
//
// Every step of a job is guarded: a failure is recorded ("2" record through
// uploadException) and the job removed (the cloud still lists it as
// unprinted, so the next poll brings it back); the worker goes on with the
// next job. It waits for work on its queue, woken at once by a new job, at
// most timings.idleWait at a time.
//
// Life: created stopped by the printer set-up (which reloads its
// unconfirmed jobs), started by initPrinterAndResumeThread, stopped by
// stop() or the destructor (the queue is closed, the cloud call in flight
// aborted, the current step finished, the thread joined). A stopped worker
// is not started again. The set-up fields are written on the main thread
// before the worker is published to producers and only read afterwards.

#include "printing/CupsJobWatch.h"
#include "printing/DriverChannel.h"
#include "printing/LayoutPrinter.h"
#include "printing/NetPrinter.h"
#include "printing/NetPrinterWatch.h"
#include "printing/NoConfirmFile.h"
#include "printing/PrintJob.h"
#include "printing/PrintJobFinisher.h"
#include "printing/PrintWorkerContext.h"
#include "printing/TPrintSet.h"
#include "printing/TSafeList.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ktv {

class TPrintThread {
public:
    // Mode "0" is a driver printer (IP ignored), any other a network printer
    // at IP. Main thread; reads the worker's unconfirmed-jobs file.
    TPrintThread(const PrintWorkerContext &context, std::string Mode, std::string IP);
    ~TPrintThread();
    TPrintThread(const TPrintThread &) = delete;
    TPrintThread &operator=(const TPrintThread &) = delete;

    // Set-up fields (see the printer set-up in PrintWorkers).
    std::string PrinterMode;           // "0" driver printer, "1" network printer
    std::string PrinterIP;             // network printer address; empty for driver printers
    bool PrinterBindDevice = false;    // this terminal's own printer
    bool PrinterCunJiuDevice = false;  // the separate liquor-deposit printer
    std::string PrinterBillSize;       // "1": the large bill (bound printer)
    std::string PrinterZhiZhangKuanDu; // "1": the narrow paper
    std::string PrinterCunJiuFlag;     // "1": liquor bills print on their own driver printer
    std::string CunJiuPrinter;         // that printer's name
    std::string CunJiuDanZhiZhang;     // paper setting of liquor bills
    std::string CunJiuFontSize;        // font size setting of liquor bills
    std::string PrinterDriverName;     // driver printer selected before each document; empty: current
    std::string PrintIDs;              // ids of the attached logical printers, joined with "|"
    std::string CunJiuPrintIDs;        // liquor worker: the bound worker's PrintIDs
    std::vector<TPrintSet> FPrintSets; // attached logical printers, in set-up order
    std::string PrinterSplitLine;      // dashed separator for the layouts
    std::string PrinterSolidLine;      // solid separator for the layouts
    int UsbPageWidth = 550;            // driver printers: printable width in printer pixels

    // The bill size of the bound printer; "1" widens the separator lines.
    void setBillSize(const std::string &billSize);
    // Whether printerId is one of PrintIDs (whole ids, not a part of one).
    bool hasPrintID(std::string_view printerId) const;
    bool hasCunJiuPrintID(std::string_view printerId) const;
    // Some attached logical printer holds production tickets for a swipe.
    bool needsShuaKa() const;
    bool isNetworkPrinter() const { return PrinterMode != "0"; }

    // Queue a job from a producer: the id is normalised for its bill type;
    // false (nothing queued) when it is not JSON, lacks its key, or is
    // queued already. Any thread.
    bool inPrint(std::string_view billType, std::string_view id, std::string_view state = "0");
    // As inPrint, for a production ticket whose card swipe was done.
    bool inShuaKaPrint(std::string_view billType, std::string_view id, std::string_view state = "0");
    bool pushLine(std::string_view s);
    void deletePrint(std::string_view billType, std::string_view id);
    void changePrintState(std::string_view billType, std::string_view id, std::string_view state);
    void deleteAndPushPrint(std::string_view billType, std::string_view id, std::string_view state);
    // The unconfirmed jobs and the file they belong in; the shell saves all
    // workers' snapshots together at exit (savePrintNoConfirmList).
    NoConfirmSnapshot noConfirmSnapshot() const;
    // The journal of this printer's printed jobs (shared by the workers of
    // one file). Set-up, before the worker starts; main thread.
    void setPrintedJournal(std::shared_ptr<PrintedJournal> journal) { FFinisher.setJournal(std::move(journal)); }
    TSafeList &queue() { return FQueue; }
    const TSafeList &queue() const { return FQueue; }

    // Prepare the channel (driver: page width and canvas; network: the
    // client socket) and start the thread. Does nothing when started
    // already. Main thread.
    void initPrinterAndResumeThread();
    bool started() const;
    // Ask the worker to stop: the queue is closed, waits end at once, a
    // cloud call in flight is aborted; the current step is finished first
    // (the job is finished as its step ended). Any thread; does not block.
    void requestStop();
    // requestStop, then wait for the thread. Any thread but the worker's.
    void stop();

    // The worker's steps; called on its thread (public for the benchmark
    // and for a worker driven without its thread).
    // Record "2" {"ThreadId","Time","Exception"} in the debug store.
    void uploadException(const std::string &msg);
    [[nodiscard]] tl::expected<void, std::string> connectPrinter();
    [[nodiscard]] tl::expected<void, std::string> sendBytes(std::string_view bytes);
    [[nodiscard]] tl::expected<void, std::string> sendText(std::string_view text);
    // Render one content array on the worker's channel (network: one
    // connection, closed at the end whatever happened). The array is the
    // value a layout built, or the content of a "00" job as parsed when it
    // was taken; it is never turned back into text on the way.
    [[nodiscard]] tl::expected<void, std::string> printContent(const nlohmann::ordered_json &content);
    // The print step of a job: the attempts (network two, 1 s apart;
    // driver one), then the job finished as printed or failed, the record
    // of a failure and the printer state report. An empty array prints
    // nothing and finishes the job as printed.
    void printDanJu(std::string_view billType, const PrintJobId &id, const nlohmann::ordered_json &content);
    // One job line as the loop takes it (state "1", "2", or a "00" line);
    // its id is read from the line.
    void handleLine(const std::string &line);

private:
    void Execute();
    void runStep();
    // A taken job with the id that entered the queue with it.
    void handleJob(const TakenJob &taken);
    void fetchAndPrint(const std::string &billType, const PrintJobId &id);
    void retryConfirmation(const std::string &billType, const PrintJobId &id);
    // A driver bill: drawn, handed to the print system and, on a queue that
    // can be followed, printed only once its jobs completed there.
    tl::expected<void, std::string> printOnDriver(const PrintContent &lines);
    void reportState(PrinterState state);
    void recordPrintFailure(const PrintJobId &id, const std::string &error);
    // The daily-log line of a bill this worker finished: bill type, printer,
    // outcome and job id, so the PC alone tells what came out when.
    void logTicket(std::string_view billType, const PrintJobId &id, std::string_view outcome);
    std::string printerText() const;
    // Daily-log line and "2" record; with a job id, the job goes along as
    // "handlePrintParams".
    void pushExceptionRecord(const std::string &what, const PrintJobId *jobId);
    std::string nowText() const;

    PrintWorkerContext FContext;
    TSafeList FQueue;
    PrintJobFinisher FFinisher;
    LayoutPrinter FLayout;
    std::unique_ptr<NetPrinter> csClient;
    // csClient's jobs with the printer's own word on paper and faults.
    std::unique_ptr<NetPrinterWatch> FNetWatch;
    std::unique_ptr<DriverCanvas> FCanvas;
    std::unique_ptr<DriverChannel> FDriver;
    // Follows driver bills in the print system; null when not followed.
    std::unique_ptr<CupsJobWatch> FJobWatch;
    // Set once by requestStop; also the abort flag of the worker's cloud
    // calls.
    std::atomic<bool> FTerminated{false};
    // Orders starting and joining the thread when they come from two threads.
    mutable std::mutex FLifeLock;
    std::atomic<long> FThreadId{0};
    std::thread FThread;
};

} // namespace ktv
