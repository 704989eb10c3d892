#pragma once
// TDianGeThread: the song-order worker of the venue's master terminal. Every
// room open or close decided in the cloud must reach the room's song system
// even when a push was lost or the terminal was off, so the worker takes
// open-flag records from two sources: the "/control/" pushes (inDianGe) and
// the cloud's list of records not yet confirmed ("/front/room/openFlag/list",
// loaded when the worker starts, when the push link is back, and with
// "Diff" "45" after every 91 idle passes). It carries them out one at a
// time with RoomSongControl::controlRoomSong, which confirms what succeeded;
// what failed comes back with a later list. Once per program run it also
// reports the song server's store identifiers to the cloud
// ("/system/setKTVID", from the pre-search on port 8888).
//
// Threads: start and stop from the owning (main) thread; inDianGe and
// refreshRoomList from any thread, they return at once. All cloud and song
// server calls run on the worker's own thread. stop() ends a call in flight
// within about 100 ms, wakes a room control pausing through pause() (which
// then ends its operation) and joins. The worker survives anything a record or a
// reply can throw. Nothing throws out of this class.

#include "foundation/DebugSink.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "rooms/DianGeQueue.h"
#include "rooms/RoomSongControl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ktv {

struct DianGeTimings {
    // One idle pass: how long the worker waits for a record.
    std::chrono::milliseconds idleWait{1000};
    // Idle passes in a row after which the list is loaded with "Diff" "45"
    // (on the pass that exceeds this count).
    int idleLimit = 90;
    // Port of the song server's pre-search service.
    int presearchPort = 8888;
};

struct DianGeDeps {
    // Master device, song-system switches, song server address, cloud base.
    TSysset &sysset;
    HttpApi &http;
    // May be shared with the server request worker.
    RoomSongControl &control;
    // The program's queue, owned by the terminal; outlives the worker.
    DianGeQueue &queue;
    // The on-screen log; empty when the show-log switch is off.
    std::function<void(const std::string &)> log;
    // Exception records ("2"); may be null.
    DebugSink *debug = nullptr;
    DianGeTimings timings;
};

class TDianGeThread {
public:
    explicit TDianGeThread(DianGeDeps deps);
    // stop().
    ~TDianGeThread();
    TDianGeThread(const TDianGeThread &) = delete;
    TDianGeThread &operator=(const TDianGeThread &) = delete;

    // Starts the worker; its first step loads the list without "Diff".
    // A second start while running does nothing.
    void start();
    // Ends the worker and waits for it; records still queued stay in the
    // queue for the next worker. Idempotent.
    void stop();
    bool running() const;

    // A pushed open-flag record: queued unless the same text is already
    // waiting (logged "插入控点歌：..." when the show-log switch is on).
    void inDianGe(const std::string &text);
    // The push link is back: the worker loads the list without "Diff" as
    // its next step.
    void refreshRoomList();

    // The room control's pause when it runs on this worker (its delay):
    // waits `length` on the calling thread, or less when stop() is asked
    // meanwhile. Returns true when the whole pause passed, false when
    // stopping (at once if stop() came before the call).
    bool pause(std::chrono::milliseconds length);

private:
    void Execute();
    void step(int &idle);
    void loadList(bool withDiff);
    void reportIdentifiers();
    void show(const std::string &text) const;
    void recordException(const std::string &what) const;

    DianGeDeps m_deps;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_refresh{false};
    mutable std::mutex m_lifeLock;
    std::thread m_thread;
};

} // namespace ktv
