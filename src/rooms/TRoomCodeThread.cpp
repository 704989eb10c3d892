#include "rooms/TRoomCodeThread.h"

#include "rooms/SignedQuery.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "foundation/SysUtils.h"
#include "foundation/TimeConv.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

namespace ktv {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kQrName = "获取机顶盒音集协支付二维码";
constexpr const char *kVerifyName = "获取机顶盒音集协离线验证";
constexpr const char *kNotifyPath = "/front/room/association/notify";
constexpr const char *kRoomListPath = "/system/roomSet/list";

// The id part of a queued line: the two-character code goes.
std::string idOf(const std::string &line)
{
    return line.size() > 2 ? line.substr(2) : std::string();
}

} // namespace

std::string boxUrl(const std::string &boxIp, const std::string &apiName, const std::string &query,
                   const std::string &signKey)
{
    // The box checks the signature over the query exactly as sent.
    return "http://" + boxIp + ":2007" + apiName + "?" + query + "&sign=" + StrtoMd5(query + signKey);
}

std::string roomCodeRecord(const std::string &roomId, const std::string &roomIp, const std::string *orderCode,
                           const std::string &name, const std::string &time, const std::string &request,
                           const std::string &response)
{
    Json record = {{"R_ID", roomId}, {"R_IP", roomIp}};
    if (orderCode)
        record["orderCode"] = *orderCode;
    Json content = {{"name", name}, {"time", time}};
    // The page and the cloud read these as JSON values; a text that is not
    // JSON (a box answering with an HTML error page) has no place there.
    const Json req = parseJson(request);
    if (!req.is_discarded())
        content["request"] = req;
    const Json res = parseJson(response);
    if (!res.is_discarded())
        content["response"] = res;
    record["Content"] = std::move(content);
    return dumpJson(record);
}

TRoomCodeThread::TRoomCodeThread(RoomCodeDeps deps) : m_deps(std::move(deps)) {}

TRoomCodeThread::~TRoomCodeThread()
{
    stop();
}

void TRoomCodeThread::start()
{
    if (m_thread.joinable() || m_stop)
        return;
    m_thread = std::thread([this] { Execute(); });
}

void TRoomCodeThread::stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TRoomCodeThread::inRequire(const std::string &apiType, const std::string &id)
{
    if (id.empty())
        return;
    {
        std::lock_guard lock(m_lock);
        // The same request waiting twice would ask the box twice and give
        // the page two answers; the one already queued serves both.
        if (std::any_of(FQueue.begin(), FQueue.end(), [&](const std::string &l) { return idOf(l) == id; }))
            return;
        FQueue.push_back(apiType + id);
    }
    m_wake.notify_one();
}

std::size_t TRoomCodeThread::queued() const
{
    std::lock_guard lock(m_lock);
    return FQueue.size();
}

std::string TRoomCodeThread::takeLine()
{
    std::unique_lock lock(m_lock);
    m_wake.wait_for(lock, m_deps.idleWait, [this] { return m_stop || !FQueue.empty(); });
    if (m_stop || FQueue.empty())
        return {};
    std::string line = std::move(FQueue.front());
    FQueue.pop_front();
    return line;
}

void TRoomCodeThread::recordFailure(const char *where, const std::string &what) const
{
    if (m_deps.debug)
        m_deps.debug->PushAlwaysRequest("2" + dumpJson(Json{{"where", where}, {"error", what}}));
}

void TRoomCodeThread::show(const std::string &text) const
{
    if (m_deps.log)
        m_deps.log(text);
}

void TRoomCodeThread::Execute()
{
    // Every call of this thread, to the cloud or a hung box, ends promptly
    // once stop() sets the flag.
    ScopedHttpAbort abort(&m_stop);
    auto guarded = [this](const char *where, const std::function<void()> &work) {
        try {
            work();
        } catch (const std::exception &e) {
            recordFailure(where, e.what());
        } catch (...) {
            recordFailure(where, "unknown");
        }
    };
    // The list is loaded here rather than in the caller, so the login that
    // creates the worker does not wait on the cloud.
    guarded("TRoomCodeThread.loadRoomList", [this] { loadRoomList(); });
    while (!m_stop) {
        guarded("TRoomCodeThread.Execute", [this] {
            const std::string line = takeLine();
            if (line.size() < 2)
                return;
            const std::string code = line.substr(0, 2);
            if (code == "05")
                requireRoomCode(line.substr(2));
            else if (code == "06")
                requireOrderVerify(line.substr(2));
        });
    }
}

void TRoomCodeThread::loadRoomList()
{
    if (m_deps.sysset.sYinYueBanQuanJiaoFei != "1")
        return;
    const std::string reply = m_deps.http.PostWebPage(m_deps.sysset.URL + kRoomListPath, {R"({"size":"-1"})"});
    const Json list = parseJson(reply);
    if (!list.is_object() || !list.contains("data") || !list["data"].is_array())
        return;
    for (const Json &room : list["data"]) {
        const std::string boxIp = GetJsonValue(room, "JDH_IP");
        if (boxIp.empty())
            continue;
        // No "noticeCash": nobody on the page is waiting for these.
        inRequire("05", dumpJson(Json{{"R_ID", GetJsonValue(room, "R_ID")}, {"R_IP", boxIp}}));
    }
}

void TRoomCodeThread::requireRoomCode(const std::string &payload)
{
    require(payload, false);
}

void TRoomCodeThread::requireOrderVerify(const std::string &payload)
{
    require(payload, true);
}

void TRoomCodeThread::require(const std::string &payload, bool verify)
{
    const Json fields = parseJson(payload);
    if (!fields.is_object())
        return;
    const std::string roomId = GetJsonValue(fields, "R_ID");
    const std::string roomIp = GetJsonValue(fields, "R_IP");
    const std::string orderCode = GetJsonValue(fields, "orderCode");
    const bool notice = GetJsonValue(fields, "noticeCash") == "1";
    const TSysset &s = m_deps.sysset;
    const std::string stime = std::to_string(DateTimeToUnixDate(m_deps.clock.now()));

    std::string query = "appid=" + signedQueryValue(s.sDianGeAppId) + "&room_ip=" + signedQueryValue(roomIp);
    Json body = {{"room_ip", roomIp}};
    if (verify) {
        query += "&orderCode=" + signedQueryValue(orderCode);
        body["orderCode"] = orderCode;
    }
    query += "&stime=" + stime;
    const std::string request = dumpJson(body);

    // The box is a LAN device on plain HTTP: it gets the identity headers,
    // never the cloud's token.
    const std::string response = m_deps.http.PostWebPageNoToken(
        boxUrl(roomIp, verify ? "/association/orderverify" : "/association/querycode", query, s.sDianGeSignKey),
        {request}, "application/json");
    const std::string name = verify ? kVerifyName : kQrName;
    show(name + "：请求" + request + " 返回" + response);

    const std::string time = m_deps.clock.now().toString("hh:mm:ss").toStdString();
    const std::string record =
        roomCodeRecord(roomId, roomIp, verify ? &orderCode : nullptr, name, time, request, response);
    if (notice) {
        const auto &page = verify ? m_deps.orderVerifyResult : m_deps.queryRoomCodeResult;
        // A page that fails to take the result must not cost the cloud its
        // report.
        if (page) {
            try {
                page(record);
            } catch (const std::exception &e) {
                recordFailure("TRoomCodeThread.page", e.what());
            } catch (...) {
                recordFailure("TRoomCodeThread.page", "unknown");
            }
        }
    }
    const std::string reply = m_deps.http.PostWebPage(s.URL + kNotifyPath, {record});
    show(std::string(verify ? "上报机顶盒音集协离线验证" : "上报机顶盒音集协支付二维码") + "：请求" + record + " 返回" +
         reply);
}

} // namespace ktv
