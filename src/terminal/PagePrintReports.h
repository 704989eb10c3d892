#pragma once
// What the print workers report to the page (the printer state after each
// bill, the production tickets waiting for a card swipe, and a printer's
// changes of condition), carried by the page messenger: a worker's report
// waits until the page has it, and is dropped once the messenger is closed.
// A printer's trouble is also written to the daily log (its start and its
// end) and, when `speak` is on, said once per episode through `speaker`
// (which returns at once). Any thread; `messenger` and `speaker` (may be
// null) must outlive this object.

#include "foundation/DailyLog.h"
#include "foundation/Speaker.h"
#include "printing/PrinterHealth.h"
#include "printing/PrinterHealthText.h"
#include "printing/PrinterStateReport.h"
#include "printing/ShuaKaNotice.h"
#include "shell/window/PageMessenger.h"

namespace ktv {

class PagePrintReports final : public PrinterStateReport, public ShuaKaNotice, public PrinterHealthReport {
public:
    explicit PagePrintReports(PageMessenger &messenger, Speaker *speaker = nullptr, bool speak = false)
        : m_messenger(messenger), m_speaker(speaker), m_speak(speak)
    {
    }
    void reportPrinterState(PrinterState state) override { (void)m_messenger.printerState(static_cast<int>(state)); }
    void addWaitPrint(const std::string &notice) override { m_messenger.addWaitPrint(notice); }
    void reportPrinterHealth(const PrinterHealth &health) override
    {
        // Each report is a change, so each is one episode's start or end.
        const std::string notice = printerHealthNotice(health);
        const std::string said = notice.empty() ? health.printer + "打印机恢复正常" : notice;
        Log("打印机状态:" + said + (health.cause.empty() ? std::string() : "(" + health.cause + ")") +
            " 地址:" + health.device);
        if (!notice.empty() && m_speak && m_speaker)
            m_speaker->speak(notice);
        (void)m_messenger.printerHealth(health);
    }

private:
    PageMessenger &m_messenger;
    Speaker *m_speaker;
    bool m_speak;
};

} // namespace ktv
