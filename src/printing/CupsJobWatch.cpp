/*
 * Follows the print jobs a bill's spooled documents became, through one HTTP connection to the
 * CUPS scheduler that is opened lazily and then cached. follow first finds the jobs by title on
 * each distinct queue (findJobs). It then loops until a decision: it refreshes each unfinished
 * job's state, reads each queue's printer state and reasons (queueStatus, which also reports
 * condition changes through noteCondition), then decides between completion, failure, timeout and
 * another pause through m_pause. Any request that gets no response drops the connection, so the
 * next call to connection() opens a new one. When a bill fails, cancelUnfinished cancels its jobs
 * that have not finished.
 */
#include "printing/CupsJobWatch.h"

#include <cups/cups.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace ktv {

namespace {

using Clock = std::chrono::steady_clock;

// A queue reports a handful of reasons; more than this is not a queue we
// understand, and the rest is not read.
constexpr int kMaxReasons = 64;
// Jobs listed for one queue and user that are searched for our titles
// (the scheduler's own history limit is lower by default).
constexpr int kMaxListedJobs = 10000;

// A row's position in kRanks is its rank: conditionFromStateReasons compares row addresses, so an
// earlier row is more serious.
struct ReasonRank {
    std::string_view keyword;
    PrinterCondition condition;
};

// Most serious first: an offline printer cannot tell its sensors, an open
// cover hides a jam or an empty roll.
constexpr ReasonRank kRanks[] = {
    {"offline", PrinterCondition::Offline},    {"cover-open", PrinterCondition::CoverOpen},
    {"door-open", PrinterCondition::CoverOpen}, {"media-jam", PrinterCondition::Fault},
    {"media-empty", PrinterCondition::PaperOut},
};

bool endsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The keyword without its severity; nullopt for values that are information
// only. A value without a severity is an error.
std::optional<std::string_view> troubleKeyword(std::string_view value)
{
    // "-report" is checked first. Examples: "media-empty-report" gives nullopt,
    // "media-empty-error" gives "media-empty", and "offline" stays "offline".
    if (endsWith(value, "-report"))
        return std::nullopt;
    for (std::string_view severity : {"-error", "-warning"})
        if (endsWith(value, severity))
            return value.substr(0, value.size() - severity.size());
    return value;
}

// Only these three are final; a stopped or held job is not finished, so cancelUnfinished still
// cancels it.
bool finished(ipp_jstate_t state)
{
    return state == IPP_JSTATE_COMPLETED || state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

// Used only in failure details; values outside the enum read "unknown".
const char *stateName(ipp_jstate_t state)
{
    switch (state) {
    case IPP_JSTATE_PENDING: return "pending";
    case IPP_JSTATE_HELD: return "held";
    case IPP_JSTATE_PROCESSING: return "processing";
    case IPP_JSTATE_STOPPED: return "stopped";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    case IPP_JSTATE_COMPLETED: return "completed";
    }
    return "unknown";
}

// A request that prompts for a password would wait on the program's
// terminal; our own jobs need none, so there is never one to give.
const char *noPassword(const char *, http_t *, const char *, const char *, void *)
{
    // Returning null gives no password, so a request that asks for one fails instead of waiting
    // for input.
    return nullptr;
}

} // namespace

// Example: {"media-empty-error", "cover-open-warning", "toner-low-warning"} gives CoverOpen with
// cause "cover-open-warning"; keywords missing from kRanks, such as toner-low, are ignored. The
// strict comparison keeps the first of two values with the same rank.
PrinterCondition conditionFromStateReasons(const std::vector<std::string> &reasons, std::string *cause)
{
    const ReasonRank *worst = nullptr;
    const std::string *worstValue = nullptr;
    for (const std::string &value : reasons) {
        const auto keyword = troubleKeyword(value);
        if (!keyword)
            continue;
        for (const ReasonRank &rank : kRanks)
            if (*keyword == rank.keyword && (!worst || &rank < worst)) {
                worst = &rank;
                worstValue = &value;
            }
    }
    if (cause)
        *cause = worstValue ? *worstValue : std::string();
    return worst ? worst->condition : PrinterCondition::Well;
}

// id is the scheduler's job id. state is the last one read, starting from the job listing.
struct CupsJobWatch::Job {
    std::string queue;
    std::string title;
    int id = 0;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
};

CupsJobWatch::CupsJobWatch(CupsJobWatchOptions options, PrinterHealthReport *report, std::string printerName,
                           std::function<bool(std::chrono::milliseconds)> pause)
    : m_options(options), m_report(report), m_printerName(std::move(printerName)), m_pause(std::move(pause))
{
    // The default pause sleeps the full time and returns false, so Interrupted never comes from
    // it.
    if (!m_pause)
        m_pause = [](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            return false;
        };
}

CupsJobWatch::~CupsJobWatch()
{
    dropConnection();
}

http_t *CupsJobWatch::connection()
{
    // One connection serves all requests until a failure drops it.
    if (m_http)
        return m_http;
    cupsSetPasswordCB2(noPassword, nullptr);
    // httpConnect2 takes milliseconds for the connect, while httpSetTimeout takes seconds for each
    // read, so 5000 ms becomes 5.0 s.
    const int msec = int(m_options.requestTimeout.count());
    m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, nullptr);
    if (m_http)
        httpSetTimeout(m_http, m_options.requestTimeout.count() / 1000.0, nullptr, nullptr);
    return m_http;
}

void CupsJobWatch::dropConnection()
{
    if (m_http)
        httpClose(m_http);
    m_http = nullptr;
}

CupsQueueStatus CupsJobWatch::queueStatus(const std::string &queue)
{
    CupsQueueStatus status;
    http_t *http = connection();
    // With no connection or no queue name, known stays false and nothing is reported.
    if (!http || queue.empty())
        return status;
    char uri[HTTP_MAX_URI];
    // HTTP_URI_CODING_ALL escapes the queue name inside the resource path.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     queue.c_str());
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char *const wanted[] = {"printer-state", "printer-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    ipp_t *response = cupsDoRequest(http, request, "/");
    if (!response) {
        // The connection may be what failed; the next request opens a new one.
        dropConnection();
        return status;
    }
    // IPP success codes run from 0 to IPP_STATUS_OK_EVENTS_COMPLETE; any error, such as an unknown
    // queue, leaves known false.
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        status.known = true;
        if (ipp_attribute_t *state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM))
            status.stopped = ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
        std::vector<std::string> reasons;
        if (ipp_attribute_t *attr = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
            // Reasons past kMaxReasons are not read.
            const int count = std::min(ippGetCount(attr), kMaxReasons);
            for (int i = 0; i < count; ++i)
                if (const char *value = ippGetString(attr, i, nullptr))
                    reasons.emplace_back(value);
        }
        status.condition = conditionFromStateReasons(reasons, &status.cause);
        // Disabled by hand or by its backend: nothing prints, whatever the
        // printer said before.
        if (status.stopped && status.condition == PrinterCondition::Well) {
            status.condition = PrinterCondition::Offline;
            status.cause = "stopped";
        }
    }
    ippDelete(response);
    // Called even when the scheduler did not answer; noteCondition itself ignores such a status.
    noteCondition(queue, status);
    return status;
}

void CupsJobWatch::noteCondition(const std::string &queue, const CupsQueueStatus &status)
{
    // A scheduler that did not answer says nothing about the printer.
    if (!status.known || status.condition == m_reported)
        return;
    m_reported = status.condition;
    if (m_report)
        m_report->reportPrinterHealth(
            PrinterHealth{m_printerName.empty() ? queue : m_printerName, queue, status.condition, status.cause});
}

bool CupsJobWatch::findJobs(const std::vector<SpooledDocument> &documents, std::vector<Job> &jobs)
{
    // Each queue is listed once, in first-seen order, even when several documents share it.
    std::vector<std::string> queues;
    for (const SpooledDocument &d : documents)
        if (std::find(queues.begin(), queues.end(), d.queue) == queues.end())
            queues.push_back(d.queue);
    for (const std::string &queue : queues) {
        http_t *http = connection();
        if (!http)
            return false;
        cups_job_t *listed = nullptr;
        // This asks for only the current user's jobs (myjobs 1), finished ones included; a
        // negative count means the request failed.
        const int n = cupsGetJobs2(http, &listed, queue.c_str(), 1, CUPS_WHICHJOBS_ALL);
        if (n < 0) {
            dropConnection();
            return false;
        }
        for (const SpooledDocument &d : documents) {
            if (d.queue != queue)
                continue;
            // The newest job of that title: a title is made once per
            // document, but the history may hold an older run's.
            const cups_job_t *found = nullptr;
            // Only the first kMaxListedJobs entries are searched; the newest job is the one with
            // the highest id.
            for (int i = 0; i < std::min(n, kMaxListedJobs); ++i)
                if (listed[i].title && d.title == listed[i].title && (!found || listed[i].id > found->id))
                    found = &listed[i];
            // A document with no matching job is left out without a note; follow fails the lookup
            // only when no job at all is found.
            if (found)
                jobs.push_back(Job{queue, d.title, found->id, found->state});
        }
        // The listing is freed before the next queue's request.
        cupsFreeJobs(n, listed);
    }
    return true;
}

bool CupsJobWatch::readJobState(Job &job)
{
    http_t *http = connection();
    if (!http)
        return false;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", job.id);
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t *response = cupsDoRequest(http, request, "/");
    if (!response) {
        dropConnection();
        return false;
    }
    bool read = false;
    const ipp_status_t code = ippGetStatusCode(response);
    // A job the scheduler no longer knows counts as completed.
    if (code == IPP_STATUS_ERROR_NOT_FOUND) {
        // Purged: a scheduler that keeps no history forgets finished jobs.
        job.state = IPP_JSTATE_COMPLETED;
        read = true;
    } else if (code <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        if (ipp_attribute_t *state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
            job.state = ipp_jstate_t(ippGetInteger(state, 0));
            read = true;
        }
    }
    ippDelete(response);
    // On false, job.state keeps its previous value and follow goes on with it.
    return read;
}

// Finished jobs are skipped; if no connection can be opened, the remaining jobs are left
// uncancelled.
void CupsJobWatch::cancelUnfinished(const std::vector<Job> &jobs)
{
    for (const Job &job : jobs) {
        if (finished(job.state))
            continue;
        http_t *http = connection();
        if (!http)
            return;
        // A failed cancel drops the connection, so the next job's cancel reconnects.
        if (cupsCancelJob2(http, job.queue.c_str(), job.id, 0) != IPP_STATUS_OK)
            dropConnection();
    }
}

CupsJobResult CupsJobWatch::follow(const std::vector<SpooledDocument> &documents)
{
    // A timeout of 0 or less turns following off.
    if (documents.empty() || m_options.timeout.count() <= 0)
        return {CupsJobOutcome::NotFollowed, {}};
    // The deadline is set before the job lookup, so the lookup counts against the timeout.
    const auto deadline = Clock::now() + m_options.timeout;
    std::vector<Job> jobs;
    if (!findJobs(documents, jobs))
        return {CupsJobOutcome::NotFollowed, "the print system does not answer"};
    if (jobs.empty())
        return {CupsJobOutcome::NotFollowed, "no job of the document found"};

    // Only the queues where a job was found are watched.
    std::vector<std::string> queues;
    for (const Job &job : jobs)
        if (std::find(queues.begin(), queues.end(), job.queue) == queues.end())
            queues.push_back(job.queue);

    // inTrouble and troubleSince measure unbroken trouble across polls; one poll without trouble
    // resets them.
    bool inTrouble = false;
    Clock::time_point troubleSince{};
    for (;;) {
        bool done = true;
        std::string failed;
        for (Job &job : jobs) {
            // A failed read leaves the last known state, so a running job counts as still waiting.
            if (!finished(job.state))
                (void)readJobState(job);
            if (job.state == IPP_JSTATE_COMPLETED)
                continue;
            if (job.state == IPP_JSTATE_STOPPED || job.state == IPP_JSTATE_HELD ||
                job.state == IPP_JSTATE_CANCELED || job.state == IPP_JSTATE_ABORTED) {
                // Only the first failing job is described in the detail.
                if (failed.empty())
                    failed = "job " + std::to_string(job.id) + " on " + job.queue + " " + stateName(job.state);
            } else {
                done = false;
            }
        }
        // Read after the jobs, so a bill that just completed also brings
        // the queue's recovery to the report.
        std::string stopped;
        std::string trouble;
        for (const std::string &queue : queues) {
            const CupsQueueStatus status = queueStatus(queue);
            if (status.stopped && stopped.empty())
                stopped = "queue " + queue + " stopped (" + status.cause + ")";
            else if (status.condition != PrinterCondition::Well && trouble.empty())
                trouble = "queue " + queue + " reports " + status.cause;
        }
        // Checks run in order: a failed job, then completion, then a stopped queue, then trouble.
        // A bill whose jobs all completed succeeds even if its queue stopped in the meantime.
        if (!failed.empty()) {
            cancelUnfinished(jobs);
            return {CupsJobOutcome::Failed, failed};
        }
        if (done)
            return {CupsJobOutcome::Completed, {}};
        if (!stopped.empty()) {
            cancelUnfinished(jobs);
            return {CupsJobOutcome::Failed, stopped};
        }
        const auto now = Clock::now();
        if (!trouble.empty()) {
            if (!inTrouble)
                troubleSince = now;
            inTrouble = true;
            // Example: with troubleGrace 5000 and pollInterval 250, trouble that lasts from its
            // first poll fails the bill after about twenty polls. Trouble still present at the
            // deadline fails the bill instead of giving StillPrinting.
            if (now - troubleSince >= m_options.troubleGrace || now >= deadline) {
                cancelUnfinished(jobs);
                return {CupsJobOutcome::Failed, trouble};
            }
        } else {
            inTrouble = false;
        }
        if (now >= deadline)
            return {CupsJobOutcome::StillPrinting, {}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Sleeps the shorter of the time left and pollInterval, but at least 1 ms: with 120 ms
        // left it sleeps 120 ms, and with under 1 ms left it sleeps 1 ms.
        if (m_pause(std::max(std::chrono::milliseconds(1), std::min(left, m_options.pollInterval))))
            return {CupsJobOutcome::Interrupted, {}};
    }
}

} // namespace ktv
