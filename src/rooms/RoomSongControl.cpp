#include "rooms/RoomSongControl.h"

#include "rooms/SignedQuery.h"
#include "foundation/JsonValue.h"
#include "foundation/TimeConv.h"
#include "rooms/SongSystemMode.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <thread>
#include <utility>

namespace ktv {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kUnsupported = "不支持此功能";
constexpr const char *kConfirmPath = "/front/room/openFlag/confirm";

} // namespace

std::string openLogLabel(const std::string &flag, bool newErp)
{
    const std::string suffix = newErp ? "-新牌照" : "";
    if (flag == "0")
        return "关点歌" + suffix;
    if (flag == "1")
        return "开点歌" + suffix;
    if (flag == "2")
        return "取消呼叫";
    if (flag == "3")
        return "限时秒杀";
    return {};
}

std::string openLogRecord(const std::string &roomId, const std::string &roomIp, const std::string &label,
                          const std::string &time, const std::string &request, const std::string &response)
{
    Json content = {{"name", label}, {"time", time}, {"request", request}, {"response", response}};
    return dumpJson(Json{{"R_ID", roomId}, {"R_IP", roomIp}, {"Content", std::move(content)}});
}

RoomSongControl::RoomSongControl(RoomSongDeps deps) : m_deps(std::move(deps))
{
    if (!m_deps.delay)
        m_deps.delay = [](std::chrono::milliseconds ms) {
            std::this_thread::sleep_for(ms);
            return true;
        };
}

bool RoomSongControl::newErp() const
{
    // Several workers read the switch while one may be setting it.
    return std::atomic_ref<bool>(m_deps.sysset.bNewErp).load();
}

void RoomSongControl::show(const std::string &text) const
{
    if (m_deps.log)
        m_deps.log(text);
}

void RoomSongControl::queueYinChuang(const std::string &roomIp, const std::string &cmd) const
{
    if (m_deps.sendYinChuangControl)
        m_deps.sendYinChuangControl(roomIp, cmd);
}

std::string RoomSongControl::stime() const
{
    return std::to_string(DateTimeToUnixDate(m_deps.clock.now()));
}

std::string RoomSongControl::postToSongServer(const std::string &path, const std::string &query,
                                              const std::string &body)
{
    // The song server is a LAN box on plain HTTP: it may tell terminals apart
    // by the identity headers, but the cloud's token stays off the LAN.
    return m_deps.http.PostWebPageNoToken(m_deps.sysset.getErpUrl(path, query), {body});
}

void RoomSongControl::controlRoomSong(const std::string &sOpenGroup)
{
    try {
        const Json fields = parseJson(sOpenGroup);
        if (!fields.is_object())
            return;
        if (GetJsonValue(fields, "Flag").empty() || GetJsonValue(fields, "R_IP").empty())
            return;
        switch (songSystemMode(m_deps.sysset)) {
        case SongSystemMode::ShiYi:
            return;
        case SongSystemMode::YinChuang:
            yinChuangRoom(sOpenGroup, fields);
            return;
        case SongSystemMode::SongServer:
            songServerRoom(sOpenGroup, fields, false);
            return;
        case SongSystemMode::SetTopBox:
            setTopBoxRoom(sOpenGroup, fields);
            return;
        }
    } catch (const std::exception &e) {
        show(std::string("控点歌：返回") + e.what());
    } catch (...) {
        show("控点歌：返回unknown error");
    }
}

void RoomSongControl::yinChuangRoom(const std::string &record, const Json &fields)
{
    const std::string flag = GetJsonValue(fields, "Flag");
    const std::string roomIp = GetJsonValue(fields, "R_IP");
    const std::string mac = GetJsonValue(fields, "R_Mac");
    const std::string oldIp = GetJsonValue(fields, "OldIp");

    queueYinChuang(roomIp, std::string("#") + (flag == "1" ? "0015" : "0014") + "#0000#");
    // The old room's box learns which box the group moved to.
    if (flag == "1" && !oldIp.empty() && !mac.empty())
        queueYinChuang(oldIp, "#TRANSFER==>" + mac + "#");
    show("控点歌：请求" + record);
    // The box answers the status query with its room state, and that report
    // confirms the operation to the cloud; asked too soon, it still reports
    // the old state. When the worker is stopped during the wait the query is
    // not sent: the link closes with the login anyway, the commands above
    // are already queued, and the unconfirmed record comes back with the
    // cloud's next list.
    if (!m_deps.delay(std::chrono::milliseconds(1000)))
        return;
    queueYinChuang(roomIp, "#GET_ROOM_STATUS");
}

void RoomSongControl::songServerRoom(const std::string &record, const Json &fields, bool retried)
{
    const std::string flag = GetJsonValue(fields, "Flag");
    const std::string roomId = GetJsonValue(fields, "R_ID");
    const std::string roomIp = GetJsonValue(fields, "R_IP");
    const std::string oldIp = GetJsonValue(fields, "OldIp");
    const TSysset &s = m_deps.sysset;

    // Read once: the retry decision below depends on which paths this call
    // actually used, not on what another worker has switched since.
    const bool usedNewErp = newErp();
    const bool open = flag == "1";
    const std::string path =
        usedNewErp ? (open ? "/erp/openroom" : "/erp/closeroom") : (open ? "/room/open" : "/room/close");
    const std::string body = dumpJson(Json{{"room_ip", roomIp}});
    const std::string query =
        "appid=" + signedQueryValue(s.sDianGeAppId) + "&room_ip=" + signedQueryValue(roomIp) + "&stime=" + stime();
    const std::string response = postToSongServer(path, query, body);
    writeOpenLog(roomId, roomIp, flag, body, response);
    show("控点歌：请求" + record + " 返回" + response);

    const Json reply = parseJson(response);
    if (!reply.is_object())
        return;
    const std::string errcode = GetJsonValue(reply, "errcode");
    const std::string errmsg = GetJsonValue(reply, "errmsg");
    if (errcode == "200") {
        (void)m_deps.http.PostWebPage(s.URL + kConfirmPath, {record});
        if (open && !oldIp.empty()) {
            const std::string switchPath = usedNewErp ? "/erp/switchroom" : "/room/switch";
            const std::string switchBody = dumpJson(Json{{"src_ip", oldIp}, {"des_ip", roomIp}});
            const std::string switchQuery = "appid=" + signedQueryValue(s.sDianGeAppId) + "&des_ip=" + signedQueryValue(roomIp) +
                                            "&src_ip=" + signedQueryValue(oldIp) + "&stime=" + stime();
            const std::string switchReply = postToSongServer(switchPath, switchQuery, switchBody);
            show("控转台：请求" + switchBody + " 返回" + switchReply);
        }
        return;
    }
    // Newer song servers refuse the first generation of paths; from then on
    // the whole program uses the second, and this record is tried once on it.
    if (!usedNewErp && !retried && errmsg == kUnsupported) {
        std::atomic_ref<bool>(m_deps.sysset.bNewErp).store(true);
        songServerRoom(record, fields, true);
    }
}

void RoomSongControl::setTopBoxRoom(const std::string &record, const Json &fields)
{
    const std::string flag = GetJsonValue(fields, "Flag");
    const std::string roomIp = GetJsonValue(fields, "R_IP");
    const int command = flag == "1" ? 0 : 1;

    // Boxes drop a command now and then; the second one, a moment later, is
    // how their maker's tools make sure.
    auto sent = SendMessage2STB(roomIp, command);
    if (sent) {
        // Stopped during the wait: the box has had one command; without the
        // confirmation the cloud lists the record again and the next worker
        // sends both, which a box that already switched takes as a repeat.
        if (!m_deps.delay(std::chrono::milliseconds(50)))
            return;
        sent = SendMessage2STB(roomIp, command);
    }
    if (!sent) {
        show("控点歌：返回" + sent.error());
        return;
    }
    show("控点歌：请求" + record);
    const std::string reply = m_deps.http.PostWebPage(m_deps.sysset.URL + kConfirmPath, {record});
    writeOpenLog(GetJsonValue(fields, "R_ID"), roomIp, flag, record, reply);
}

tl::expected<void, std::string> RoomSongControl::SendMessage2STB(const std::string &strRoomIp, int nMsgtype)
{
    if (nMsgtype != 0 && nMsgtype != 1)
        return {};
    auto outcome = m_deps.stbPlugin.operationRoom(strRoomIp, nMsgtype);
    if (!outcome)
        return tl::unexpected(outcome.error());
    return {};
}

tl::expected<void, std::string> RoomSongControl::SendMessage2STB_ZiMu(const std::string &strRoomIp,
                                                                      const std::string &sZiMu)
{
    auto outcome = m_deps.stbPlugin.sendCaptions(strRoomIp, sZiMu);
    if (!outcome)
        return tl::unexpected(outcome.error());
    return {};
}

void RoomSongControl::sendRoomCaption(const std::string &sRoomCaptionGroup)
{
    try {
        const Json request = parseJson(sRoomCaptionGroup);
        if (!request.is_object())
            return;
        const Json *rooms = findJsonMember(request, "room_ip");
        const std::string message = GetJsonValue(request, "message");
        if (!rooms || !rooms->is_array() || rooms->empty() || message.empty())
            return;

        // A room is the element's JSON text without its quotes, which is the
        // address for the string elements the cloud sends.
        auto roomIpOf = [](const Json &element) {
            std::string ip = dumpJson(element);
            std::erase(ip, '"');
            return ip;
        };
        switch (songSystemMode(m_deps.sysset)) {
        case SongSystemMode::ShiYi:
            return;
        case SongSystemMode::YinChuang:
            for (const Json &element : *rooms)
                queueYinChuang(roomIpOf(element), "#0013#" + message);
            return;
        case SongSystemMode::SongServer:
            (void)postToSongServer(newErp() ? "/erp/caption" : "/room/caption",
                                   "appid=" + signedQueryValue(m_deps.sysset.sDianGeAppId) + "&stime=" + stime(),
                                   sRoomCaptionGroup);
            return;
        case SongSystemMode::SetTopBox:
            for (const Json &element : *rooms)
                if (!SendMessage2STB_ZiMu(roomIpOf(element),
                                          "Text:" + message + " Time:1 Color:0 Music: Language:0"))
                    return;
            return;
        }
    } catch (...) {
        // A caption is best effort: nothing to report and no one to tell.
    }
}

std::string RoomSongControl::writeOpenLog(const std::string &roomId, const std::string &roomIp,
                                          const std::string &flag, const std::string &sRquest,
                                          const std::string &sResponse)
{
    const std::string time = m_deps.clock.now().toString("hh:mm:ss").toStdString();
    return m_deps.http.PostWebPage(m_deps.sysset.URL + "/front/openLog/write",
                                   {openLogRecord(roomId, roomIp, openLogLabel(flag, newErp()), time, sRquest,
                                                  sResponse)});
}

} // namespace ktv
