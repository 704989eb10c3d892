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

class PrinterListener {
public:
    using JobHandler = std::function<void(const std::string &bytes, bool cutShort)>;

    PrinterListener(std::string address, int port, FaultMode mode, size_t closeAfterBytes);
    ~PrinterListener();
    PrinterListener(const PrinterListener &) = delete;
    PrinterListener &operator=(const PrinterListener &) = delete;

    // Binds; returns the port (the chosen one when asked for 0).
    [[nodiscard]] tl::expected<int, std::string> bind();
    void run(const JobHandler &onJob);
    void stop() { m_stop = true; }

private:
    std::string readJob(int fd, bool &cutShort);

    std::string m_address;
    int m_port;
    FaultMode m_mode;
    size_t m_closeAfter;
    int m_listenFd = -1;
    std::atomic<bool> m_stop{false};
};

} // namespace ktv::printersim
