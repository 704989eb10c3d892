/*
 * Runs the command link to the room boxes. start() binds the control port, broadcasts the code
 * request on both box ports and starts a worker that pops queued "<ip>|<code><command>" entries
 * and sends each to its room. Datagrams on the port reach onDatagram on the listener's thread,
 * which learns the access code from a reply without "#" or confirms a paced room-state report to
 * the cloud. Both threads send through the one endpoint under m_sendLock.
 */
#include "rooms/TYinChuangControl.h"

#include "foundation/JsonValue.h"
#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/ScopedHttpAbort.h"
#include "foundation/SysUtils.h"
#include "rooms/RoomSongControl.h"
#include "rooms/YinChuangLimits.h"

#include <nlohmann/json.hpp>

#include <QTime>

#include <algorithm>
#include <vector>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

const char *const kCodeRequest = "GET_KONE_CODE";
const char *const kConfirmPath = "/front/room/openFlag/confirm";
const char *const kOpenLogPath = "/front/openLog/write";

// Split keeping empty fields: n separators give n + 1 fields, an empty text
// none.
std::vector<std::string> fields(const std::string &text, char separator)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

} // namespace

// ------------------------------------------------------------ access code

std::string yinChuangCodeFrom(const std::string &reply, const std::string &suffix)
{
    return StrtoMd5(reply + suffix).substr(0, 8);
}

std::string YinChuangAccessCode::current(const std::string &defaultCode) const
{
    std::lock_guard lock(m_lock);
    return m_learned ? m_code : defaultCode;
}

bool YinChuangAccessCode::learn(const std::string &reply, const std::string &suffix)
{
    std::lock_guard lock(m_lock);
    // Later replies, from other boxes answering the same broadcast, leave the first code in place
    // and return false.
    if (m_learned)
        return false;
    m_code = yinChuangCodeFrom(reply, suffix);
    m_learned = true;
    return true;
}

bool YinChuangAccessCode::learned() const
{
    std::lock_guard lock(m_lock);
    return m_learned;
}

// The access code derives from a deployment key: an entry shown on the
// monitor carries a mask in its place.
std::string yinChuangEntryForLog(const std::string &entry)
{
    const std::size_t bar = entry.find('|');
    if (bar == std::string::npos)
        return entry;
    const std::size_t codeEnd = std::min(entry.size(), bar + 1 + 8);
    return entry.substr(0, bar + 1) + "********" + entry.substr(codeEnd);
}

// ---------------------------------------------------------------- control

TYinChuangControl::TYinChuangControl(HttpApi &api, YinChuangSettings settings, YinChuangAccessCode &code)
    : m_api(api), m_settings(std::move(settings)), m_code(code),
      m_reportPace(kYinChuangReportPerSecond, kYinChuangReportBurst),
      m_reportsOverPace("YinChuang room-state reports over " +
                        std::to_string(kYinChuangReportPerSecond) + " a second")
{
}

TYinChuangControl::~TYinChuangControl()
{
    stop();
}

tl::expected<void, std::string> TYinChuangControl::start()
{
    if (m_thread.joinable())
        return {};
    auto opened = m_udp.open(
        m_settings.localIp, m_settings.ports.control, true,
        [this](const std::string &bytes, const std::string &ip, int) { onDatagram(bytes, ip); },
        "YinChuang control port", kYinChuangDatagramMax);
    if (!opened)
        return opened;
    {
        // Every box answers the request; the first answer sets the code.
        std::lock_guard lock(m_sendLock);
        m_udp.sendTo(kCodeRequest, m_settings.broadcastAddress, m_settings.ports.box);
        m_udp.sendTo(kCodeRequest, m_settings.broadcastAddress, m_settings.ports.boxAlt);
    }
    // Reset before the thread starts, so that after a stop and a new start the new worker does not
    // end at once.
    m_terminated = false;
    m_thread = std::thread([this] { execute(); });
    return {};
}

void TYinChuangControl::stop()
{
    m_terminated = true;
    // Closing the queue wakes a worker blocked in WaitPop, so join returns without sitting out
    // idleWait.
    FQueue.Close();
    if (m_thread.joinable())
        m_thread.join();
    // The port closes only after the worker has ended, since the worker sends on it.
    m_udp.close();
}

bool TYinChuangControl::inControl(const std::string &roomIp, const std::string &cmd)
{
    if (roomIp.empty())
        return false;
    // The code is read now, not at send time, so an entry queued before the code is learned
    // carries the default. PushUnique compares the whole text, so the same command for the same
    // room is held once.
    return FQueue.PushUnique(roomIp + "|" + m_code.current(m_settings.defaultAccessCode) + cmd);
}

void TYinChuangControl::execute()
{
    ScopedHttpAbort abort(&m_terminated);
    while (!m_terminated) {
        std::string entry;
        try {
            if (!FQueue.WaitPop(entry, m_settings.idleWait))
                continue;
            sendEntry(entry);
        } catch (const std::exception &e) {
            monitor("发送音创控制【Exception：" + std::string(e.what()) + "】：" + yinChuangEntryForLog(entry));
            Log("YinChuang control: " + std::string(e.what()));
        } catch (...) {
            monitor("发送音创控制【Exception：unknown】：" + yinChuangEntryForLog(entry));
            Log("YinChuang control: unknown exception");
        }
    }
}

void TYinChuangControl::sendEntry(const std::string &entry)
{
    // Split at the first "|" only: a room address never holds one, while a
    // caption may, and must reach the room whole.
    const std::size_t bar = entry.find('|');
    if (bar == std::string::npos)
        return;
    const std::string ip = entry.substr(0, bar);
    // Only the part after the bar, code and command, goes to the box, converted by toAnsi.
    const std::string text = toAnsi(entry.substr(bar + 1));
    bool sent = false;
    {
        std::lock_guard lock(m_sendLock);
        sent = m_udp.sendTo(text, ip, m_settings.ports.box);
        // The send comes before the && so the alternate port is tried even when the first send
        // failed; sent ends true only when both went out.
        sent = m_udp.sendTo(text, ip, m_settings.ports.boxAlt) && sent;
    }
    if (!sent)
        monitor("发送音创控制【Exception：send failed】：" + yinChuangEntryForLog(entry));
    else
        monitor("发送音创控制：" + yinChuangEntryForLog(entry));
}

void TYinChuangControl::onDatagram(const std::string &bytes, const std::string &senderIp)
{
    const std::string text = fromAnsi(bytes);
    const std::vector<std::string> parts = fields(text, '#');
    // A report needs a fourth field that is exactly ON or OFF: "KONE#ROOM#101#ON" qualifies, while
    // "KONE#ROOM#101#ONX" or a three-field text does not.
    const bool report = parts.size() > 3 && parts[1] == "ROOM" && (parts[3] == "ON" || parts[3] == "OFF");
    // Each report costs two cloud calls with the terminal's token: beyond
    // the pace a report is refused, told once per episode in the daily log
    // instead of a monitor line each.
    if (report && !m_reportPace.tryTake()) {
        m_reportsOverPace.refuse(senderIp);
        return;
    }
    monitor("获取到音创数据Control[来源" + senderIp + "]：" + text);
    // A single field means the text held no "#", so it is read as an access-code reply; learn
    // ignores it once a code is set.
    if (parts.size() == 1) {
        m_code.learn(parts[0], m_settings.codeSuffix);
        return;
    }
    if (report)
        roomState(parts[3] == "ON" ? "1" : "0", senderIp, text);
}

void TYinChuangControl::roomState(const std::string &flag, const std::string &senderIp, const std::string &text)
{
    json body = json::object();
    body["Flag"] = flag;
    body["R_IP"] = senderIp;
    const std::string request = dumpJson(body);
    // Runs on the listener thread, which stop() joins: the cloud calls end
    // at once when the link stops instead of sitting out their time-out.
    ScopedHttpAbort abort(&m_terminated);
    const bool newErp = m_settings.newErp && m_settings.newErp();
    const std::string time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss")).toStdString();
    // The open-log write goes first, then the confirmation with the same {"Flag","R_IP"} body.
    // Neither reply is read, so a failed call leaves only the monitor line.
    m_api.PostWebPage(m_settings.controlUrl + kOpenLogPath,
                      {openLogRecord({}, senderIp, openLogLabel(flag, newErp), time, request, text)});
    m_api.PostWebPage(m_settings.controlUrl + kConfirmPath, {request});
    monitor("控点歌：请求" + request + " 返回" + text);
}

void TYinChuangControl::monitor(const std::string &line) const
{
    if (m_settings.showLog && m_settings.monitorLine)
        m_settings.monitorLine(line);
}

} // namespace ktv
