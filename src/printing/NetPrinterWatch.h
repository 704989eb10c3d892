#pragma once
// NetPrinterWatch: one network printer's jobs as its print worker runs
// them, with what the printer says about itself. Before each job the
// printer's real-time status is read on the job's connection; a printer out
// of paper, with its cover open, offline or in error is not sent the job
// (it would take the bytes and print nothing). Where the printer answers
// process-id requests, a job counts as printed only once the printer says
// it processed it; elsewhere the connection's close handshake decides, as
// it always did.
//
// Every change of the printer's condition is reported once (an episode's
// start, then its end back to Well) to the PrinterHealthReport, which may be
// null. A printer that cannot tell stays Well.
//
// Owned by one print worker and called on its thread; blocks for the
// connection, the status answer and the process-id answer (each bounded by
// NetPrinterOptions). Nothing throws.

#include "printing/NetPrinter.h"
#include "printing/PrinterHealth.h"

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ktv {

class NetPrinterWatch {
public:
    // `printerName` names the printer for the staff (its logical printer's
    // name, else its address). `stopping` says that the worker is asked to
    // stop (a held job is then no longer waited for); `troublePoll` is how
    // often a printer holding a job is asked for its status. The printer
    // must outlive the watch.
    NetPrinterWatch(NetPrinter &printer, PrinterHealthReport *report, std::string printerName,
                    std::function<bool()> stopping = {},
                    std::chrono::milliseconds troublePoll = std::chrono::milliseconds(2000));

    // One job: connect, status, send, proof of printing; the connection is
    // closed at the end whatever happened. Fails without sending when the
    // printer reports trouble. A printer that stops mid-job (the paper ran
    // out) and answers process ids keeps the job in its buffer and prints
    // it when it is well: the job is waited for on its connection, its
    // status read every troublePoll, up to heldJobLimit; it fails only when
    // the printer is well again and still does not answer (it dropped the
    // job), when the connection goes, or the worker stops.
    [[nodiscard]] tl::expected<void, std::string> printJob(std::string_view bytes);
    // Read the status on a connection of its own (the worker's poll while
    // the printer is in trouble). A printer that cannot be reached keeps
    // its last condition.
    void poll();
    // The printer last said it cannot print.
    bool inTrouble() const { return !printsIn(m_health.condition); }
    PrinterCondition condition() const { return m_health.condition; }

private:
    // The status on the open connection; fails when the printer cannot
    // print. The condition is recorded either way.
    [[nodiscard]] tl::expected<void, std::string> checkStatus();
    void observe(const PrinterReading &reading);
    // The job sent, its answer late and the printer in trouble.
    [[nodiscard]] tl::expected<void, std::string> waitForHeldJob();

    NetPrinter &m_printer;
    PrinterHealthReport *m_report;
    std::function<bool()> m_stopping;
    std::chrono::milliseconds m_troublePoll;
    PrinterHealth m_health;
};

} // namespace ktv
