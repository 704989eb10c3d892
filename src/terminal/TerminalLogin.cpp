/*
 * Supplies the counter terminal's steps to the shared device login: m_login is built with this
 * object as its program and calls back the overridden hooks, which read and write the shared
 * settings in m_context.sysset and pass page values through m_host.pushPageValue. The login reply
 * resets and refills the custom bill format sections. An accepted login loads the system
 * parameters and the screen zoom. Starting the workers is followed by the MQTT topics and then the
 * poll. The device page is chosen by type: a page of its own, the makeup redirect for "9", or the
 * device type window.
 */
#include "terminal/TerminalLogin.h"

#include "shell/window/StartChecks.h"

#include "foundation/JsonValue.h"
#include "foundation/SysParams.h"

#include <QGuiApplication>
#include <QScreen>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The makeup page's product code at the redirect.
const char *const kMakeupProductCode = "MRXY";

// The section members of a custom bill format, each kept in the settings
// field of the same name.
struct BillFormatSection {
    // Key under which the section is looked up inside the parsed bill format.
    const char *name;
    // Pointer to a TSysset member, applied as sysset.*field so one table serves every section.
    json TSysset::*field;
};
// Both the clearing loop and the filling loop in loginReplied walk this table, so a section added
// here is reset and filled alike.
const BillFormatSection kBillFormatSections[] = {
    {"topTitleInfo", &TSysset::topTitleInfo},
    {"roomSumInfo", &TSysset::roomSumInfo},
    {"timeDetail", &TSysset::timeDetail},
    {"cuXiaoDetail", &TSysset::cuXiaoDetail},
    {"billDetail", &TSysset::billDetail},
    {"billSumInfo", &TSysset::billSumInfo},
    {"settleBillSumInfo", &TSysset::settleBillSumInfo},
    {"paymentBillSumInfo", &TSysset::paymentBillSumInfo},
    {"vipPayDetail", &TSysset::vipPayDetail},
    {"vipCiKaDetail", &TSysset::vipCiKaDetail},
    {"bottomSumInfo", &TSysset::bottomSumInfo},
};

double getDPIZoom()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // 96 logical DPI counts as 100%: a screen at 144 DPI gives 1.5; with no primary screen the
    // zoom stays 1.0.
    return screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
}

} // namespace

// Any other type, such as "9" or "3", gives an empty query, which showDevicePage reads as "no page
// of its own".
std::string deviceTypePageQuery(const std::string &type)
{
    if (type == "1")
        return "?type=ZKSY";
    if (type == "2")
        return "?type=CPGL";
    if (type == "4")
        return "?type=DTDD";
    if (type == "21")
        return "?type=HTGL";
    return {};
}

json hallOrderingDefaultPrinter()
{
    json printer = json::object();
    printer["Number"] = 1;
    printer["Mode"] = 0;
    printer["IP"] = "";
    printer["FontSize"] = 0;
    printer["BillSize"] = 0;
    return printer;
}

DeviceLoginFlavour terminalLoginFlavour()
{
    DeviceLoginFlavour flavour;
    flavour.productCode = "QV_EXE";
    flavour.registrationFlag = "0";
    flavour.closesOnlyActiveRegistration = true;
    flavour.setTopBoxRefusal = "该设备为包房机顶盒，不能用于管理设备！";
    return flavour;
}

TerminalLogin::TerminalLogin(LoginHost &host, TerminalContext &context, TTerminalWorkers &workers,
                             TMqttService &mqtt, LanServiceHooks lan)
    : m_host(host), m_context(context), m_workers(workers), m_mqtt(mqtt),
      m_login(host, context, mqtt, terminalLoginFlavour(), *this, std::move(lan))
{
}

bool TerminalLogin::loginBegins()
{
    // The workers and the poll of the previous login read the settings this
    // login is about to write: they end before the first write.
    m_workers.stopWorkers();
    m_context.api.setLoginUserId("0");
    m_context.debug.setLoginUserId("0");
    return true;
}

void TerminalLogin::loginReplied(const json &result)
{
    TSysset &sysset = m_context.sysset;
    sysset.CSF_YinChuangDianDan = GetJsonValue(result, "Current.Fun.CSF_YinChuangDianDan");
    m_host.pushPageValue("setRootColor", GetJsonValue(result, "Current.UI.UIS_SYCP_Set"));
    m_host.pushPageValue("setUIS_LogoURL", GetJsonValue(result, "Current.UI.UIS_LogoURL"));
    m_host.pushPageValue("setCardDevice", sysset.sCardDevice);

    // A format switched off since the last login must not linger.
    sysset.billFormat = json();
    // Every section is nulled before parsing, so a reply without a custom format, or with
    // unparsable text, leaves them all null.
    for (const BillFormatSection &section : kBillFormatSections)
        sysset.*section.field = json();
    const std::string formatText = GetJsonValue(result, "GDL_ZhangDanGeShi");
    // The format is used only when the switch is "1" and the text is neither empty nor "{}".
    if (GetJsonValue(result, "GDL_ZhangDanZiDingYi") == "1" && !formatText.empty() && formatText != "{}") {
        json format = parseJson(formatText);
        // An unparsable text yields nlohmann's discarded value and is dropped, leaving billFormat
        // null.
        if (!format.is_discarded())
            sysset.billFormat = std::move(format);
    }
    // Only an object feeds the sections; a parsed array or scalar keeps billFormat but leaves
    // every section null.
    if (sysset.billFormat.is_object()) {
        for (const BillFormatSection &section : kBillFormatSections)
            sysset.*section.field = GetJsonObject(sysset.billFormat, section.name);
    }
}

void TerminalLogin::printersArrived()
{
    const TSysset &sysset = m_context.sysset;
    // With no printer list the page is not sent "setPrintSet" at all.
    if (!sysset.PrintSet.is_array() || sysset.PrintSet.empty())
        return;
    json printers = json::array();
    for (const json &p : sysset.PrintSet) {
        json item = json::object();
        // Each item carries all ten names, taking whatever GetJsonValue gives for a field the
        // cloud left out.
        for (const char *name :
             {"ID", "Name", "Number", "FirstName", "SecondName", "Mode", "IP", "FontSize", "BillSize", "ZhiZhangKuanDu"})
            item[name] = GetJsonValue(p, name);
        printers.push_back(std::move(item));
    }
    m_host.pushPageValue("setPrintSet", dumpJson(printers));
}

void TerminalLogin::loginAccepted()
{
    TSysset &sysset = m_context.sysset;
    // Measured again at each accepted login, so a change of screen between logins is picked up.
    sysset.dpiZoom = getDPIZoom();
    getSysParams(sysset, m_context.api,
                 [this](const std::string &setter, const std::string &value) { m_host.pushPageValue(setter, value); });
}

void TerminalLogin::startWorkers()
{
    TSysset &sysset = m_context.sysset;
    // Hall ordering prints on the PC's default driver printer, whatever
    // the cloud configured for it.
    if (sysset.deviceType == "4")
        sysset.Print = hallOrderingDefaultPrinter();

    // Values the workers report at start reach the page before the MQTT topics are prepared and
    // before the poll begins.
    const WorkersStarted started = m_workers.startWorkers();
    for (const auto &[setter, value] : started.pageValues)
        m_host.pushPageValue(setter, value);
    m_mqtt.prepareTopics(
        TopicPlan{started.printWorkers, sysset.sMasterDevice == "1", sysset.deviceType, sysset.CurrentID});
    // The poll starts last, once the workers and the topics are ready.
    m_workers.startPoll();
}

void TerminalLogin::showDevicePage(const std::string &type)
{
    // Type "4" loads loginServer + "?type=DTDD"; type "9" has no query and goes to the redirect.
    const std::string query = deviceTypePageQuery(type);
    if (!query.empty())
        loadUrl(m_context.deployment.loginServer + query);
    else if (type == "9")
        runMakeupRedirect();
    else
        m_login.showSelectDeviceType();
}

void TerminalLogin::loadUrl(const std::string &address)
{
    // A new page asks the LAN again whether another venue's terminal is
    // around.
    m_context.sysset.checkFinish = false;
    // The hooks may lack this function; the page then loads without identity requests.
    if (const LanServiceHooks &lan = m_login.lanServiceHooks(); lan.startIdentityRequests)
        lan.startIdentityRequests();
    const std::string &debugUrl = m_context.sysset.sDebugWebUrl;
    // A set sDebugWebUrl replaces every address, the makeup page included.
    m_host.showPage(debugUrl.empty() ? address : debugUrl);
}

void TerminalLogin::runMakeupRedirect()
{
    const TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["CS_ID"] = sysset.CurrentID;
    body["SPD_ID"] = kMakeupProductCode;
    // Body is {"CS_ID": CurrentID, "SPD_ID": "MRXY"}.
    const HttpCallResult call = m_context.api.postWebPageResult(sysset.URL + "/redirect", {dumpJson(body)});
    // The makeup page's address is part of this PC's login: without an
    // answer the whole login runs again after the wait.
    if (call.unreachable) {
        m_host.waitForCloud(unreachableMessage(GetJsonValue(parseJson(call.body), "Exception")),
                            [this] { deviceLogin(); });
        return;
    }
    const json reply = parseJson(call.body);
    // An unparsable reply ends here: no message, no page load.
    if (reply.is_discarded())
        return;
    // Any err other than "0" shows the cloud's message and then exits the application.
    if (GetJsonValue(reply, "err") != "0") {
        m_host.msgbox().Msgbox(GetJsonValue(reply, "msg"), MB_OK);
        m_host.doExitApp();
        return;
    }
    // The MAC and IP are appended to the returned URL as query values, as they stand.
    loadUrl(GetJsonValue(reply, "Url") + "?Mac=" + sysset.deviceMac + "&IP=" + sysset.deviceIp);
}

} // namespace ktv
