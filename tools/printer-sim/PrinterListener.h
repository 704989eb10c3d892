#pragma once
// The printer's TCP side: listens on one loopback address and port (9100 by
// default), takes one connection after another as a network receipt printer
// does, and hands each job's bytes to a callback once the sender has closed
// the connection. Fault modes imitate printers that are off, hung or
// failing. Runs on the calling thread until stop() (safe from a signal
// handler) is called.
//
// While connected it answers as a printer that can tell does: real-time
// status (DLE EOT n) at once, from the PrinterState, and the process-id
// answer (GS ( H) once everything before it is printed: the bytes so far
// are handed over as a job, then the answer goes out. Both are taken out
// of the job's bytes, as a printer does not print them; a printer set not
// to answer them keeps them as bytes it does not understand. While the
// state says the printer is stopped (paper out, cover open, offline,
// fault) what arrives is held and printed once it is well again, or
// dropped, as set. A held job's process id is answered when it is printed
// while its connection is still open; a dropped job's never is.

#include "PrinterState.h"

#include <tl/expected.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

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
    Dropped,  // received while stopped and dropped (not printed)
};

struct PrinterAnswers {
    bool status = true;           // answers DLE EOT 1..4
    bool processId = true;        // answers GS ( H process-id requests
    bool holdWhileStopped = true; // false: drops what arrives while stopped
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

    // `state` may be null (always well); it must outlive the listener.
    PrinterListener(std::string address, int port, FaultMode mode, size_t closeAfterBytes,
                    int jobSeconds = kDefaultJobSeconds, const PrinterState *state = nullptr,
                    PrinterAnswers answers = {});
    ~PrinterListener();
    PrinterListener(const PrinterListener &) = delete;
    PrinterListener &operator=(const PrinterListener &) = delete;

    // Binds; returns the port (the chosen one when asked for 0).
    [[nodiscard]] tl::expected<int, std::string> bind();
    void run(const JobHandler &onJob);
    void stop() { m_stop = true; }

private:
    // Serves one connection; its job (or the rest of it) is returned.
    std::string readJob(int fd, JobEnd &end, const JobHandler &onJob);
    // Answer what `job` holds from `scan` on: status and process-id
    // requests are answered and cut out. `scan` stops at an incomplete
    // command, to be completed by the next read.
    void answerRequests(int fd, std::string &job, size_t &scan, const JobHandler &onJob);
    // A job's bytes at its end: printed, held or dropped by the state.
    void finishJob(std::string job, JobEnd end, const JobHandler &onJob);
    // Held jobs, printed once the printer is well.
    void releaseHeld(const JobHandler &onJob);
    bool stopped() const { return m_state && m_state->stopped(); }

    std::string m_address;
    int m_port;
    FaultMode m_mode;
    size_t m_closeAfter;
    int m_jobSeconds;
    const PrinterState *m_state;
    PrinterAnswers m_answers;
    std::vector<std::string> m_held;
    // The connection's job waiting for the printer to be well, and the
    // process id to answer once it is printed.
    std::string m_waiting;
    std::string m_waitingId;
    int m_listenFd = -1;
    std::atomic<bool> m_stop{false};
};

} // namespace ktv::printersim
