#pragma once
// What a print worker knows of its printer's health beyond "the bill went
// out": paper, cover and faults, read from a network printer's real-time
// status or from the print system's queue of a driver printer. Reported
// once per change, so the staff hear of an episode once and see it end.
//
// A printer that cannot tell (no status answers, no queue to follow) never
// leaves Well; the terminal then behaves exactly as it always did.

#include <string>

namespace ktv {

enum class PrinterCondition {
    Well = 0,
    PaperNearEnd = 1, // prints, but the staff should change the roll soon
    PaperOut = 2,
    CoverOpen = 3,
    Offline = 4,      // the printer says it is offline (or the queue does)
    Fault = 5,        // cutter jam, unrecoverable or auto-recoverable error, media jam
};

struct PrinterHealth {
    // The worker's printer as the staff know it: its logical printer's
    // name ("厨房"), else its address or queue name.
    std::string printer;
    // Address ("192.168.1.50") or driver queue name, for logs.
    std::string device;
    PrinterCondition condition = PrinterCondition::Well;
    // Machine detail for logs and the page ("paper roll end sensor",
    // "media-empty"); may be empty.
    std::string cause;
};

// Where print workers report a printer's condition when it changes. Called on
// the worker's thread; implementations must not wait for the print worker.
class PrinterHealthReport {
public:
    virtual ~PrinterHealthReport() = default;
    virtual void reportPrinterHealth(const PrinterHealth &health) = 0;
};

} // namespace ktv
