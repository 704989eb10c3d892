#pragma once
// Follows a driver bill past the hand-over to the print system (CUPS): the
// bill counts as printed when its jobs complete, and as failed when a job is
// stopped, held, cancelled or aborted, when its queue is stopped, or when the
// queue keeps reporting paper out, a jam, an open cover or an offline printer
// while the job waits. The jobs of a failed bill are cancelled, so that the
// bill the worker prints again later is the only copy that comes out.
//
// The scheduler is the one libcups names for the calling thread (CUPS_SERVER,
// client.conf, else the local one). Every request is bounded by
// requestTimeout, the whole follow by timeout.
//
// The queue's condition goes to a PrinterHealthReport when it changes (the
// first report is the first departure from Well).
//
// One instance per print worker, used on the worker's thread only. Blocks for
// at most `timeout` (plus one request); nothing throws.

#include "printing/DriverCanvas.h"
#include "printing/PrinterHealth.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _http_s http_t;

namespace ktv {

struct CupsJobWatchOptions {
    // Longest time a bill's jobs are followed. A job still waiting then, on a
    // queue without trouble, is a slow printer: counted printed and left to
    // finish. 0: bills are not followed (printed once handed over).
    std::chrono::milliseconds timeout{30000};
    // Trouble reasons held this long while the job waits fail the bill
    // (a stopped queue fails it at once). A backend clears a reason it set
    // once it sees the printer again, so a reason left from an earlier
    // episode must not fail a job that is about to print.
    std::chrono::milliseconds troubleGrace{5000};
    std::chrono::milliseconds pollInterval{250};
    // Connecting to the scheduler, and each read from it.
    std::chrono::milliseconds requestTimeout{5000};
};

// A queue as the scheduler reports it.
struct CupsQueueStatus {
    bool known = false;   // the scheduler answered for this queue
    bool stopped = false; // printer-state "stopped": no job of it prints
    // From printer-state-reasons; a stopped queue without a known reason
    // is Offline.
    PrinterCondition condition = PrinterCondition::Well;
    // The reason behind condition ("media-empty-error"), or "stopped".
    std::string cause;
};

enum class CupsJobOutcome {
    NotFollowed,   // no scheduler, or no job of the bill found: printed as handed over
    Completed,     // every job of the bill completed
    Failed,        // see detail; the bill's unfinished jobs were cancelled
    StillPrinting, // timed out while waiting on a queue without trouble
    Interrupted,   // the pause said stop (the worker is stopping)
};

struct CupsJobResult {
    CupsJobOutcome outcome = CupsJobOutcome::NotFollowed;
    std::string detail; // why it failed, for the log
};

// The condition printer-state-reasons describe: "-error" and "-warning"
// values (and bare keywords, which are errors) count; "-report" values are
// information only. With several, offline wins over an open cover, a jam and
// paper out, in that order. `cause` receives the deciding value.
PrinterCondition conditionFromStateReasons(const std::vector<std::string> &reasons, std::string *cause = nullptr);

class CupsJobWatch {
public:
    // `pause` waits between polls and returns true when following must end;
    // empty: a plain sleep. `printerName` names the printer in health
    // reports (empty: the queue's name); `report` may be null.
    CupsJobWatch(CupsJobWatchOptions options, PrinterHealthReport *report, std::string printerName,
                 std::function<bool(std::chrono::milliseconds)> pause = {});
    ~CupsJobWatch();
    CupsJobWatch(const CupsJobWatch &) = delete;
    CupsJobWatch &operator=(const CupsJobWatch &) = delete;

    const CupsJobWatchOptions &options() const { return m_options; }

    // The queue's state now (reported when its condition changed); known is
    // false when the scheduler does not answer or has no such queue.
    CupsQueueStatus queueStatus(const std::string &queue);
    // Follow the jobs the documents became (matched by their titles on
    // their queues) until they are done, failed, or the time is up.
    CupsJobResult follow(const std::vector<SpooledDocument> &documents);

private:
    struct Job;
    http_t *connection();
    void dropConnection();
    bool findJobs(const std::vector<SpooledDocument> &documents, std::vector<Job> &jobs);
    bool readJobState(Job &job);
    void cancelUnfinished(const std::vector<Job> &jobs);
    void noteCondition(const std::string &queue, const CupsQueueStatus &status);

    CupsJobWatchOptions m_options;
    PrinterHealthReport *m_report;
    std::string m_printerName;
    std::function<bool(std::chrono::milliseconds)> m_pause;
    http_t *m_http = nullptr;
    PrinterCondition m_reported = PrinterCondition::Well;
};

} // namespace ktv
