#pragma once
// TRoomSide: what the terminal keeps of the rooms' song systems for the
// whole run, and the room workers it gives each login: the song-order worker
// (its record queue lives here, so records outlast a login), the server
// request worker, the room-code worker and the YinChuang link (its learned
// access code outlasts a login; each login's YinChuang worker sets the link
// up and tears it down again). Each worker has a room control of its own.
//
// Threads: created and used on the main thread; the workers it makes run
// their own threads. The object must outlive every worker it made.

#include "foundation/HttpApi.h"
#include "rooms/DianGeQueue.h"
#include "rooms/RoomSongControl.h"
#include "rooms/YinChuangLink.h"
#include "terminal/TTerminalWorkers.h"

#include <memory>

namespace ktv {

class TRoomSide {
public:
    // `api` must outlive this object.
    explicit TRoomSide(HttpApi &api);
    ~TRoomSide();

    // Fill every factory the caller left empty with the room worker of that
    // kind, where one exists.
    void fillMissing(WorkerFactories &factories);

    // Room control as a worker of the login uses it: the login's settings
    // and cloud client, commands for YinChuang boxes through the link, the
    // deployment's set-top-box plugin, monitor lines when "显示日志" is on.
    // The pause is left to the worker, which makes it end on its stop.
    RoomSongDeps songDeps(const WorkerLogin &login);

    YinChuangLink &yinChuangLink() { return m_yinChuang; }

    DianGeQueue &dianGeQueue() { return m_dianGeQueue; }

private:
    std::unique_ptr<TerminalWorker> startYinChuang(const WorkerLogin &login);
    std::unique_ptr<TerminalWorker> startHttp(const WorkerLogin &login);
    std::unique_ptr<TerminalWorker> startRoomCode(const WorkerLogin &login);
    std::unique_ptr<TerminalWorker> startDianGe(const WorkerLogin &login);

    YinChuangLink m_yinChuang;
    DianGeQueue m_dianGeQueue;
};

} // namespace ktv
