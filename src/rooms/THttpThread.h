#pragma once
// THttpThread: the server request worker. Room operations asked for by the
// cloud's pushes and by the page talk to song systems and servers that may
// be slow or absent, so they are queued here and carried out one after the
// other on the worker's own thread:
//
//   "00" requireHttp                 {"httpUrl", "httpPost"}: the page's POST,
//                                    forwarded without the cloud headers
//   "01" requireOpenRoom             an open-flag record -> controlRoomSong
//   "02" requireRoomCaption          a caption request -> sendRoomCaption
//   "03" requireCancelCall           {"R_ID", "R_IP"}: the song server ends a
//                                    room's service call
//   "04" requireLimitedTimeDiscount  {"R_ID", "R_IP", "pic", "main_title",
//                                    "sub_title", "qr_code", "show_time"}:
//                                    an offer on the room's screens
//
// "03" and "04" exist only on the song server; in any other song-system mode
// they send nothing and write no open log. A line with another code, and a
// payload that is not JSON, are dropped.
//
// Threads: start and stop from the owning (main) thread; inRequire from any
// thread, it returns at once. stop() ends an HTTP call in flight within
// about 100 ms and joins; a room control pausing through pause() (YinChuang's
// one second before the status query) is woken at once and ends its
// operation there. The worker survives anything
// a request can throw: it records the fault ("2" in the debug store, and the
// daily log) and takes the next line. Nothing throws out of this class.

#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "rooms/RoomSongControl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ktv {

struct HttpThreadDeps {
    // Song-system switches, song server address and keys.
    TSysset &sysset;
    HttpApi &http;
    // May be shared with the song-order worker.
    RoomSongControl &control;
    // The song server's "stime".
    const Clock &clock = SystemClock::instance();
    // Exception records ("2"); may be null.
    DebugSink *debug = nullptr;
    // How long one idle pass waits for a line before looking at the stop
    // flag again (a new line or stop() wakes it at once).
    std::chrono::milliseconds idleWait{1000};
};

class THttpThread {
public:
    explicit THttpThread(HttpThreadDeps deps);
    // stop().
    ~THttpThread();
    THttpThread(const THttpThread &) = delete;
    THttpThread &operator=(const THttpThread &) = delete;

    // Starts the worker; a second start while running does nothing.
    void start();
    // Ends the worker and waits for it. Lines still queued are discarded: a
    // room operation asked for before a new login must not run after it.
    // Idempotent.
    void stop();
    bool running() const;

    // Queues the line apiType + id. Nothing is queued when id is empty, or
    // when a line with the same id is still waiting (whatever its code): the
    // page asking twice for one room operation gets it once. Returns whether
    // the line was queued.
    bool inRequire(const std::string &apiType, const std::string &id);
    // Lines waiting, for monitoring.
    std::size_t pending() const;

    // The room control's pause when it runs on this worker (its delay):
    // waits `length` on the calling thread, or less when stop() is asked
    // meanwhile. Returns true when the whole pause passed, false when
    // stopping (at once if stop() came before the call).
    bool pause(std::chrono::milliseconds length);

private:
    void Execute();
    bool takeLine(std::string &apiType, std::string &id);
    void dispatch(const std::string &apiType, const std::string &id);
    void requireHttp(const std::string &payload);
    void requireCancelCall(const std::string &payload);
    void requireLimitedTimeDiscount(const std::string &payload);
    std::string postToSongServer(const std::string &path, const std::string &roomIp, const std::string &body);
    void recordException(const std::string &what, const std::string &apiType, const std::string &id) const;

    HttpThreadDeps m_deps;
    std::atomic<bool> m_terminated{false};

    mutable std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::pair<std::string, std::string>> FQueue;

    mutable std::mutex m_lifeLock;
    std::thread m_thread;
};

} // namespace ktv
