/*
 * Builds the room-side workers a login runs and fills them into the worker factories the shell
 * left empty. Each factory lambda captures this object, so the song-order queue and the YinChuang
 * link it owns are shared by every login's workers. The server-request and song-order workers each
 * get a RoomSongControl of their own from songDeps, whose pause runs through the worker's thread
 * so a stop cuts the wait short. Monitor lines reach the page only when the login shows logs and
 * has a messenger.
 */
#include "terminal/TRoomSide.h"

#include "foundation/DailyLog.h"
#include "rooms/TDianGeThread.h"
#include "rooms/THttpThread.h"
#include "rooms/TRoomCodeThread.h"
#include "shell/window/PageMessenger.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace ktv {

namespace {

// The YinChuang link as a login's worker: stopping it closes the link's
// ports, so the next login can bind them again.
class YinChuangWorker : public TerminalWorker {
public:
    explicit YinChuangWorker(YinChuangLink &link) : m_link(link) {}
    void stop() override { m_link.clearYinChuangThread(); }

private:
    YinChuangLink &m_link;
};

// Room control whose pauses end when `pause` says the worker is stopping.
RoomSongDeps pausingWith(RoomSongDeps deps, std::function<bool(std::chrono::milliseconds)> pause)
{
    // Overwrites whatever pause the deps carried (songDeps leaves it empty), so each control built
    // here pauses through its own worker.
    deps.delay = std::move(pause);
    return deps;
}

// The server request worker, with a room control of its own.
class HttpWorker : public TerminalWorker {
public:
    // The control pauses on the worker's thread through the worker, so a new
    // login or the exit does not wait out YinChuang's status-query second.
    HttpWorker(RoomSongDeps deps, const WorkerLogin &login)
        : m_control(pausingWith(std::move(deps), [this](std::chrono::milliseconds t) { return m_thread.pause(t); })),
          m_thread(HttpThreadDeps{login.context.sysset, login.context.api, m_control, login.context.clock,
                                  &login.context.debug})
    {
        m_thread.start();
    }
    void stop() override { m_thread.stop(); }
    void inRequire(const std::string &kind, const std::string &text) override { m_thread.inRequire(kind, text); }

private:
    // Must stay declared before m_thread: members are built in declaration order, so the thread is
    // handed a finished control, and destroyed in reverse, so the thread goes before the control
    // it uses.
    RoomSongControl m_control;
    THttpThread m_thread;
};

// The song-order worker on the program's record queue.
class DianGeWorker : public TerminalWorker {
public:
    DianGeWorker(RoomSongDeps deps, const WorkerLogin &login, DianGeQueue &queue,
                 std::function<void(const std::string &)> log)
        : m_control(pausingWith(std::move(deps), [this](std::chrono::milliseconds t) { return m_thread.pause(t); })),
          m_thread(DianGeDeps{login.context.sysset, login.context.api, m_control, queue, std::move(log),
                              &login.context.debug, {}})
    {
        m_thread.start();
    }
    void stop() override { m_thread.stop(); }
    void inDianGe(const std::string &text) override { m_thread.inDianGe(text); }
    void refreshRoomList() override { m_thread.refreshRoomList(); }

private:
    // Same declaration-order rule as in HttpWorker: the control before the thread.
    RoomSongControl m_control;
    TDianGeThread m_thread;
};

// The room-code worker; its results reach the page through the messenger.
class RoomCodeWorker : public TerminalWorker {
public:
    explicit RoomCodeWorker(RoomCodeDeps deps) : m_thread(std::move(deps)) { m_thread.start(); }
    void stop() override { m_thread.stop(); }
    void inRequire(const std::string &kind, const std::string &text) override { m_thread.inRequire(kind, text); }

private:
    TRoomCodeThread m_thread;
};

// Returns an empty function when logging is off or there is no messenger; otherwise a lambda
// holding the raw messenger pointer, so the messenger must outlive any worker given it.
std::function<void(const std::string &)> monitorOf(const WorkerLogin &login)
{
    if (!login.showLog || !login.messenger)
        return {};
    PageMessenger *messenger = login.messenger;
    return [messenger](const std::string &line) { messenger->monitorLine(line); };
}

} // namespace

TRoomSide::TRoomSide(HttpApi &api) : m_yinChuang(api) {}

TRoomSide::~TRoomSide() = default;

void TRoomSide::fillMissing(WorkerFactories &factories)
{
    // Only empty slots are filled, so a factory the caller set wins; callPhone and huiJinCard are
    // never filled here.
    if (!factories.yinChuang)
        factories.yinChuang = [this](const WorkerLogin &login) { return startYinChuang(login); };
    if (!factories.http)
        factories.http = [this](const WorkerLogin &login) { return startHttp(login); };
    if (!factories.roomCode)
        factories.roomCode = [this](const WorkerLogin &login) { return startRoomCode(login); };
    if (!factories.dianGe)
        factories.dianGe = [this](const WorkerLogin &login) { return startDianGe(login); };
}

RoomSongDeps TRoomSide::songDeps(const WorkerLogin &login)
{
    TerminalContext &context = login.context;
    // The braces must follow RoomSongDeps' member order; YinChuang box commands go through the
    // link owned by this object, captured by the lambda.
    return RoomSongDeps{
        context.sysset,
        context.api,
        [this](const std::string &roomIp, const std::string &cmd) { m_yinChuang.sendYinChuangControl(roomIp, cmd); },
        StbPlugin(context.deployment.stbPluginPath),
        context.clock,
        // Each worker puts in its own stop-aware pause.
        {},
        monitorOf(login),
    };
}

std::unique_ptr<TerminalWorker> TRoomSide::startYinChuang(const WorkerLogin &login)
{
    TerminalContext &context = login.context;
    YinChuangSettings settings = YinChuangSettings::fromLogin(context.sysset, context.deployment, login.showLog);
    TSysset *sysset = &context.sysset;
    // Read through std::atomic_ref on every call rather than copied now, so the link's threads see
    // later writes to bNewErp without a lock.
    settings.newErp = [sysset] { return std::atomic_ref<bool>(sysset->bNewErp).load(); };
    settings.monitorLine = monitorOf(login);
    // A failed start is only logged; the worker is still returned, so stopWorkers still calls
    // clearYinChuangThread on whatever the attempt left open.
    if (auto started = m_yinChuang.initYinChuang(settings); !started)
        Log("音创连接:" + started.error());
    return std::make_unique<YinChuangWorker>(m_yinChuang);
}

std::unique_ptr<TerminalWorker> TRoomSide::startHttp(const WorkerLogin &login)
{
    return std::make_unique<HttpWorker>(songDeps(login), login);
}

std::unique_ptr<TerminalWorker> TRoomSide::startDianGe(const WorkerLogin &login)
{
    return std::make_unique<DianGeWorker>(songDeps(login), login, m_dianGeQueue, monitorOf(login));
}

std::unique_ptr<TerminalWorker> TRoomSide::startRoomCode(const WorkerLogin &login)
{
    // The two empty slots are the result callbacks; they are filled below only when there is a
    // messenger and stay empty otherwise.
    RoomCodeDeps deps{login.context.sysset, login.context.api, login.context.clock, {}, {}, monitorOf(login),
                      &login.context.debug};
    if (PageMessenger *messenger = login.messenger) {
        deps.queryRoomCodeResult = [messenger](const std::string &r) { messenger->queryRoomCodeResult(r); };
        deps.orderVerifyResult = [messenger](const std::string &r) { messenger->orderVerifyResult(r); };
    }
    return std::make_unique<RoomCodeWorker>(std::move(deps));
}

} // namespace ktv
