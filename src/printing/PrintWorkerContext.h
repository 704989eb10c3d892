#pragma once
// What every print worker is given by the shell: the settings module, the
// cloud client, where its records, state reports and notices go, and the
// seams tests replace (clock, printer port, driver canvas, pauses). A plain
// record; the referenced objects must outlive the workers.

#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/CupsJobWatch.h"
#include "printing/DriverCanvas.h"
#include "printing/NetPrinter.h"
#include "printing/PrinterHealth.h"
#include "printing/PrinterStateReport.h"
#include "printing/ShuaKaNotice.h"
#include "foundation/Speaker.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ktv {

struct PrintWorkerTimings {
    // Longest wait for work; a queued job wakes the worker at once.
    std::chrono::milliseconds idleWait{1000};
    // Before the second attempt on a network printer.
    std::chrono::milliseconds networkRetryPause{1000};
    // Before a bill that could not be printed goes back to the tail.
    std::chrono::milliseconds failedPrintPause{3000};
    // After a confirmation retry found the cloud unreachable.
    std::chrono::milliseconds unreachablePause{1000};
    // While a network printer says it cannot print (paper out, cover open,
    // offline, error), how often its status is read again; its jobs wait.
    std::chrono::milliseconds troublePoll{2000};
};

struct PrintWorkerContext {
    TSysset &sysset;
    HttpApi &api;
    // Exception records ("2"); may be null.
    DebugSink *debug = nullptr;
    // The printer state after each bill; may be null.
    PrinterStateReport *stateReport = nullptr;
    // A printer's paper, cover and faults, on each change; may be null.
    PrinterHealthReport *healthReport = nullptr;
    // Production tickets waiting for a card swipe; may be null.
    ShuaKaNotice *shuaKaNotice = nullptr;
    // The production reminder's voice; may be null.
    Speaker *speaker = nullptr;
    const Clock &clock = SystemClock::instance();
    // Folder of the unconfirmed-jobs files; empty: the working directory.
    std::filesystem::path noConfirmFolder;
    // Network printers: port, connect and send bounds.
    NetPrinterOptions network;
    // The canvas of a driver printer worker; empty: a QtPrinterCanvas on the
    // system's printers.
    std::function<std::unique_ptr<DriverCanvas>()> makeDriverCanvas;
    // The system's default printer name; empty: getSystemDefaultPrinter.
    std::function<std::string()> defaultPrinterName;
    // Driver printers on a print-system queue: how long a bill's jobs are
    // followed before it counts as printed (timeout 0: not followed).
    CupsJobWatchOptions driverJobs;
    PrintWorkerTimings timings;
};

} // namespace ktv
