#include "rooms/TDianGeThread.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "rooms/SongSystemMode.h"

#include <QDateTime>

#include <exception>
#include <utility>

namespace ktv {

namespace {

using Json = nlohmann::ordered_json;

} // namespace

TDianGeThread::TDianGeThread(DianGeDeps deps) : m_deps(std::move(deps)) {}

TDianGeThread::~TDianGeThread()
{
    stop();
}

void TDianGeThread::start()
{
    std::lock_guard lock(m_lifeLock);
    if (m_thread.joinable())
        return;
    m_terminated = false;
    // The worker's first step loads the whole list anyway.
    m_refresh = false;
    m_thread = std::thread([this] { Execute(); });
}

void TDianGeThread::stop()
{
    m_terminated = true;
    m_deps.queue.wake();
    std::lock_guard lock(m_lifeLock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool TDianGeThread::running() const
{
    std::lock_guard lock(m_lifeLock);
    return m_thread.joinable() && !m_terminated;
}

void TDianGeThread::inDianGe(const std::string &text)
{
    try {
        if (m_deps.queue.inDianGe(text))
            show("插入控点歌：" + text);
    } catch (...) {
        // Out of memory on a producer's thread: the record comes back with
        // the cloud's next list.
    }
}

void TDianGeThread::refreshRoomList()
{
    m_refresh = true;
    m_deps.queue.wake();
}

bool TDianGeThread::pause(std::chrono::milliseconds length)
{
    // stop() wakes the queue's waiters after setting the flag, so the pause
    // sees it; records pushed meanwhile wake it only to wait on.
    const auto stopping = [this] { return m_terminated.load(); };
    m_deps.queue.pause(length, stopping);
    return !stopping();
}

void TDianGeThread::Execute()
{
    // A login or the exit must not wait out a cloud or song server time-out:
    // stopping ends the call in flight. A record cut short this way is not
    // confirmed, so the cloud lists it again.
    ScopedHttpAbort abortOnStop(&m_terminated);
    int idle = 0;
    bool first = true;
    while (!m_terminated) {
        try {
            if (first) {
                first = false;
                loadList(false);
                if (m_deps.queue.claimIdentifiersReport())
                    reportIdentifiers();
                continue;
            }
            step(idle);
        } catch (const std::exception &e) {
            recordException(std::string("控点歌线程异常:") + e.what());
            // A fault that repeats must not turn into a busy loop.
            m_deps.queue.pause(m_deps.timings.idleWait, [this] { return m_terminated.load(); });
        } catch (...) {
            recordException("控点歌线程异常:unknown exception");
            m_deps.queue.pause(m_deps.timings.idleWait, [this] { return m_terminated.load(); });
        }
    }
}

void TDianGeThread::step(int &idle)
{
    if (m_refresh.exchange(false)) {
        loadList(false);
        return;
    }
    std::string record;
    const bool took = m_deps.queue.waitTake(record, m_deps.timings.idleWait,
                                            [this] { return m_terminated.load() || m_refresh.load(); });
    if (took) {
        idle = 0;
        m_deps.control.controlRoomSong(record);
        return;
    }
    if (m_terminated || m_refresh)
        return;
    // Records lost on the way (a push missed, a song system that failed)
    // are still on the cloud's list; a quiet spell is the time to ask.
    if (++idle > m_deps.timings.idleLimit) {
        idle = 0;
        loadList(true);
    }
}

void TDianGeThread::loadList(bool withDiff)
{
    const TSysset &s = m_deps.sysset;
    if (s.sMasterDevice != "1" || !s.bDianGeShouKaiGuanFangKongZhi)
        return;
    const std::string body = withDiff ? dumpJson(Json{{"Diff", "45"}}) : "{}";
    const std::string reply = m_deps.http.PostWebPage(s.URL + "/front/room/openFlag/list", {body});
    show("获取控点歌列表：" + reply);

    const Json j = parseJson(reply);
    if (j.is_discarded() || !j.is_object())
        return;
    if (!GetJsonValue(j, "msg").empty()) {
        Log("获取未执行开关房列表失败:返回:[" + reply + "]");
        return;
    }
    const auto data = j.find("data");
    if (data == j.end() || !data->is_array())
        return;
    for (const auto &element : *data)
        inDianGe(dumpJson(element));
}

void TDianGeThread::reportIdentifiers()
{
    const TSysset &s = m_deps.sysset;
    if (songSystemMode(s) != SongSystemMode::SongServer)
        return;
    const std::string reply = m_deps.http.GetWebPage("http://" + s.sDianGeFuWuQiIP + ":" +
                                                     std::to_string(m_deps.timings.presearchPort) +
                                                     "/auth/presearch");
    const Json j = parseJson(reply);
    if (j.is_discarded())
        return;
    const std::string storeId = GetJsonValue(j, "data.store_id");
    if (storeId.empty())
        return;
    const Json body = {{"KTVID", storeId}, {"DogID", GetJsonValue(j, "data.hash_id")}};
    m_deps.http.PostWebPage(s.URL + "/system/setKTVID", {dumpJson(body)});
}

void TDianGeThread::show(const std::string &text) const
{
    if (m_deps.log)
        m_deps.log(text);
}

void TDianGeThread::recordException(const std::string &what) const
{
    try {
        Log(what);
        if (!m_deps.debug)
            return;
        const Json record = {{"Time", QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString()},
                             {"Exception", what}};
        m_deps.debug->PushAlwaysRequest("2" + dumpJson(record));
    } catch (...) {
        // Diagnostics only; the worker goes on without them.
    }
}

} // namespace ktv
