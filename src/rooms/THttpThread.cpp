#include "rooms/THttpThread.h"

#include "rooms/SignedQuery.h"
#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "foundation/TimeConv.h"
#include "rooms/SongSystemMode.h"

#include <cctype>
#include <exception>

namespace ktv {

namespace {

using Json = nlohmann::ordered_json;

} // namespace

THttpThread::THttpThread(HttpThreadDeps deps) : m_deps(std::move(deps)) {}

THttpThread::~THttpThread()
{
    stop();
}

void THttpThread::start()
{
    std::lock_guard lock(m_lifeLock);
    if (m_thread.joinable())
        return;
    m_terminated = false;
    m_thread = std::thread([this] { Execute(); });
}

void THttpThread::stop()
{
    {
        // Set under the queue lock so a worker between its check and its
        // wait cannot miss the wake-up.
        std::lock_guard lock(m_queueLock);
        m_terminated = true;
        FQueue.clear();
    }
    m_queueChanged.notify_all();
    std::lock_guard lock(m_lifeLock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool THttpThread::running() const
{
    std::lock_guard lock(m_lifeLock);
    return m_thread.joinable() && !m_terminated;
}

bool THttpThread::inRequire(const std::string &apiType, const std::string &id)
{
    if (id.empty())
        return false;
    {
        std::lock_guard lock(m_queueLock);
        for (const auto &line : FQueue)
            if (line.second == id)
                return false;
        FQueue.emplace_back(apiType, id);
    }
    m_queueChanged.notify_one();
    return true;
}

std::size_t THttpThread::pending() const
{
    std::lock_guard lock(m_queueLock);
    return FQueue.size();
}

bool THttpThread::pause(std::chrono::milliseconds length)
{
    // The worker's own wake-up: stop() sets the flag under this lock and
    // notifies, and while the worker pauses it waits nowhere else. A line
    // queued meanwhile wakes it too; the predicate sends it back to wait.
    std::unique_lock lock(m_queueLock);
    return !m_queueChanged.wait_for(lock, length, [this] { return m_terminated.load(); });
}

bool THttpThread::takeLine(std::string &apiType, std::string &id)
{
    std::unique_lock lock(m_queueLock);
    m_queueChanged.wait_for(lock, m_deps.idleWait, [this] { return m_terminated || !FQueue.empty(); });
    if (m_terminated || FQueue.empty())
        return false;
    apiType = std::move(FQueue.front().first);
    id = std::move(FQueue.front().second);
    FQueue.pop_front();
    return true;
}

void THttpThread::Execute()
{
    // Every call of this thread, the room control's included, ends within
    // about 100 ms once stop() is asked for, instead of sitting out a song
    // server's or a page address's 30 s time-out.
    const ScopedHttpAbort abortOnStop(&m_terminated);
    while (!m_terminated) {
        std::string apiType;
        std::string id;
        try {
            if (takeLine(apiType, id))
                dispatch(apiType, id);
        } catch (const std::exception &e) {
            recordException(std::string("请求线程异常:") + e.what(), apiType, id);
        } catch (...) {
            recordException("请求线程异常:unknown exception", apiType, id);
        }
    }
}

void THttpThread::dispatch(const std::string &apiType, const std::string &id)
{
    if (apiType == "00")
        requireHttp(id);
    else if (apiType == "01")
        m_deps.control.controlRoomSong(id);
    else if (apiType == "02")
        m_deps.control.sendRoomCaption(id);
    else if (apiType == "03")
        requireCancelCall(id);
    else if (apiType == "04")
        requireLimitedTimeDiscount(id);
    // Any other code has no operation: the line is gone, nothing is done.
}

void THttpThread::requireHttp(const std::string &payload)
{
    const Json request = parseJson(payload);
    if (!request.is_object())
        return;
    const Json *post = findJsonMember(request, "httpPost");
    if (!post)
        return;
    // The page's own address: it gets neither the cloud token nor the
    // device's identity, and whatever it answers is the page's business.
    (void)m_deps.http.PostWebPageNoHeader(GetJsonValue(request, "httpUrl"), {dumpJson(*post)});
}

std::string THttpThread::postToSongServer(const std::string &path, const std::string &roomIp,
                                          const std::string &body)
{
    const std::string query = "appid=" + signedQueryValue(m_deps.sysset.sDianGeAppId) + "&room_ip=" + signedQueryValue(roomIp) +
                              "&stime=" + std::to_string(DateTimeToUnixDate(m_deps.clock.now()));
    // A LAN box on plain HTTP: the identity headers, never the cloud's token.
    return m_deps.http.PostWebPageNoToken(m_deps.sysset.getErpUrl(path, query), {body});
}

void THttpThread::requireCancelCall(const std::string &payload)
{
    const Json request = parseJson(payload);
    if (!request.is_object())
        return;
    const std::string roomId = GetJsonValue(request, "R_ID");
    const std::string roomIp = GetJsonValue(request, "R_IP");
    // Only the song server knows about service calls; the same path serves
    // both generations of its API.
    if (roomIp.empty() || songSystemMode(m_deps.sysset) != SongSystemMode::SongServer)
        return;
    const std::string body = dumpJson(Json{{"room_ip", roomIp}});
    const std::string reply = postToSongServer("/erp/cancelcall", roomIp, body);
    (void)m_deps.control.writeOpenLog(roomId, roomIp, "2", body, reply);
}

void THttpThread::requireLimitedTimeDiscount(const std::string &payload)
{
    const Json offer = parseJson(payload);
    if (!offer.is_object())
        return;
    const std::string roomId = GetJsonValue(offer, "R_ID");
    const std::string roomIp = GetJsonValue(offer, "R_IP");
    if (roomIp.empty() || songSystemMode(m_deps.sysset) != SongSystemMode::SongServer)
        return;
    // The song server reads the members in this order; the offer's texts
    // pass through as the cloud sent them, escaped so a quote in a title
    // stays part of the title.
    Json body = {{"room_ip", roomIp}};
    for (const char *key : {"pic", "main_title", "sub_title", "qr_code", "show_time"})
        body[key] = GetJsonValue(offer, key);
    const std::string bodyText = dumpJson(body);
    const std::string reply = postToSongServer("/erp/limitedtimediscount", roomIp, bodyText);
    (void)m_deps.control.writeOpenLog(roomId, roomIp, "3", bodyText, reply);
}

void THttpThread::recordException(const std::string &what, const std::string &apiType,
                                  const std::string &id) const
{
    try {
        Log(what);
        if (!m_deps.debug)
            return;
        // The wall clock, not the injected one: the fault may be the clock's.
        // The page's bodies may carry its own credentials; they stay out.
        const Json record = {{"Time", QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString()},
                             {"Exception", what},
                             {"apiType", apiType},
                             {"id", redactSecrets(id)}};
        m_deps.debug->PushAlwaysRequest("2" + dumpJson(record));
    } catch (...) {
        // Diagnostics only; the worker goes on without them.
    }
}

} // namespace ktv
