#pragma once
// TYinChuangControl: the terminal's command link to the YinChuang room boxes.
//
// On start it binds the control port (7000) on the terminal's address and
// asks every box for the installation's access code ("GET_KONE_CODE" to the
// broadcast address, box port then the alternate box port). The first reply
// without "#" sets the access code: the first 8 hex digits of the MD5 of the
// reply followed by the configured suffix. It is learned once per
// YinChuangAccessCode (the link keeps one for the whole run); until then the
// configured default code is used.
//
// inControl queues "<roomIp>|<code><command>" (the code as it is when
// queued); an identical entry still waiting is dropped. The control thread
// sends the part after "|" to the room, box port then the alternate port.
//
// A room-state report from a box ("<any>#ROOM#<any>#ON|OFF...") is written
// to the cloud's open log and confirmed to the cloud
// ("/front/room/openFlag/confirm" with {"Flag","R_IP"}), at most
// kYinChuangReportBurst at once and kYinChuangReportPerSecond after that;
// a report beyond the pace is refused (once per episode in the daily log).
// The control port takes datagrams of up to kYinChuangDatagramMax bytes.
//
// Threads: construct, start and stop on the owning thread; inControl from
// any thread, returns at once. The worker and the listener catch everything.

#include "foundation/HttpApi.h"
#include "foundation/LimitEpisode.h"
#include "foundation/SafeStrings.h"
#include "foundation/UdpEndpoint.h"
#include "rooms/TokenBucket.h"
#include "rooms/YinChuangSettings.h"

#include <tl/expected.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace ktv {

// The installation's access code, kept across set-ups of the link.
// Thread-safe.
class YinChuangAccessCode {
public:
    // The code in use: the learned one, else `defaultCode`.
    std::string current(const std::string &defaultCode) const;
    // Learn from a code reply unless a code was learned before; true when
    // this reply set it.
    bool learn(const std::string &reply, const std::string &suffix);
    bool learned() const;

private:
    mutable std::mutex m_lock;
    bool m_learned = false;
    std::string m_code;
};

// The code a reply gives: first 8 lower-case hex digits of MD5(reply + suffix).
std::string yinChuangCodeFrom(const std::string &reply, const std::string &suffix);

// A queue entry as the monitor shows it: the access code masked.
std::string yinChuangEntryForLog(const std::string &entry);

class TYinChuangControl {
public:
    // `api` and `code` must outlive the object.
    TYinChuangControl(HttpApi &api, YinChuangSettings settings, YinChuangAccessCode &code);
    // stop().
    ~TYinChuangControl();
    TYinChuangControl(const TYinChuangControl &) = delete;
    TYinChuangControl &operator=(const TYinChuangControl &) = delete;

    // Bind the control port, send the code requests, start the thread. The
    // error says which port could not be bound; nothing runs then.
    [[nodiscard]] tl::expected<void, std::string> start();
    // End the thread and close the port; queued commands are dropped.
    // Idempotent.
    void stop();

    // Queue one command for a room box. False when it was dropped: an
    // identical entry is waiting, or the room address is empty.
    bool inControl(const std::string &roomIp, const std::string &cmd);

    // Entries waiting (tests and diagnostics).
    std::size_t waiting() const { return FQueue.Count(); }
    int controlPort() const { return m_udp.localPort(); }
    // Room-state reports refused beyond the pace, and datagrams refused as
    // too long, so far.
    std::size_t reportsRefused() const { return std::size_t(m_reportsOverPace.refusals()); }
    std::size_t datagramsRefused() const { return m_udp.refused(); }

private:
    void execute();
    void sendEntry(const std::string &entry);
    void onDatagram(const std::string &bytes, const std::string &senderIp);
    void roomState(const std::string &flag, const std::string &senderIp, const std::string &text);
    void monitor(const std::string &line) const;

    HttpApi &m_api;
    const YinChuangSettings m_settings;
    YinChuangAccessCode &m_code;
    TSafeStrings FQueue;
    std::mutex m_sendLock;
    UdpEndpoint m_udp;
    TokenBucket m_reportPace;
    LimitEpisode m_reportsOverPace;
    std::atomic<bool> m_terminated{false};
    std::thread m_thread;
};

} // namespace ktv
