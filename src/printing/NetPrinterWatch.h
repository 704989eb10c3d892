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

#include <string>
#include <string_view>

namespace ktv {

class NetPrinterWatch {
public:
    // `printer` names the printer for the staff (its logical printer's
    // name, else its address). The printer must outlive the watch.
    NetPrinterWatch(NetPrinter &printer, PrinterHealthReport *report, std::string printerName);

    // One job: connect, status, send, proof of printing; the connection is
    // closed at the end whatever happened. Fails without sending when the
    // printer reports trouble.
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

    NetPrinter &m_printer;
    PrinterHealthReport *m_report;
    PrinterHealth m_health;
};

} // namespace ktv
