#include "agent/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/TimeConv.h"
#include "shell/TAutoUpdate.h"
#include "shell/TMqttService.h"
#include "shell/TfrmScanRegDevice.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <cstdio>

namespace ktv::agent {

using json = nlohmann::ordered_json;

namespace {

// The product code the cloud knows the agent by.
const char *const kProductCode = "SXQ_EXE";
// The redirect's version that means "up to date": no updater then.
const char *const kCurrentVer = "6";

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string queryValue(const std::string &value)
{
    // Token, path and host go into the address as values, never as syntax.
    return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

// The window message the agent's "print" posts to its own window.
constexpr int kPrintMessage = 0x724;

ShellWindowSetup shellSetup(const TfrmMainSetup &setup)
{
    ShellWindowSetup shell;
    shell.programFolder = setup.programFolder;
    shell.programFileName = setup.programFileName;
    shell.title = QStringLiteral("shixuqi");
    shell.debugVariant = DebugStoreVariant::Agent;
    shell.checkNetwork = true;
    shell.endProcess = setup.endProcess;
    return shell;
}

} // namespace

std::optional<std::string> printMessage(const nlohmann::ordered_json &printer, const std::string *content)
{
    // Without the page's text or the login's printer there is nothing to say.
    if (!content || printer.is_null() || (printer.is_object() && printer.empty()))
        return std::nullopt;
    json message = json::object();
    message["printer"] = printer;
    message["printContent"] = *content;
    return dumpJson(message);
}

TfrmMain::TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup, const Clock &clock,
                   QWidget *parent)
    : ShellWindow(sysset, deployment, shellSetup(setup), clock, parent),
      m_programFileName(setup.programFileName),
      m_lanDeployment(deployment)
{
    m_mqttService->setFlavour(MqttServiceFlavour{"SXQEXE_", false, "检测到mqtt掉线了做激活操作"});
    m_mqttService->setReconnectHandler([this] { mqttOnlineAgain(); });

    // The agent's own UDP port; no print notices, no HTTP service, no
    // token renewal on a refused ping, no answer to requests of type "2".
    m_lanDeployment.lanUdpPort = deployment.agentLanUdpPort;
    createLanServices(m_lanDeployment, {},
                      LanServiceCalls{[this](const std::string &venueId) { createDevice(venueId); }, {}});
    m_lanServices->setUnansweredRequestType("2");
}

TfrmMain::~TfrmMain()
{
    // A window destroyed without its close sequence (tests) still ends the
    // control thread before what it uses goes; its listener may be waiting
    // for the main thread, which the messenger releases.
    m_messenger->close();
    m_lanServices->stop();
    stopControlThread();
}

BrowserHostContext TfrmMain::browserHostContext()
{
    return BrowserHostContext{m_sysset, m_api, m_clock, {}, {}, AndroidTable::Agent};
}

std::vector<QUrl> TfrmMain::initialOrigins() const
{
    return {QUrl(QString::fromStdString(m_deployment.sequencerWebAppUrl))};
}

AndroidValues TfrmMain::currentAndroidValues() const
{
    AndroidValues values;
    values.mac = m_sysset.deviceMac;
    values.netWorkState = "1";
    return values;
}

void TfrmMain::startLogin()
{
    deviceLogin();
}

void TfrmMain::stopProgramWorkers()
{
    stopControlThread();
}

void TfrmMain::MonitorLine(const QString &text)
{
    getShiXuQiState(text.toStdString());
}

std::string TfrmMain::loginRequestBody() const
{
    json body = json::object();
    body["Mac"] = m_sysset.deviceMac;
    body["IP"] = m_sysset.deviceIp;
    return dumpJson(body);
}

void TfrmMain::deviceLogin()
{
    if (exiting())
        return;
    const std::string build = TSysset::GetBuildInfo();
    m_api.setClientVer(build);
    m_debug.setClientVer(build);

    const std::string reply = m_api.PostWebPage(m_sysset.URL + "/oauth/device", {loginRequestBody()});
    json result = parseJson(reply);
    if (result.is_discarded()) {
        m_msgbox.Msgbox(reply, MB_OK);
        doExitApp();
        return;
    }
    m_sysset.deviceLoginResult = result;
    m_sysset.CurrentID = GetJsonValue(result, "Current.ID");
    m_debug.setDebugCSID(m_sysset.CurrentID);
    pushPageValue("setCSID", m_sysset.CurrentID);
    m_sysset.CurrentName = GetJsonValue(result, "Current.Name");
    pushPageValue("setCSName", m_sysset.CurrentName);
    CurrentLogo = GetJsonValue(result, "Current.Logo");
    pushPageValue("setLogo", CurrentLogo);
    CurrentAppLogoUrl = GetJsonValue(result, "Current.AppLogoUrl");
    pushPageValue("setAppLogoUrl", CurrentAppLogoUrl);

    if (!m_sysset.CurrentID.empty()) {
        redirect();
        if (!m_sysset.redirectResult.is_object() || GetJsonValue(m_sysset.redirectResult, "Ver") != kCurrentVer) {
            if (!startAutoUpdate(m_autoUpdateExePath,
                                 {m_programFileName, kProductCode, build, m_sysset.CurrentID}))
                Log("启动自动更新程序失败");
        }
    }
    processDeviceLogin();
}

void TfrmMain::redirect()
{
    json body = json::object();
    body["CS_ID"] = m_sysset.CurrentID;
    body["SPD_ID"] = kProductCode;
    body["ExeVer"] = TSysset::GetBuildInfo();
    json reply = parseJson(m_api.PostWebPage(m_sysset.URL + "/redirect", {dumpJson(body)}));
    if (reply.is_discarded())
        reply = json();
    m_sysset.redirectResult = reply;
    MQTT_Host = GetJsonValue(reply, "MQTT_Host");
    const std::string api = GetJsonValue(reply, "API");
    if (!api.empty()) {
        API = api;
        m_sysset.URL = m_deployment.loginServer + "/" + api;
        m_debug.setHttpUrl(m_sysset.URL);
    }
}

void TfrmMain::processDeviceLogin()
{
    const json &result = m_sysset.deviceLoginResult;
    m_mqttService->bindMqttService(MQTT_Host);

    m_sysset.Print = GetJsonObject(result, "Print");
    m_sysset.PrintSet = GetJsonObject(result, "PrintSet");
    m_sysset.sMasterDevice = GetJsonValue(result, "IsMaster");
    if (m_sysset.PrintSet.is_array() && m_sysset.PrintSet.size() == 1
        && GetJsonValue(m_sysset.PrintSet[0], "XuShuaKa") == "1")
        pushPageValue("setShuaKaPrint", "1");

    token = GetJsonValue(result, "Token");
    m_api.setToken(token);
    m_debug.setToken(token);
    setWebToken();
    m_debug.setLoginTime(DateTimeToUnixDate(m_clock.now()));
    m_debug.StartUpLogDebug();

    const std::string err = GetJsonValue(result, "err");
    if (err == "1") {
        m_msgbox.Msgbox(GetJsonValue(result, "msg"), MB_OK);
        doExitApp();
        return;
    }
    if (err == "2") {
        showScanRegDevice();
        return;
    }
    m_sysset.deviceType = GetJsonValue(result, "Type");
    if (!m_sysset.deviceType.empty())
        m_lanServices->startPing();
    const std::string serverTime = GetJsonValue(result, "ServerTime");
    std::int32_t loginTime = 0;
    const auto parsed = std::from_chars(serverTime.data(), serverTime.data() + serverTime.size(), loginTime);
    if (serverTime.empty() || parsed.ec != std::errc() || parsed.ptr != serverTime.data() + serverTime.size())
        loginTime = DateTimeToUnixDate(m_clock.now());
    m_sysset.deviceLoginTime = loginTime;

    if (m_sysset.deviceType.empty()) {
        showScanRegDevice();
    } else if (m_sysset.deviceType == "-1") {
        m_msgbox.Msgbox("该设备为包房机顶盒，不能用于时序器管理！", MB_OK);
        doExitApp();
    } else {
        getSysParams();
    }
}

void TfrmMain::getSysParams()
{
    json body = json::object();
    body["SP_ID"] = "ShiXuQi";
    const json reply = parseJson(m_api.PostWebPage(m_sysset.URL + "/system/syspara/list", {dumpJson(body)}));
    if (!reply.is_discarded()) {
        m_sysset.sSXQType = trimmed(GetJsonValue(reply, "data[0].SP_Value"));
        pushPageValue("setSXQType", m_sysset.sSXQType);
    }
    if (m_sysset.sSXQType.empty() || m_sysset.sSXQType == "0") {
        char text[512];
        std::snprintf(text, sizeof text, "<%s>系统设置-营业参数-时序器未设置，无法使用时序器管理模块！",
                      m_sysset.CurrentName.c_str());
        m_msgbox.Msgbox(text, MB_OK);
        doExitApp();
        return;
    }
    loadUrl(m_deployment.sequencerWebAppUrl);
}

void TfrmMain::loadUrl(const std::string &address)
{
    const std::string query =
        "?token=" + queryValue(token) + "&API=" + queryValue(API) + "&MQTT_Host=" + queryValue(MQTT_Host);
    startControlThread();
    m_lanServices->startIdentityRequests();
    showPage(address + query);
}

void TfrmMain::startControlThread()
{
    // A page loaded again gets a new thread on the same ports: the old one
    // closes its sockets first. Its listener may be waiting for this thread
    // with a report; the messenger releases it before the join.
    if (controlThread) {
        m_messenger->close();
        stopControlThread();
        m_messenger->open();
    }
    sequencer::SequencerSettings settings =
        sequencer::sequencerSettings(m_sysset.sSXQType, m_sysset.deviceIp, m_deployment.broadcastAddress);
    // Tests and unusual LANs move the devices' ports.
    if (m_deployment.sequencerListenPort)
        settings.ports.ListenPort = m_deployment.sequencerListenPort;
    if (m_deployment.sequencerSendPort)
        settings.ports.SendPort = m_deployment.sequencerSendPort;
    if (m_deployment.sequencerSetToolListenPort)
        settings.ports.SetToolListenPort = m_deployment.sequencerSetToolListenPort;
    if (m_deployment.sequencerSetToolSendPort)
        settings.ports.SetToolSendPort = m_deployment.sequencerSetToolSendPort;
    PageMessenger *messenger = m_messenger;
    controlThread = std::make_unique<sequencer::TControlThread>(
        m_unit, std::move(settings), [this, messenger](const std::string &report) {
            // On a listener thread: a blocking hand-over to the main thread,
            // dropped once the close sequence has begun.
            if (!messenger->send([this, report] { getShiXuQiState(report); }))
                Log("sequencer report dropped while closing: " + report);
        });
    if (auto started = controlThread->Start(); !started) {
        Log("sequencer control thread not started: " + started.error());
        std::printf("sequencer not started\n");
        std::fflush(stdout);
    }
}

void TfrmMain::stopControlThread()
{
    if (!controlThread)
        return;
    controlThread->Stop();
    controlThread.reset();
}

void TfrmMain::setWebToken()
{
    callPage("token", dumpJson(json{{"token", token}}), true);
}

void TfrmMain::getShiXuQiState(const std::string &report)
{
    callPage("shixuqi", report, true);
}

void TfrmMain::mqttOnlineAgain()
{
    // The link was down: the token may have expired meanwhile.
    const json reply = parseJson(m_api.PostWebPage(m_sysset.URL + "/oauth/device", {loginRequestBody()}));
    const std::string renewed = reply.is_discarded() ? std::string() : GetJsonValue(reply, "Token");
    if (!renewed.empty()) {
        token = renewed;
        m_api.setToken(token);
        m_debug.setToken(token);
    }
    setWebToken();
    m_lanServices->ping();
}

void TfrmMain::pageCommand(const std::string &name, const std::vector<std::string> &args)
{
    const std::string *arg = args.empty() ? nullptr : &args.front();
    if (name == "setLoginUserName") {
        if (arg)
            m_sysset.loginUserName = *arg;
    } else if (name == "exitApp") {
        doExitApp();
    } else if (name == "minApp") {
        showMinimized();
    } else if (name == "controlShiXuQi") {
        // Before the page's make is known there is no thread to send it.
        if (arg && controlThread)
            (void)m_unit.inTask(*arg);
    } else if (name == "setShiXuQiList") {
        if (arg && controlThread)
            (void)m_unit.refShiXuQiList(*arg);
    } else if (name == "print") {
        if (auto message = printMessage(m_sysset.Print, arg)) {
            const QString text = QString::fromStdString(*message);
            QMetaObject::invokeMethod(
                this, [this, text] { emit windowMessage(kPrintMessage, text); }, Qt::QueuedConnection);
        }
    }
    // The table's other printing and caption commands are accepted and do
    // nothing: the agent has no printers and no song systems.
}

void TfrmMain::showScanRegDevice()
{
    int answer = QDialog::Rejected;
    {
        TfrmScanRegDevice window(
            *m_context, [this](const std::string &topic) { m_mqttService->subscribeTopic(topic); },
            [this] { m_lanServices->sendRegistrationRequest(); }, this, "12");
        m_registration = &window;
        m_mqttService->setRegistrationWindow(&window);
        answer = window.exec();
        m_mqttService->setRegistrationWindow(nullptr);
    }
    if (answer == QDialog::Accepted)
        deviceLogin();
    else
        doExitApp();
}

void TfrmMain::createDevice(const std::string &venueId)
{
    json body = json::object();
    body["Flag"] = "12";
    body["CS_ID"] = venueId;
    body["Mac"] = m_sysset.deviceMac;
    body["IP"] = m_sysset.deviceIp;
    const std::string reply = m_api.PostWebPage(m_sysset.URL + "/create/device", {dumpJson(body)});
    const json result = parseJson(reply);
    if (result.is_discarded())
        m_msgbox.Msgbox(reply, MB_OK);
    else if (GetJsonValue(result, "err") == "1")
        m_msgbox.Msgbox(GetJsonValue(result, "msg"), MB_OK);
    if (QDialog *window = m_registration.data(); window && window->isVisible())
        window->done(QDialog::Accepted);
}

} // namespace ktv::agent
