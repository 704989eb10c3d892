#pragma once
// Where a print worker reports its printer's state after each bill. The
// shell implements it by handing the state to the main thread (blocking
// until the page callback "printer" was made with {"state": "<n>"}), so it
// must not be implemented by code that waits for the print worker.
//
// Called on the worker's thread; may block.

namespace ktv {

enum class PrinterState {
    DriverFailed = 0,   // a driver printer could not print the bill
    DriverPrinted = 1,  // a driver printer printed it
    NetworkFailed = 2,  // a network printer could not be reached or fed
    NetworkPrinted = 3, // a network printer took the bill
};

class PrinterStateReport {
public:
    virtual ~PrinterStateReport() = default;
    virtual void reportPrinterState(PrinterState state) = 0;
};

} // namespace ktv
