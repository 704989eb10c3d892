#pragma once
// YinChuangLink: the terminal's whole YinChuang link, set up after a login
// with the YinChuang function flag and torn down before the next one.
//
//   initYinChuang   stops what runs, then starts the command link
//                   (TYinChuangControl) and, on the master terminal only,
//                   three task threads on one queue and the listeners for
//                   drink orders (7600) and service calls (7912), all bound
//                   to the terminal's address.
//   sendYinChuangControl  what room control hands a box command to.
//   clearYinChuangThread  stops and frees all of it; the ports are closed,
//                   so setting the link up again never fails on them.
//
// The learned access code lives as long as this object (the whole run), so
// a second set-up does not forget it.
//
// A datagram on a listener is queued as "<senderIp>#<replyPort>#<text>"
// for the task threads; nothing a datagram holds ends a listener. Every
// port takes datagrams of up to kYinChuangDatagramMax bytes; the limits of
// the queue and of the forwarding calls are YinChuangTasks's
// (YinChuangLimits.h).
//
// Threads: initYinChuang and clearYinChuangThread on the owning thread (the
// login's); sendYinChuangControl from any thread, returns at once, drops the
// command when no link runs. Nothing throws.

#include "foundation/HttpApi.h"
#include "foundation/UdpEndpoint.h"
#include "rooms/TYinChuangControl.h"
#include "rooms/TYinChuangThread.h"
#include "rooms/YinChuangSettings.h"

#include <tl/expected.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace ktv {

class YinChuangLink {
public:
    // `api` must outlive the link.
    explicit YinChuangLink(HttpApi &api);
    // clearYinChuangThread.
    ~YinChuangLink();
    YinChuangLink(const YinChuangLink &) = delete;
    YinChuangLink &operator=(const YinChuangLink &) = delete;

    // Set up the link. The error names the port that could not be bound;
    // what could be started still runs (a terminal whose 7600 is taken still
    // sends room commands).
    [[nodiscard]] tl::expected<void, std::string> initYinChuang(const YinChuangSettings &settings);
    void clearYinChuangThread();
    // Queue a command for a room box; false when it was dropped (no link,
    // or the same command is still waiting).
    bool sendYinChuangControl(const std::string &roomIp, const std::string &sCmd);

    bool running() const;
    // The access code commands are sent with now.
    std::string accessCode() const;
    bool codeLearned() const { return m_code.learned(); }
    // Listener ports; 0 when not listening.
    int foodPort() const { return udpYinChuangFood.localPort(); }
    int gongGuanPort() const { return udpYinChuangGongGuan.localPort(); }
    std::size_t taskThreads() const;
    // Forwarding tasks waiting, and refused so far as the queue was full
    // (0 when no tasks run).
    std::size_t tasksWaiting() const;
    std::size_t tasksRefused() const;
    // Datagrams refused as too long on the link's ports so far (the control
    // port's since the last set-up).
    std::size_t datagramsRefused() const;

private:
    void udpYinChuangFoodUDPRead(const std::string &bytes, const std::string &senderIp);
    void udpYinChuangGongGuanUDPRead(const std::string &bytes, const std::string &senderIp);
    // Hand a text to the tasks; false when the full queue refused it.
    bool queue(const std::string &senderIp, int replyPort, const std::string &text);
    void monitor(const std::string &line) const;

    HttpApi &m_api;
    YinChuangSettings m_settings;
    YinChuangAccessCode m_code;
    // Guards the pointers below against sendYinChuangControl from workers.
    mutable std::mutex m_lock;
    std::unique_ptr<TYinChuangControl> FYinChuangControl;
    std::unique_ptr<YinChuangTasks> m_tasks;
    std::array<std::unique_ptr<TYinChuangThread>, 3> FAryYinChuangThread;
    UdpEndpoint udpYinChuangFood;
    UdpEndpoint udpYinChuangGongGuan;
};

} // namespace ktv
