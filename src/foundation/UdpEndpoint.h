#pragma once
// UdpEndpoint: one UDP socket bound to a local address and port, with an
// optional listener thread that hands every datagram to a handler.
//
// The listener survives everything a LAN can send: empty, oversized or
// binary datagrams, socket errors and exceptions thrown by the handler are
// recorded in the daily log and the listener reads on. Only close() ends it.
// An endpoint opened with a longest datagram refuses longer ones whole: they
// never reach the handler, and the daily log tells once per episode.
//
// Threads: open and close from one owning thread; sendTo from any thread
// (one sendto per call, atomic for datagrams). The handler runs on the
// listener thread. Nothing throws.

#include "foundation/LimitEpisode.h"

#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ktv {

class UdpEndpoint {
public:
    // bytes as received, sender address in dotted form, sender port.
    using Handler = std::function<void(const std::string &bytes, const std::string &senderIp, int senderPort)>;

    UdpEndpoint() = default;
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint &) = delete;
    UdpEndpoint &operator=(const UdpEndpoint &) = delete;

    // Bind `ip` (empty: every address) and `port` (0: any free port). With a
    // handler, a listener thread starts. `name` labels the log lines. An
    // endpoint already open is closed first. The error names the address and
    // port that could not be bound. `maxDatagram` (0: any length) is the
    // longest datagram handed to the handler.
    [[nodiscard]] tl::expected<void, std::string> open(const std::string &ip, int port, bool broadcast,
                                                       Handler handler, std::string name,
                                                       std::size_t maxDatagram = 0);
    // Send one datagram; false when the endpoint is closed, the address is
    // not an IPv4 address or the send failed.
    bool sendTo(const std::string &bytes, const std::string &ip, int port) const;
    // Stop the listener and close the socket. Idempotent.
    void close();

    bool isOpen() const { return m_fd >= 0; }
    // The bound port (the one chosen when 0 was asked for); 0 when closed.
    int localPort() const { return m_port; }
    // Datagrams handed to the handler so far.
    std::size_t received() const { return m_received.load(); }
    // Datagrams refused as longer than maxDatagram so far.
    std::size_t refused() const { return m_refused.load(); }

private:
    void listen();

    int m_fd = -1;
    int m_wakeFd = -1;
    int m_port = 0;
    std::string m_name;
    Handler m_handler;
    std::size_t m_maxDatagram = 0;
    std::unique_ptr<LimitEpisode> m_tooLong;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_received{0};
    std::atomic<std::size_t> m_refused{0};
    std::thread m_listener;
};

} // namespace ktv
