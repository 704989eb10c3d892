#pragma once
// NetPrinter: the network channel of a print worker, a blocking TCP client
// of a receipt printer (port 9100). One connection per content array:
// connectPrinter, sendBytes / sendText, disconnect.
//
// The connect is bounded (a switched-off printer answers no SYN and would
// otherwise hold its worker for the system's minutes of retries); a send
// that the printer does not take within the send time-out fails, as do dead
// peers found by TCP keep-alive.
//
// Printers that can tell also answer on the same connection: their
// real-time status (DLE EOT n: paper, cover, offline, errors) and, on
// printers that know it, the process-id answer (GS ( H) once everything
// sent before it has been printed. What a printer cannot tell is learnt
// once per NetPrinter and not asked again, so such a printer costs one
// short wait and is then driven exactly as before.
//
// Owned and used by one print worker on its thread; not thread-safe. Nothing
// throws; failures come back as a message.

#include "printing/PrinterHealth.h"

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ktv {

// The four real-time status bytes, answers to DLE EOT 1 (printer), 2
// (offline cause), 3 (error cause) and 4 (paper roll sensor).
using EscPosStatusBytes = std::array<std::uint8_t, 4>;

struct PrinterReading {
    PrinterCondition condition = PrinterCondition::Well;
    std::string cause; // the bits that made it, for logs and the page; empty when Well
};

// What the status bytes say, the most pressing condition first: paper out,
// cover open, a fault, offline, paper near its end. Pure.
PrinterReading readEscPosStatus(const EscPosStatusBytes &status);
// Every status answer has bits 1 and 4 set and bits 0 and 7 clear; other
// bytes are something else the printer sent.
constexpr bool isEscPosStatusByte(std::uint8_t b)
{
    return (b & 0x93) == 0x12;
}
// Whether a printer in this condition may be given a job.
constexpr bool printsIn(PrinterCondition c)
{
    return c == PrinterCondition::Well || c == PrinterCondition::PaperNearEnd;
}

struct NetPrinterOptions {
    int port = 9100;
    // Upper bound of a connect, so an unreachable printer fails in seconds.
    std::chrono::milliseconds connectTimeout{3000};
    // A send the printer does not take within this fails (SO_SNDTIMEO).
    std::chrono::milliseconds sendTimeout{1000};
    // TCP keep-alive: first probe after this idle time, then one per
    // interval. Linux counts both in whole seconds (at least one).
    std::chrono::milliseconds keepAliveIdle{1000};
    std::chrono::milliseconds keepAliveInterval{1000};
    int keepAliveProbes = 10;
    // finishJob: how long the printer may take to read the rest of the job
    // and close its end once the PC has closed its own.
    std::chrono::milliseconds finishTimeout{5000};
    // How long a printer may take to answer its real-time status; also the
    // wait when it is first asked for process-id answers. A printer that
    // says nothing within it is taken as one that cannot tell.
    std::chrono::milliseconds statusTimeout{300};
    // How long a printer may take to print a job and answer its process id.
    std::chrono::milliseconds processIdTimeout{5000};
    // The longest a job is waited for on its connection while the printer
    // holds it for want of paper (or a closed cover); past it the job fails.
    std::chrono::milliseconds heldJobLimit{std::chrono::minutes(10)};
};

class NetPrinter {
public:
    explicit NetPrinter(std::string host, NetPrinterOptions options = {});
    ~NetPrinter();
    NetPrinter(const NetPrinter &) = delete;
    NetPrinter &operator=(const NetPrinter &) = delete;

    // Connect when not connected (within connectTimeout), then set the send
    // time-out and keep-alive. A socket whose keep-alive cannot be set is
    // closed and the call fails with "Socket: Could not set KeepAlive".
    [[nodiscard]] tl::expected<void, std::string> connectPrinter();
    // Send every byte, or fail (not connected, time-out, peer gone).
    [[nodiscard]] tl::expected<void, std::string> sendBytes(std::string_view bytes);
    // UTF-8 text converted to the ANSI code page (GBK), then sendBytes.
    [[nodiscard]] tl::expected<void, std::string> sendText(std::string_view text);
    // End the job and learn whether the printer took it: the PC's end is
    // closed for sending, then the printer closes its own once it has read
    // every byte. A successful send only says that the bytes left for the
    // PC's socket buffer: a printer that never reads them, or that resets
    // the connection mid-job, would otherwise count as having printed the
    // ticket. Fails on a reset or when the printer has not closed within
    // finishTimeout; the connection is closed either way.
    [[nodiscard]] tl::expected<void, std::string> finishJob();
    // Close the connection, if any. Bytes already sent still reach the
    // printer (orderly close).
    void disconnect();
    bool connected() const { return m_fd >= 0; }

    // The printer's real-time status on the open connection: its reading;
    // nothing when it cannot tell (no answer within statusTimeout, now or
    // on an earlier connection); an error when the connection failed.
    [[nodiscard]] tl::expected<std::optional<PrinterReading>, std::string> readStatus();
    // Whether the printer answers process-id requests. Asked on the open
    // connection the first time (a printer that answered its status and
    // says nothing within statusTimeout does not), remembered after. Ask
    // only while the printer can print: a printer out of paper holds back
    // its answer.
    [[nodiscard]] tl::expected<bool, std::string> answersProcessId();
    // Ask the printer to answer once it has processed everything sent
    // before, and wait up to processIdTimeout: true when it answered, false
    // when it did not in time, an error when the connection failed.
    [[nodiscard]] tl::expected<bool, std::string> awaitProcessed();
    // Go on waiting up to `timeout` for the answer awaitProcessed asked
    // for, without asking again.
    [[nodiscard]] tl::expected<bool, std::string> awaitAnswer(std::chrono::milliseconds timeout);
    const NetPrinterOptions &options() const { return m_options; }
    // What is known of the printer's answers (tests, logs).
    enum class Answers { Unknown, Yes, No };
    Answers statusAnswers() const { return m_status; }
    Answers processIdAnswers() const { return m_processId; }

    const std::string &host() const { return m_host; }
    int port() const { return m_options.port; }

private:
    [[nodiscard]] tl::expected<void, std::string> setSocketOptions();
    // Send a process-id request and wait up to `timeout` for its answer.
    [[nodiscard]] tl::expected<bool, std::string> requestProcessId(std::chrono::milliseconds timeout);
    // Read what the printer sent into m_inbox until `enough` says so or
    // `timeout` passes: true when enough arrived, false on time-out.
    template <typename Enough>
    [[nodiscard]] tl::expected<bool, std::string> receiveUntil(std::chrono::milliseconds timeout, Enough enough);

    std::string m_host;
    NetPrinterOptions m_options;
    int m_fd = -1;
    Answers m_status = Answers::Unknown;
    Answers m_processId = Answers::Unknown;
    // Bytes the printer sent on this connection and not yet used.
    std::string m_inbox;
    int m_lastProcessId = 0;
};

} // namespace ktv
