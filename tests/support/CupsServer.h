#pragma once
// A private CUPS scheduler with one PDF queue, for tests that print through
// a real print system: cupsd runs from a temporary folder on a free loopback
// port (never the machine's own scheduler or queues), and Debian's cups-pdf
// backend turns every job into a PDF in outFolder().
//
// cups-pdf reads its settings only from /etc/cups, so the fixture writes a
// per-instance file there (cups-pdf-<instance>.conf, a name of its own) and
// removes it on stop. cupsd runs the 0700 cups-pdf backend only as root:
// available() says whether this process can do it.
//
// Clients reach this scheduler through CUPS_SERVER: libcups reads it once
// per thread, so set it (setEnvironment()) before the first print call.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ktv::test {

class CupsServer {
public:
    explicit CupsServer(std::string queueName = "KTV-PDF");
    ~CupsServer();
    CupsServer(const CupsServer &) = delete;
    CupsServer &operator=(const CupsServer &) = delete;

    // Empty when this process can run the scheduler; else the reason.
    static std::string unavailableReason();

    // Starts cupsd and adds the queue; false with lastError() on failure.
    [[nodiscard]] bool start();
    void stop();
    // Points libcups of this process at the scheduler.
    void setEnvironment() const;

    const std::string &lastError() const { return m_error; }
    const std::string &queueName() const { return m_queue; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::filesystem::path outFolder() const { return m_dir.path() / "out"; }
    // The scheduler's log, for failure messages.
    std::string errorLog() const;

    // A raw queue whose backend is a shell script: `body` runs with the
    // backend's arguments (job id first) and the document on stdin; it
    // may write to backendOutFolder() and report with "STATE:" lines on
    // stderr. False with lastError() on failure.
    [[nodiscard]] bool addScriptQueue(const std::string &name, const std::string &body);
    // Replace the script of such a queue; the next job runs the new one.
    [[nodiscard]] bool setQueueScript(const std::string &name, const std::string &body);
    // cupsenable: the queue takes up its jobs again.
    [[nodiscard]] bool enableQueue(const std::string &name);
    // Where script backends write (world-writable: they run as "lp").
    std::filesystem::path backendOutFolder() const { return m_dir.path() / "backend-out"; }
    // Jobs of the queue not yet completed, cancelled or aborted.
    std::size_t pendingJobs(const std::string &queue) const;
    // The queue's printer-state-reasons as lpstat shows them ("Alerts:").
    std::string queueAlerts(const std::string &queue) const;

    // Waits until `count` PDFs are complete in outFolder() and no job is
    // left; returns them in job order (fewer when the time ran out).
    std::vector<std::filesystem::path> waitDocuments(std::size_t count,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    bool runLpadmin();
    std::size_t pendingJobs() const;

    std::string m_queue;
    std::string m_instance;
    TempDir m_dir;
    int m_port = 0;
    std::filesystem::path m_instanceConf;
    std::vector<std::string> m_scriptQueues;
    ChildProcess m_process;
    std::string m_error;
};

} // namespace ktv::test
