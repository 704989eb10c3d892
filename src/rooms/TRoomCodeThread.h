#pragma once
// TRoomCodeThread: the room-code worker. Venues that pay the music rights
// collective through the rooms' set-top boxes ask each box for the room's
// payment QR code ("05") and for the offline verification of a payment
// order code ("06"). Each answer becomes a result record that goes to the
// cloud ("/front/room/association/notify") and, when the page is waiting
// for it ("noticeCash" "1"), to the page.
//
// Record: {"R_ID", "R_IP", ["orderCode",] "Content": {"name", "time",
// "request", "response"}}; "request" and "response" are the body and the
// box's reply as JSON values, left out when they are not JSON. A box that
// does not answer gives the HTTP client's error reply, which is JSON, so the
// page and the cloud learn of the failure from the record.
//
// Threads: start() and stop() from the owner's thread; inRequire() from any
// thread, returns at once. The worker thread makes every HTTP call and calls
// the page and log functions; those may block (the page functions wait for
// the main thread). stop() is prompt: a call to a hung box or cloud is
// aborted within about 100 ms. Nothing throws.

#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ktv {

struct RoomCodeDeps {
    // URL (cloud base), sDianGeAppId and sDianGeSignKey (the box signature),
    // sYinYueBanQuanJiaoFei (the room list is loaded only when "1").
    TSysset &sysset;
    HttpApi &http;
    const Clock &clock = SystemClock::instance();
    // The page's "onQueryRoomCodeResult" and "onOrderVerifyResult" with the
    // record text. Empty: the result is not handed on.
    std::function<void(const std::string &)> queryRoomCodeResult;
    std::function<void(const std::string &)> orderVerifyResult;
    // The on-screen log; empty when the show-log switch is off.
    std::function<void(const std::string &)> log;
    // Exceptions caught by the loop are recorded here ("2" records); may be null.
    DebugSink *debug = nullptr;
    // How long the loop waits for work before looking again.
    std::chrono::milliseconds idleWait{1000};
};

class TRoomCodeThread {
public:
    explicit TRoomCodeThread(RoomCodeDeps deps);
    ~TRoomCodeThread();
    TRoomCodeThread(const TRoomCodeThread &) = delete;
    TRoomCodeThread &operator=(const TRoomCodeThread &) = delete;

    // Starts the worker, which first loads the room list (when music rights
    // payment is on) and asks every room's box for its QR code. Once only.
    void start();
    // Ends the worker and waits for it; idempotent. Queued requests are
    // dropped.
    void stop();

    // Queues apiType + id; nothing when id is empty, or when a waiting
    // request carries the same id. Unknown codes are dropped by the worker.
    void inRequire(const std::string &apiType, const std::string &id);

    // The two box operations, one request each; used by the loop. Blocking.
    void requireRoomCode(const std::string &payload);
    void requireOrderVerify(const std::string &payload);

    // How many requests are waiting.
    std::size_t queued() const;

private:
    void Execute();
    void loadRoomList();
    void require(const std::string &payload, bool verify);
    void show(const std::string &text) const;
    void recordFailure(const char *where, const std::string &what) const;
    std::string takeLine();

    RoomCodeDeps m_deps;
    std::deque<std::string> FQueue;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The signed box address: "http://<boxIp>:2007<apiName>?<query>&sign=<md5
// of query + signKey>". Pure.
std::string boxUrl(const std::string &boxIp, const std::string &apiName, const std::string &query,
                   const std::string &signKey);

// The result record as sent to the cloud and the page. Pure.
std::string roomCodeRecord(const std::string &roomId, const std::string &roomIp, const std::string *orderCode,
                           const std::string &name, const std::string &time, const std::string &request,
                           const std::string &response);

} // namespace ktv
