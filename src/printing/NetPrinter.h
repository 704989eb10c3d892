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
// Owned and used by one print worker on its thread; not thread-safe. Nothing
// throws; failures come back as a message.

#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace ktv {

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

    const std::string &host() const { return m_host; }
    int port() const { return m_options.port; }

private:
    [[nodiscard]] tl::expected<void, std::string> setSocketOptions();

    std::string m_host;
    NetPrinterOptions m_options;
    int m_fd = -1;
};

} // namespace ktv
