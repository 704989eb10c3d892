#include "printing/UnprintedPoll.h"

#include "foundation/JsonValue.h"
#include "foundation/DailyLog.h"

#include <nlohmann/json.hpp>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// "Diff" is the cloud's time window of the lists; the first poll after a
// login sends none and gets every bill still unprinted.
const char *const kDiff = "40";

std::string compact(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

UnprintedPoll::UnprintedPoll(PrintWorkers &workers, TSysset &sysset, HttpApi &api)
    : m_workers(workers), m_sysset(sysset), m_api(api)
{
}

void UnprintedPoll::startAfterLogin()
{
    bFirstGetNoPrintList = true;
    bPrintXuShuaKaFirstGetNoPrintList = true;
    tick();
}

template <typename Choose>
void UnprintedPoll::pollList(const std::string &path, const std::string &billType, const std::string &body,
                             Choose choose)
{
    const json reply = parseJson(m_api.PostWebPage(m_sysset.URL + path, {body}));
    // A refusal carries a message; an unreachable cloud gives a reply
    // without "data". Either way nothing is queued and the next tick asks
    // again.
    if (reply.is_discarded() || !GetJsonValue(reply, "msg").empty())
        return;
    const json *data = findJsonMember(reply, "data");
    if (!data || !data->is_array())
        return;
    for (const json &entry : *data) {
        if (const auto worker = m_workers.at(choose(entry)))
            (void)worker->inPrint(billType, compact(entry), "0");
    }
}

void UnprintedPoll::tick()
{
    if (m_polling)
        return;
    m_polling = true;
    // The timer's event must never see an exception; a failed poll is
    // simply tried again on the next tick.
    const bool first = bFirstGetNoPrintList;
    try {
        pollAll(first);
    } catch (const std::exception &e) {
        Log(std::string("未打印单据轮询异常:") + e.what());
    } catch (...) {
        Log("未打印单据轮询异常");
    }
    // The first poll starts the workers whatever the cloud answered: jobs
    // pushed meanwhile and reloaded unconfirmed ones are waiting.
    if (first) {
        bFirstGetNoPrintList = false;
        m_workers.startWorkers();
    }
    m_polling = false;
}

void UnprintedPoll::pollAll(bool first)
{
    const std::string body = first ? std::string("{}") : compact(json{{"Diff", kDiff}});
    json cunJiuBody = json::object();
    if (!first)
        cunJiuBody["Diff"] = kDiff;
    cunJiuBody["PFS_ID"] = m_sysset.PrintID;

    const int bound = m_workers.findPrintThread();
    auto byPrinterId = [this](const json &entry) { return m_workers.findPrintThread(GetJsonValue(entry, "PFS_ID")); };
    auto toBound = [bound](const json &) { return bound; };

    if (m_sysset.PrintSet.is_array() && !m_sysset.PrintSet.empty()) {
        pollList("/print/need/list", "01", body, byPrinterId);
        pollList("/print/summary/need", "02", body, byPrinterId);
        pollList("/front/transfer/print/list", "03", body, byPrinterId);
        if (m_sysset.deviceType == "2")
            pollList("/ticket/meal/print/need", "04", body, toBound);
        const auto boundWorker = m_workers.at(bound);
        if (boundWorker && boundWorker->PrinterCunJiuFlag == "1")
            pollList("/wine/take/needPrint", "18", compact(cunJiuBody), [this](const json &entry) {
                return m_workers.findCunJiuPrintThread(GetJsonValue(entry, "Flag"));
            });
    }
    if (m_sysset.sMasterDevice == "1") {
        // An empty address finds the bound worker, except for song orders,
        // which print only on their own network printer.
        const int settle = m_workers.findPrintThread({}, {}, m_sysset.sXianShangZhiFuJiFuKuanDaYin);
        const int taiPiao = m_workers.findPrintThread({}, {}, m_sysset.sTaiPiaoDaYinJiIP);
        const int dianGe = m_workers.findPrintThread({}, "1", m_sysset.sDianGeDaYinJiIP);
        pollList("/front/settle/print/list", "11", body, [settle](const json &) { return settle; });
        pollList("/front/vip/print/list", "12", body, toBound);
        pollList("/ticket/print/need", "13", body, [taiPiao](const json &) { return taiPiao; });
        pollList("/management/song/print/list", "19", body, [dianGe](const json &) { return dianGe; });
    }
    if (m_sysset.deviceType == "9")
        pollList("/ticket/makeup/print/need", "14", body, toBound);
}

void UnprintedPoll::getNoPrintList()
{
    if (!bPrintXuShuaKaFirstGetNoPrintList)
        return;
    bPrintXuShuaKaFirstGetNoPrintList = false;
    m_workers.startShuaKaWorkers();
}

} // namespace ktv
