#pragma once
// What the print workers report to the page (the printer state after each
// bill and the production tickets waiting for a card swipe), carried by the
// page messenger: a worker's report waits until the page has it, and is
// dropped once the messenger is closed. Any thread; `messenger` must
// outlive this object.

#include "printing/PrinterStateReport.h"
#include "printing/ShuaKaNotice.h"
#include "shell/window/PageMessenger.h"

namespace ktv {

class PagePrintReports final : public PrinterStateReport, public ShuaKaNotice {
public:
    explicit PagePrintReports(PageMessenger &messenger) : m_messenger(messenger) {}
    void reportPrinterState(PrinterState state) override { (void)m_messenger.printerState(static_cast<int>(state)); }
    void addWaitPrint(const std::string &notice) override { m_messenger.addWaitPrint(notice); }

private:
    PageMessenger &m_messenger;
};

} // namespace ktv
