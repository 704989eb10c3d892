/*
 * Routes each push message by topic to a handler and reacts when the link comes back. The handlers
 * parse the payload as a JSON object and pick a print worker index through the PrintWorkers
 * finders. They then queue the job with queueOn, or hand the payload to a request worker or to the
 * page callback. Every external action goes through PushDispatchContext, whose empty functions are
 * tested before each call. dispatch and linkRestored are the only entry points, and each catches
 * everything so the push client's loop never sees an exception.
 */
#include "terminal/TPushDispatch.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

// Accepts exactly these three device types; any other value, an empty one included, keeps pageMqtt
// from calling the page.
bool pageDeviceType(const std::string &type)
{
    return type == "1" || type == "4" || type == "2";
}

// A payload the rules read members of; anything else is dropped.
json parseObject(const std::string &payload)
{
    json value = parseJson(payload);
    // Parse failures, arrays and scalars all become discarded, so callers need only one
    // is_discarded test before reading members.
    if (!value.is_object())
        return json(nlohmann::json::value_t::discarded);
    return value;
}

// The member copied into a small job id, as text whatever its JSON type.
json textOf(const json &payload, const char *name)
{
    // Wraps GetJsonValue's text in a JSON string, so dumpJson quotes and escapes it in the job id.
    return GetJsonValue(payload, name);
}

} // namespace

TPushDispatch::TPushDispatch(PushDispatchContext context) : m_context(std::move(context)) {}

std::shared_ptr<TPushDispatch> TPushDispatch::install(TMqttService &service, PushDispatchContext context)
{
    auto dispatch = std::make_shared<TPushDispatch>(std::move(context));
    // The lambdas capture the shared_ptr by value, so the dispatcher lives as long as the service
    // keeps these handlers, whatever the caller does with the returned pointer.
    service.setMessageHandler(
        [dispatch](const std::string &topic, const std::string &payload) { dispatch->dispatch(topic, payload); });
    service.setReconnectHandler([dispatch] { dispatch->linkRestored(); });
    return dispatch;
}

bool TPushDispatch::browserExists() const
{
    // An empty function counts as no browser; calling it would throw std::bad_function_call.
    return m_context.browserExists && m_context.browserExists();
}

TerminalWorker *TPushDispatch::worker(WorkerKind kind) const
{
    return m_context.worker ? m_context.worker(kind) : nullptr;
}

void TPushDispatch::speak(const std::string &text)
{
    if (m_context.speak)
        m_context.speak(text);
}

bool TPushDispatch::queueOn(int index, const std::string &billType, const std::string &id)
{
    // False when the index gives no worker; otherwise it is whatever inPrint reports.
    const auto w = m_context.printWorkers.at(index);
    return w && w->inPrint(billType, id, "0");
}

void TPushDispatch::dispatch(const std::string &topic, const std::string &payload)
{
    // The push client runs this from the main loop: nothing may escape.
    try {
        const TMqttService &t = m_context.topics;
        // An unprepared (empty) topic field can never match, even an empty topic. If two fields
        // hold the same text, the first branch below wins.
        auto is = [&topic](const std::string &field) { return !field.empty() && topic == field; };
        if (is(t.printTopic))
            printTopicMessage(payload, "01", true);
        else if (is(t.summaryTopic))
            printTopicMessage(payload, "02", false);
        else if (is(t.transferTopic))
            printTopicMessage(payload, "03", false);
        else if (is(t.settleTopic))
            settleMessage(payload);
        else if (is(t.loginTopic) || is(t.roomTopic))
            pageMqtt(topic, payload);
        else if (is(t.dianGeTopic)) {
            if (TerminalWorker *w = worker(WorkerKind::dianGe))
                w->inDianGe(payload);
        } else if (is(t.msgTopic))
            msgMessage(topic, payload);
    } catch (const std::exception &e) {
        Log(std::string("推送消息处理异常:") + e.what() + " topic:" + topic);
    } catch (...) {
        Log("推送消息处理异常 topic:" + topic);
    }
}

void TPushDispatch::printTopicMessage(const std::string &payload, const char *billType, bool confirmReceipt)
{
    const json p = parseObject(payload);
    if (p.is_discarded())
        return;
    // The worker is looked up before the receipt is sent, so a push with no worker is not
    // confirmed and stays on the cloud's unprinted list.
    const int index = m_context.printWorkers.findPrintThread(GetJsonValue(p, "PFS_ID"));
    if (!m_context.printWorkers.at(index))
        return;
    // The cloud re-pushes an order until the terminal says it arrived. A
    // reprint is asked for by a person and is never re-pushed.
    if (confirmReceipt && payload.find("Reprint") == std::string::npos)
        (void)m_context.api.PostWebPage(m_context.sysset.URL + "/print/mqtt/confirm", {payload});
    queueOn(index, billType, payload);
}

void TPushDispatch::settleMessage(const std::string &payload)
{
    const json p = parseObject(payload);
    if (p.is_discarded())
        return;
    const TSysset &s = m_context.sysset;
    const PrintWorkers &workers = m_context.printWorkers;
    const std::string bill = GetJsonValue(p, "Bill");
    int index = -1;
    const char *billType = nullptr;
    // Any other Bill value, or a missing one, leaves billType null and queues nothing.
    if (bill == "0" || bill == "1") {
        index = workers.findPrintThread({}, {}, s.sXianShangZhiFuJiFuKuanDaYin);
        billType = "11";
    } else if (bill == "2") {
        index = workers.findPrintThread();
        billType = "12";
    } else if (bill == "3") {
        index = workers.findPrintThread({}, {}, s.sTaiPiaoDaYinJiIP);
        billType = "13";
    } else if (bill == "4" || bill == "5") {
        index = workers.findPrintThread({}, "1", s.sDianGeDaYinJiIP);
        billType = bill == "4" ? "19" : "21";
    }
    if (billType)
        queueOn(index, billType, payload);
}

void TPushDispatch::pageMqtt(const std::string &topic, const std::string &payload)
{
    // All three guards must pass; an empty callPage would otherwise throw.
    if (!pageDeviceType(m_context.sysset.deviceType) || !browserExists() || !m_context.callPage)
        return;
    json message = json::object();
    message["topic"] = topic;
    message["msg"] = payload;
    // The payload text goes in as a JSON string member, escaped, and the outer object is passed as
    // an object (false).
    m_context.callPage("mqtt", dumpJson(message), false);
}

void TPushDispatch::msgMessage(const std::string &topic, const std::string &payload)
{
    const json p = parseObject(payload);
    if (p.is_discarded())
        return;
    const TSysset &s = m_context.sysset;
    const PrintWorkers &workers = m_context.printWorkers;
    // The subtitle, group-bill and room-screen flags below act only on the master device.
    const bool master = s.sMasterDevice == "1";
    const std::string mac = GetJsonValue(p, "Mac");
    const std::string flag = GetJsonValue(p, "Flag");
    const std::string note = GetJsonValue(p, "Note");

    // Only the terminal whose MAC and device type both match acts. The note is spoken even when no
    // ticket is queued (no YGJC_ID or no bound worker).
    if (flag == "6") {
        // A meal ticket for the kitchen terminal it was scanned at.
        if (mac != s.deviceMac || s.deviceType != "2")
            return;
        const int bound = workers.findPrintThread();
        if (!GetJsonValue(p, "YGJC_ID").empty() && workers.at(bound)) {
            json id = json::object();
            id["YGJC_ID"] = textOf(p, "YGJC_ID");
            id["M_ID"] = textOf(p, "M_ID");
            queueOn(bound, "04", dumpJson(id));
        }
        speak(note);
    } else if (flag == "7") {
        // A makeup order paid on the makeup terminal it belongs to.
        if (mac != s.deviceMac || s.deviceType != "9")
            return;
        if (browserExists() && m_context.callPage) {
            json p1 = json::object();
            p1["p1"] = textOf(p, "p1");
            // Unlike pageMqtt, this object's text is passed as one string argument (true).
            m_context.callPage("makeuppay", dumpJson(p1), true);
        }
        const int bound = workers.findPrintThread();
        if (!GetJsonValue(p, "MRXY_ID").empty() && workers.at(bound)) {
            json id = json::object();
            id["MRXY_ID"] = textOf(p, "MRXY_ID");
            id["M_ID"] = textOf(p, "M_ID");
            queueOn(bound, "14", dumpJson(id));
        }
        speak(note);
    } else if (flag == "13") {
        if (!master)
            return;
        if (TerminalWorker *w = worker(WorkerKind::http))
            w->inRequire("02", payload);
        if (m_context.showLog && m_context.monitorLine)
            m_context.monitorLine("字幕：" + payload);
    } else if (flag == "14" || flag == "22") {
        if (!master)
            return;
        const json *group = findJsonMember(p, "GroupID");
        const int bound = workers.findPrintThread();
        // A missing or non-array GroupID, or no bound worker, drops the message. The array is
        // copied whole into GroupIDList.
        if (!group || !group->is_array() || !workers.at(bound))
            return;
        json id = json::object();
        id["MT_ID"] = textOf(p, "MT_ID");
        id["Flag"] = "1";
        id["GroupIDList"] = *group;
        id["Hand"] = "1";
        queueOn(bound, flag == "14" ? "16" : "23", dumpJson(id));
    } else if (flag == "16") {
        if (!master)
            return;
        const json *rooms = findJsonMember(p, "Room_List");
        TerminalWorker *w = worker(WorkerKind::http);
        if (!rooms || !rooms->is_array() || !w)
            return;
        // One "04" request per room: the room's own R_ID and R_IP plus the display fields shared
        // from the top of the payload.
        for (const json &room : *rooms) {
            json request = json::object();
            request["R_ID"] = textOf(room, "R_ID");
            request["R_IP"] = textOf(room, "R_IP");
            for (const char *name : {"pic", "main_title", "sub_title", "qr_code", "show_time"})
                request[name] = textOf(p, name);
            w->inRequire("04", dumpJson(request));
        }
    } else if (flag == "19") {
        // Liquor taken out: the ticket goes to the printer of the product
        // and to the liquor printer, one job per record.
        const json *data = findJsonMember(p, "data");
        if (!data || !data->is_array())
            return;
        // Each printer key is handled on its own. With 3 records and both ids resolving to
        // workers, 6 jobs are queued, 3 on each. If both ids find the same worker, it gets all 6.
        for (const char *printerKey : {"PFS_ID", "PFS_QuJiuPrinter"}) {
            const std::string printerId = GetJsonValue(p, printerKey);
            if (printerId.empty())
                continue;
            const int index = workers.findPrintThread(printerId);
            if (!workers.at(index))
                continue;
            for (const json &record : *data)
                queueOn(index, "18", dumpJson(record));
        }
    } else {
        // Unknown flags reach the page only if pageMqtt's device-type and browser guards pass.
        pageMqtt(topic, payload);
    }
}

void TPushDispatch::linkRestored()
{
    // The steps run in this order under one try. If one throws, the steps after it are skipped
    // until the next reconnect.
    try {
        // Pushes may have been missed and the token may have expired while
        // the link was down.
        if (m_context.setWebToken)
            m_context.setWebToken();
        // After the renewal, so the poll does not go out with a token the
        // cloud has dropped meanwhile.
        if (m_context.pollUnprinted)
            m_context.pollUnprinted();
        if (m_context.ping)
            m_context.ping();
        // Runs only when the song-order worker exists.
        if (TerminalWorker *w = worker(WorkerKind::dianGe))
            w->refreshRoomList();
    } catch (const std::exception &e) {
        Log(std::string("推送重连处理异常:") + e.what());
    } catch (...) {
        Log("推送重连处理异常");
    }
}

} // namespace ktv
