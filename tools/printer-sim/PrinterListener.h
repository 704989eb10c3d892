#pragma once
// The printer's TCP side: listens on one loopback address and port (9100 by
// default), takes one connection after another as a network receipt printer
// does, and hands each job's bytes to a callback once the sender has closed
// the connection. Fault modes imitate printers that are off, hung or
// failing. Runs on the calling thread until stop() (safe from a signal
// handler) is called.

#include <tl/expected.hpp>

#include <atomic>
#include <functional>
#include <string>

namespace ktv::printersim {

enum class FaultMode {
    None,
    Refuse,          // connections are refused (port bound, not listening)
    AcceptNeverRead, // connections are accepted and never read
    CloseMidJob,     // the connection is reset after a few bytes
};

// How a job's connection ended.
enum class JobEnd {
    Closed,   // the sender closed the connection: the normal end
    Idle,     // the sender went silent for kIdleEndMs
    CutShort, // --close-mid-job reset the connection
    TooBig,   // the job reached kMaxJobBytes; the connection was reset
    TooLong,  // the connection outlasted the job time limit; it was reset
};

class PrinterListener {
public:
    // One job is at most this many bytes: a long bill with a QR code is a
    // few tens of kilobytes, a full-width logo under 100 KB.
    static constexpr size_t kMaxJobBytes = 1024 * 1024;
    // A sender that sends nothing for this long has finished its job.
    static constexpr int kIdleEndMs = 15000;
    // The longest a connection may take by default: real jobs take
    // milliseconds, and the printer serves one connection at a time, so a
    // sender that trickles bytes must not keep it forever.
    static constexpr int kDefaultJobSeconds = 60;

    using JobHandler = std::function<void(const std::string &bytes, JobEnd end)>;

    PrinterListener(std::string address, int port, FaultMode mode, size_t closeAfterBytes,
                    int jobSeconds = kDefaultJobSeconds);
    ~PrinterListener();
    PrinterListener(const PrinterListener &) = delete;
    PrinterListener &operator=(const PrinterListener &) = delete;

    // Binds; returns the port (the chosen one when asked for 0).
    [[nodiscard]] tl::expected<int, std::string> bind();
    void run(const JobHandler &onJob);
    void stop() { m_stop = true; }

private:
    std::string readJob(int fd, JobEnd &end);

    std::string m_address;
    int m_port;
    FaultMode m_mode;
    size_t m_closeAfter;
    int m_jobSeconds;
    int m_listenFd = -1;
    std::atomic<bool> m_stop{false};
};

} // namespace ktv::printersim
