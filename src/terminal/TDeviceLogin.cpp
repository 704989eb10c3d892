/*
 * Logs the terminal in to the cloud and turns the reply into settings, page values and running
 * services. deviceLogin stops the old workers, posts the login, reloads the bill format sections,
 * follows the redirect and starts the updater. processDeviceLogin then binds the push channel,
 * copies the printers and token, and reacts to err "1" (exit) or "2" (registration). Otherwise it
 * loads system parameters, starts the workers and picks the page, the makeup redirect, an exit or
 * a modal window by device type. Both windows call deviceLogin again on OK, so a login can run
 * inside a previous one's flow.
 */
#include "terminal/TDeviceLogin.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/SysParams.h"
#include "shell/TAutoUpdate.h"
#include "shell/TfrmScanRegDevice.h"
#include "shell/TfrmSelectDeviceType.h"

#include <QGuiApplication>
#include <QScreen>

#include <charconv>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The product code the cloud knows this program by.
const char *const kProductCode = "QV_EXE";
// The makeup page's product code at the redirect.
const char *const kMakeupProductCode = "MRXY";

// The section members of a custom bill format, each kept in the settings
// field of the same name.
struct BillFormatSection {
    const char *name;
    // A member pointer lets one table drive both the clearing and the filling of the sections in
    // deviceLogin.
    json TSysset::*field;
};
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

// Used when the server sends no usable ServerTime, and for the debug store's login time.
std::int32_t unixNow(const Clock &clock)
{
    return TSysset::DateTimeToUnixDate(clock.now());
}

// Scale against 96 DPI: 144 logical DPI gives 1.5; with no primary screen the zoom is 1.0.
double getDPIZoom()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
}

} // namespace

// Any other type, including "9", "-1" and empty, gives an empty query, and processDeviceLogin then
// tries its other branches.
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

// The updater reads these positionally, so the order must stay as it is.
std::vector<std::string> autoUpdateArguments(const std::string &programFileName, const std::string &buildNumber,
                                             const std::string &venueId)
{
    return {programFileName, kProductCode, buildNumber, venueId};
}

TDeviceLogin::TDeviceLogin(LoginHost &host, TerminalContext &context, TTerminalWorkers &workers,
                           TMqttService &mqtt, LanServiceHooks lan)
    : m_host(host), m_context(context), m_workers(workers), m_mqtt(mqtt), m_lan(std::move(lan))
{
}

// deviceLogin and setWebToken post this same body.
std::string TDeviceLogin::loginRequestBody() const
{
    json body = json::object();
    body["Mac"] = m_context.sysset.deviceMac;
    body["IP"] = m_context.sysset.deviceIp;
    return dumpJson(body);
}

void TDeviceLogin::callPage(const std::string &function, const std::string &value)
{
    m_host.pushPageValue(function, value);
}

void TDeviceLogin::deviceLogin()
{
    // The workers and the poll of the previous login read the settings this
    // login is about to write: they end before the first write.
    m_workers.stopWorkers();

    TSysset &sysset = m_context.sysset;
    const std::string build = TSysset::GetBuildInfo();
    m_context.api.setClientVer(build);
    m_context.debug.setClientVer(build);
    m_context.api.setLoginUserId("0");
    m_context.debug.setLoginUserId("0");

    // A reply that is not JSON is shown raw and the program exits before any setting is written.
    const std::string reply = m_context.api.PostWebPage(sysset.URL + "/oauth/device", {loginRequestBody()});
    json result = parseJson(reply);
    if (result.is_discarded()) {
        m_host.msgbox().Msgbox(reply, MB_OK);
        m_host.doExitApp();
        return;
    }
    sysset.deviceLoginResult = result;

    // CurrentID also gates the redirect and updater below; an empty one leaves the base URL in
    // place.
    sysset.CurrentID = GetJsonValue(result, "Current.ID");
    m_context.debug.setDebugCSID(sysset.CurrentID);
    callPage("setCSID", sysset.CurrentID);
    sysset.CurrentName = GetJsonValue(result, "Current.Name");
    sysset.CSF_YinChuangDianDan = GetJsonValue(result, "Current.Fun.CSF_YinChuangDianDan");
    callPage("setCSName", sysset.CurrentName);
    callPage("setRootColor", GetJsonValue(result, "Current.UI.UIS_SYCP_Set"));
    callPage("setUIS_LogoURL", GetJsonValue(result, "Current.UI.UIS_LogoURL"));
    callPage("setCardDevice", sysset.sCardDevice);

    // A format switched off since the last login must not linger.
    sysset.billFormat = json();
    // Every section is cleared, not just those the new format holds, so a dropped section keeps no
    // stale value.
    for (const BillFormatSection &section : kBillFormatSections)
        sysset.*section.field = json();
    const std::string formatText = GetJsonValue(result, "GDL_ZhangDanGeShi");
    // The custom format applies only with flag "1" and a text other than "" or "{}"; a text that
    // does not parse leaves every section empty.
    if (GetJsonValue(result, "GDL_ZhangDanZiDingYi") == "1" && !formatText.empty() && formatText != "{}") {
        json format = parseJson(formatText);
        if (!format.is_discarded())
            sysset.billFormat = std::move(format);
    }
    // A parsed non-object, such as an array, also leaves the sections cleared.
    if (sysset.billFormat.is_object()) {
        for (const BillFormatSection &section : kBillFormatSections)
            sysset.*section.field = GetJsonObject(sysset.billFormat, section.name);
    }

    if (!sysset.CurrentID.empty()) {
        redirect();
        // What the updater does with the facts is its own business; a
        // missing or failing updater goes unnoticed here.
        if (!startAutoUpdate(m_context.autoUpdateExePath,
                             autoUpdateArguments(m_context.programFileName, build, sysset.CurrentID)))
            Log("启动自动更新程序失败");
    }
    processDeviceLogin();
}

void TDeviceLogin::redirect()
{
    TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["CS_ID"] = sysset.CurrentID;
    body["SPD_ID"] = kProductCode;
    body["ExeVer"] = TSysset::GetBuildInfo();
    // An unparsable reply is stored as null, so the reads below find no keys.
    json reply = parseJson(m_context.api.PostWebPage(sysset.URL + "/redirect", {dumpJson(body)}));
    if (reply.is_discarded())
        reply = json();
    sysset.redirectResult = reply;
    // Overwritten even when the reply lacks the key; processDeviceLogin binds to whatever ends up
    // here.
    m_mqtt.MQTT_Host = GetJsonValue(reply, "MQTT_Host");
    const std::string api = GetJsonValue(reply, "API");
    if (!api.empty()) {
        // Calls and uploaded records go to the same environment.
        sysset.URL = m_context.deployment.loginServer + "/" + api;
        m_context.debug.setHttpUrl(sysset.URL);
    }
}

void TDeviceLogin::processDeviceLogin()
{
    TSysset &sysset = m_context.sysset;
    const json &result = sysset.deviceLoginResult;
    // Bound before the err checks: the registration window opened for err "2" subscribes its
    // topics through this channel.
    m_mqtt.bindMqttService(m_mqtt.MQTT_Host);

    sysset.Print = GetJsonObject(result, "Print");
    sysset.PrintSet = GetJsonObject(result, "PrintSet");
    sysset.sMasterDevice = GetJsonValue(result, "IsMaster");
    // Only a non-empty array reaches the page, each entry cut to these ten keys as strings;
    // otherwise nothing is pushed and the page keeps its previous list.
    if (sysset.PrintSet.is_array() && !sysset.PrintSet.empty()) {
        json printers = json::array();
        for (const json &p : sysset.PrintSet) {
            json item = json::object();
            for (const char *name : {"ID", "Name", "Number", "FirstName", "SecondName", "Mode", "IP", "FontSize",
                                     "BillSize", "ZhiZhangKuanDu"})
                item[name] = GetJsonValue(p, name);
            printers.push_back(std::move(item));
        }
        callPage("setPrintSet", dumpJson(printers));
    }

    const std::string token = GetJsonValue(result, "Token");
    // An empty token keeps the one from before.
    if (!token.empty()) {
        m_context.api.setToken(token);
        m_context.debug.setToken(token);
    }
    m_context.debug.setLoginTime(unixNow(m_context.clock));
    m_context.debug.StartUpLogDebug();

    const std::string err = GetJsonValue(result, "err");
    const std::string serverTime = GetJsonValue(result, "ServerTime");
    // With an empty msg, the Exception text is wrapped into the message shown before the exit.
    if (err == "1") {
        std::string msg = GetJsonValue(result, "msg");
        const std::string exception = GetJsonValue(result, "Exception");
        if (msg.empty() && !exception.empty())
            msg = "请检查网络连接！【" + exception + "】";
        m_host.msgbox().Msgbox(msg, MB_OK);
        m_host.doExitApp();
        return;
    }
    // err "2" means the cloud does not know this PC; OK in the window logs in again.
    if (err == "2") {
        showScanRegDevice();
        return;
    }

    // The zoom is set before getSysParams, which pushes values to the page.
    sysset.dpiZoom = getDPIZoom();
    getSysParams(sysset, m_context.api,
                 [this](const std::string &setter, const std::string &value) { m_host.pushPageValue(setter, value); });
    sysset.deviceType = GetJsonValue(result, "Type");
    if (!sysset.deviceType.empty() && m_lan.startPing)
        m_lan.startPing();
    // Hall ordering prints on the PC's default driver printer, whatever
    // the cloud configured for it.
    if (sysset.deviceType == "4")
        sysset.Print = hallOrderingDefaultPrinter();
    // ServerTime "12345" parses whole; "12x" stops early at ptr, and a value beyond int32 reports
    // result_out_of_range; either falls back to the clock.
    std::int32_t loginTime = 0;
    const auto parsed = std::from_chars(serverTime.data(), serverTime.data() + serverTime.size(), loginTime);
    if (serverTime.empty() || parsed.ec != std::errc() || parsed.ptr != serverTime.data() + serverTime.size())
        loginTime = unixNow(m_context.clock);
    sysset.deviceLoginTime = loginTime;

    // Settings, printers and login time are final before any worker starts.
    startWorkers();

    const std::string &type = sysset.deviceType;
    const std::string query = deviceTypePageQuery(type);
    if (!query.empty()) {
        loadUrl(m_context.deployment.loginServer + query);
    } else if (type == "9") {
        runMakeupRedirect();
    } else if (type == "-1") {
        m_host.msgbox().Msgbox("该设备为包房机顶盒，不能用于管理设备！", MB_OK);
        m_host.doExitApp();
    } else if (type.empty()) {
        // A successful login with no type is treated like an unknown PC.
        showScanRegDevice();
    } else {
        // Any unlisted type lets the operator pick one in the device type window.
        showSelectDeviceType();
    }
}

void TDeviceLogin::startWorkers()
{
    const TSysset &sysset = m_context.sysset;
    // The page values come in before the topics are planned from the started print workers; the
    // poll starts last.
    const WorkersStarted started = m_workers.startWorkers();
    for (const auto &[setter, value] : started.pageValues)
        m_host.pushPageValue(setter, value);
    m_mqtt.prepareTopics(
        TopicPlan{started.printWorkers, sysset.sMasterDevice == "1", sysset.deviceType, sysset.CurrentID});
    m_workers.startPoll();
}

void TDeviceLogin::loadUrl(const std::string &address)
{
    // A new page asks the LAN again whether another venue's terminal is
    // around.
    m_context.sysset.checkFinish = false;
    if (m_lan.startIdentityRequests)
        m_lan.startIdentityRequests();
    const std::string &debugUrl = m_context.sysset.sDebugWebUrl;
    // sDebugWebUrl, when set, wins over every address, including the makeup URL.
    m_host.showPage(debugUrl.empty() ? address : debugUrl);
}

void TDeviceLogin::runMakeupRedirect()
{
    const TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["CS_ID"] = sysset.CurrentID;
    body["SPD_ID"] = kMakeupProductCode;
    const json reply = parseJson(m_context.api.PostWebPage(sysset.URL + "/redirect", {dumpJson(body)}));
    // An unparsable reply returns without loading a page or exiting.
    if (reply.is_discarded())
        return;
    if (GetJsonValue(reply, "err") != "0") {
        m_host.msgbox().Msgbox(GetJsonValue(reply, "msg"), MB_OK);
        m_host.doExitApp();
        return;
    }
    // Url "U" with MAC "m" and IP "i" loads "U?Mac=m&IP=i".
    loadUrl(GetJsonValue(reply, "Url") + "?Mac=" + sysset.deviceMac + "&IP=" + sysset.deviceIp);
}

void TDeviceLogin::setWebToken()
{
    const TSysset &sysset = m_context.sysset;
    const json reply = parseJson(m_context.api.PostWebPage(sysset.URL + "/oauth/device", {loginRequestBody()}));
    // A failed or token-less reply leaves the current token in use.
    if (reply.is_discarded())
        return;
    const std::string token = GetJsonValue(reply, "Token");
    if (token.empty())
        return;
    m_context.api.setToken(token);
    m_context.debug.setToken(token);
}

bool TDeviceLogin::createDevice(const std::string &venueId)
{
    const TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["Flag"] = "0";
    body["CS_ID"] = venueId;
    body["Mac"] = sysset.deviceMac;
    body["IP"] = sysset.deviceIp;
    const std::string reply = m_context.api.PostWebPage(sysset.URL + "/create/device", {dumpJson(body)});
    const json result = parseJson(reply);
    // Only an unparsable reply or err "1" count as failure; a reply without err is success.
    bool ok = true;
    if (result.is_discarded()) {
        m_host.msgbox().Msgbox(reply, MB_OK);
        ok = false;
    } else if (GetJsonValue(result, "err") == "1") {
        m_host.msgbox().Msgbox(GetJsonValue(result, "msg"), MB_OK);
        ok = false;
    }
    // Also after a failure: the login that follows shows the window again
    // when the PC is still unknown.
    if (QDialog *window = m_registration.data(); window && window->isVisible() && window->isActiveWindow())
        window->done(QDialog::Accepted);
    return ok;
}

void TDeviceLogin::showScanRegDevice()
{
    int answer = QDialog::Rejected;
    {
        // The window is scoped so that it is destroyed before deviceLogin runs again.
        TfrmScanRegDevice window(
            m_context, [this](const std::string &topic) { m_mqtt.subscribeTopic(topic); },
            m_lan.sendRegistrationRequest, m_host.dialogParent());
        m_registration = &window;
        m_mqtt.setRegistrationWindow(&window);
        answer = window.exec();
        // Cleared before the window's destruction, so push messages no longer reach it.
        m_mqtt.setRegistrationWindow(nullptr);
    }
    // OK, including the one createDevice sends, re-enters deviceLogin; anything else exits.
    if (answer == QDialog::Accepted)
        deviceLogin();
    else
        m_host.doExitApp();
}

void TDeviceLogin::showSelectDeviceType()
{
    int answer = QDialog::Rejected;
    {
        TfrmSelectDeviceType window(m_context, m_host.msgbox(), m_host.dialogParent());
        answer = window.exec();
    }
    if (answer == QDialog::Accepted)
        deviceLogin();
    else
        m_host.doExitApp();
}

} // namespace ktv
