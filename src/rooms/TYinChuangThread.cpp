#include "rooms/TYinChuangThread.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "rooms/YinChuangLimits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

const char *const kForwardPath = "/api/yinChuang";

// Longest single wait for a forwarding turn before the stop flag is looked
// at again: a thread told to stop without the tasks being closed still ends
// this soon.
constexpr std::chrono::milliseconds kTurnWaitMax{200};

} // namespace

std::string yinChuangRequestBody(const std::string &entry)
{
    // The entry holds whatever a room sent: escaped, it stays one string
    // member whatever quotes or braces it carries.
    json body = json::object();
    body["requestString"] = entry;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

int yinChuangRoomPort(const std::string &text)
{
    int port = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535)
        return 0;
    return port;
}

// ------------------------------------------------------------------ tasks

YinChuangTasks::YinChuangTasks()
    : m_full("YinChuang forwarding queue over " + std::to_string(kYinChuangTasksMax) + " entries"),
      m_pace(kYinChuangForwardPerSecond, kYinChuangForwardBurst)
{
}

tl::expected<void, std::string> YinChuangTasks::open(const std::string &localIp)
{
    return m_udp.open(localIp, 0, false, nullptr, "YinChuang answers");
}

void YinChuangTasks::close()
{
    FQueue.Close();
    {
        std::lock_guard lock(m_paceLock);
        m_closed = true;
    }
    m_paceWake.notify_all();
    m_udp.close();
}

TSafeStrings::PushOutcome YinChuangTasks::queueTask(const std::string &roomIp, int roomPort, const std::string &cmd)
{
    if (FQueue.Closed())
        return TSafeStrings::PushOutcome::Full;
    const auto outcome =
        FQueue.PushUniqueBounded(roomIp + "#" + std::to_string(roomPort) + "#" + cmd, kYinChuangTasksMax);
    // The room's text is lost; the room may send it again once the queue
    // has room. The log line names the sender, never the text.
    if (outcome == TSafeStrings::PushOutcome::Full)
        m_full.refuse(roomIp);
    return outcome;
}

bool YinChuangTasks::waitForwardTurn(const std::atomic<bool> &terminated)
{
    std::unique_lock lock(m_paceLock);
    while (!terminated && !m_closed) {
        if (m_pace.tryTake())
            return true;
        const auto wait = std::clamp(m_pace.untilNext(), std::chrono::milliseconds(1), kTurnWaitMax);
        m_paceWake.wait_for(lock, wait, [&] { return m_closed || terminated.load(); });
    }
    return false;
}

bool YinChuangTasks::sendToRoom(const std::string &text, const std::string &ip, int port)
{
    std::lock_guard lock(m_sendLock);
    return m_udp.sendTo(toAnsi(text), ip, port);
}

// ----------------------------------------------------------------- thread

TYinChuangThread::TYinChuangThread(HttpApi &api, YinChuangSettings settings, YinChuangTasks &tasks)
    : m_api(api), m_settings(std::move(settings)), m_tasks(tasks)
{
}

TYinChuangThread::~TYinChuangThread()
{
    stop();
}

void TYinChuangThread::start()
{
    if (m_thread.joinable())
        return;
    m_terminated = false;
    m_thread = std::thread([this] { execute(); });
}

void TYinChuangThread::stop()
{
    m_terminated = true;
    if (m_thread.joinable())
        m_thread.join();
}

void TYinChuangThread::execute()
{
    // A stop ends a forwarding call in flight instead of waiting for it.
    ScopedHttpAbort abort(&m_terminated);
    while (!m_terminated) {
        try {
            std::string entry;
            if (!m_tasks.queue().WaitPop(entry, m_settings.idleWait)) {
                // A closed queue answers at once: wait here instead of
                // spinning until the owner stops the thread.
                if (m_tasks.queue().Closed())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // The forwarding pace: a flood waits in the bounded queue instead
            // of becoming as many calls to the cloud.
            if (!m_tasks.waitForwardTurn(m_terminated))
                continue;
            carryOut(entry);
            ++m_done;
        } catch (const std::exception &e) {
            ++m_done;
            Log("YinChuang task: " + std::string(e.what()));
        } catch (...) {
            ++m_done;
            Log("YinChuang task: unknown exception");
        }
    }
}

void TYinChuangThread::carryOut(const std::string &entry)
{
    const std::string body = yinChuangRequestBody(entry);
    const std::string reply = m_api.PostWebPage(m_settings.taskUrl + kForwardPath, {body});
    monitor("/api/yinChuang [请求]:" + body + " [返回]:" + reply);
    const json answer = parseJson(reply);
    if (!answer.is_object())
        return;
    const std::string roomIp = GetJsonValue(answer, "roomIp");
    const std::string roomPortText = GetJsonValue(answer, "roomPort");
    if (roomIp.empty() || roomPortText.empty())
        return;
    const int roomPort = yinChuangRoomPort(roomPortText);
    if (roomPort == 0) {
        // The cloud's answer names no port we could send to: dropped, the
        // thread takes the next task.
        Log("YinChuang task: answer with unusable roomPort dropped");
        return;
    }
    const std::string msg = GetJsonValue(answer, "msg");
    const std::string responseString = GetJsonValue(answer, "responseString");
    if (!msg.empty())
        m_tasks.sendToRoom("9999#" + msg, roomIp, roomPort);
    else if (!responseString.empty())
        m_tasks.sendToRoom(responseString, roomIp, roomPort);
}

void TYinChuangThread::monitor(const std::string &line) const
{
    if (m_settings.showLog && m_settings.monitorLine)
        m_settings.monitorLine(line);
}

} // namespace ktv
