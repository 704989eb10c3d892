#include "printing/NetPrinterWatch.h"

#include "printing/PrinterHealthText.h"

namespace ktv {

NetPrinterWatch::NetPrinterWatch(NetPrinter &printer, PrinterHealthReport *report, std::string printerName,
                                 std::function<bool()> stopping, std::chrono::milliseconds troublePoll)
    : m_printer(printer), m_report(report), m_stopping(std::move(stopping)), m_troublePoll(troublePoll)
{
    m_health.device = printer.host();
    m_health.printer = printerName.empty() ? printer.host() : std::move(printerName);
}

void NetPrinterWatch::observe(const PrinterReading &reading)
{
    if (reading.condition == m_health.condition && reading.cause == m_health.cause)
        return;
    const bool changed = reading.condition != m_health.condition;
    m_health.condition = reading.condition;
    m_health.cause = reading.cause;
    // The cause alone changing (a second fault bit) is no new episode for
    // the staff.
    if (changed && m_report) {
        try {
            m_report->reportPrinterHealth(m_health);
        } catch (...) {
            // The report is for the staff; the printer's jobs go on.
        }
    }
}

tl::expected<void, std::string> NetPrinterWatch::checkStatus()
{
    auto status = m_printer.readStatus();
    if (!status)
        return tl::unexpected(status.error());
    if (!*status) {
        // A printer that stopped answering is driven as one that never
        // could: held back for a condition it no longer reports, its jobs
        // would wait forever.
        if (m_health.condition != PrinterCondition::Well)
            observe(PrinterReading{PrinterCondition::Well, {}});
        return {};
    }
    observe(**status);
    if (!printsIn(m_health.condition))
        return tl::unexpected("printer reports " + conditionWords(m_health.condition) + " (" + m_health.cause +
                              "), job not sent");
    return {};
}

tl::expected<void, std::string> NetPrinterWatch::printJob(std::string_view bytes)
{
    auto result = m_printer.connectPrinter();
    if (result)
        result = checkStatus();
    bool proofAsked = false;
    if (result && m_printer.statusAnswers() == NetPrinter::Answers::Yes) {
        auto answers = m_printer.answersProcessId();
        if (!answers)
            result = tl::unexpected(answers.error());
        else
            proofAsked = *answers;
    }
    if (result)
        result = m_printer.sendBytes(bytes);
    if (result && proofAsked) {
        auto processed = m_printer.awaitProcessed();
        if (!processed) {
            result = tl::unexpected(processed.error());
        } else if (*processed) {
            // On paper; the close only ends the connection politely.
            (void)m_printer.finishJob();
            m_printer.disconnect();
            return {};
        } else if (auto now = checkStatus(); !now) {
            // No answer in time and the printer stopped mid-job (paper ran
            // out, cover opened). Failing the job now would print it twice:
            // the printer prints what it holds once it is well.
            result = waitForHeldJob();
            if (result) {
                (void)m_printer.finishJob();
                m_printer.disconnect();
                return {};
            }
        }
        // Otherwise the printer is merely slow: the close handshake decides.
    }
    // One connection per bill: the printer takes the end of the connection
    // as the end of the job, and closes its own end once it has read it all.
    if (result)
        result = m_printer.finishJob();
    m_printer.disconnect();
    return result;
}

tl::expected<void, std::string> NetPrinterWatch::waitForHeldJob()
{
    const auto until = std::chrono::steady_clock::now() + m_printer.options().heldJobLimit;
    for (;;) {
        if (m_stopping && m_stopping())
            return tl::unexpected(std::string("no proof of printing: the worker stopped while the printer held the job"));
        if (std::chrono::steady_clock::now() >= until)
            return tl::unexpected("no proof of printing: the printer held the job longer than " +
                                  std::to_string(m_printer.options().heldJobLimit.count()) + " ms");
        auto answered = m_printer.awaitAnswer(m_troublePoll);
        if (!answered)
            return tl::unexpected("no proof of printing: " + answered.error());
        if (*answered) {
            // Printed once the printer was well; it says so on its next job.
            return {};
        }
        if (checkStatus()) {
            // Well again: what it held prints now, or it dropped the job.
            auto last = m_printer.awaitAnswer(m_printer.options().processIdTimeout);
            if (!last)
                return tl::unexpected("no proof of printing: " + last.error());
            if (*last)
                return {};
            return tl::unexpected(std::string("no proof of printing: the printer is well again and did not print the job"));
        }
    }
}

void NetPrinterWatch::poll()
{
    if (m_printer.connectPrinter()) {
        (void)checkStatus();
        m_printer.disconnect();
    }
}

} // namespace ktv
