#include "agent/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "shell/TMqttService.h"
#include "shell/window/StartChecks.h"

#include <QUrl>

#include <nlohmann/json.hpp>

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

DeviceLoginFlavour agentLoginFlavour()
{
    DeviceLoginFlavour flavour;
    flavour.productCode = kProductCode;
    flavour.registrationFlag = "12";
    flavour.upToDateVersion = kCurrentVer;
    flavour.takesEmptyToken = true;
    flavour.setTopBoxRefusal = "该设备为包房机顶盒，不能用于时序器管理！";
    return flavour;
}

ShellWindowSetup shellSetup(const TfrmMainSetup &setup)
{
    ShellWindowSetup shell;
    shell.programFolder = setup.programFolder;
    shell.dataFolder = setup.dataFolder;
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
      m_lanDeployment(deployment)
{
    m_mqttService->setFlavour(MqttServiceFlavour{"SXQEXE_", false, "检测到mqtt掉线了做激活操作"});
    m_mqttService->setReconnectHandler([this] { mqttOnlineAgain(); });

    // The agent's own UDP port; no print notices, no HTTP service, no
    // token renewal on a refused ping, no answer to requests of type "2".
    m_lanDeployment.lanUdpPort = deployment.agentLanUdpPort;
    createLanServices(m_lanDeployment, {},
                      LanServiceCalls{[this](const std::string &venueId) { (void)m_login->createDevice(venueId); },
                                      {}});
    m_lanServices->setUnansweredRequestType("2");
    DeviceLoginProgram &loginSteps = *this;
    m_login = std::make_unique<TDeviceLogin>(*this, *m_context, *m_mqttService, agentLoginFlavour(), loginSteps,
                                             m_lanServices->hooks());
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

void TfrmMain::deviceLogin()
{
    m_login->deviceLogin();
}

bool TfrmMain::loginBegins()
{
    // Once the exit runs nothing may reach the cloud again. The control
    // thread keeps running through a login: the page it serves stays until
    // the new page replaces it.
    return !exiting();
}

void TfrmMain::loginReplied(const json &result)
{
    CurrentLogo = GetJsonValue(result, "Current.Logo");
    pushPageValue("setLogo", CurrentLogo);
    CurrentAppLogoUrl = GetJsonValue(result, "Current.AppLogoUrl");
    pushPageValue("setAppLogoUrl", CurrentAppLogoUrl);
}

void TfrmMain::printersArrived()
{
    if (m_sysset.PrintSet.is_array() && m_sysset.PrintSet.size() == 1
        && GetJsonValue(m_sysset.PrintSet[0], "XuShuaKa") == "1")
        pushPageValue("setShuaKaPrint", "1");
}

void TfrmMain::tokenTaken()
{
    setWebToken();
}

void TfrmMain::showDevicePage(const std::string &)
{
    getSysParams();
}

void TfrmMain::getSysParams()
{
    json body = json::object();
    body["SP_ID"] = "ShiXuQi";
    const HttpCallResult call = m_api.postWebPageResult(m_sysset.URL + "/system/syspara/list", {dumpJson(body)});
    // Without an answer the make is unknown, not unset: the login runs again
    // after the wait instead of telling the staff to set it.
    if (call.unreachable) {
        waitForCloud(unreachableMessage(GetJsonValue(parseJson(call.body), "Exception")), [this] { deviceLogin(); });
        return;
    }
    const json reply = parseJson(call.body);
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
        "?token=" + queryValue(m_login->token()) + "&API=" + queryValue(m_login->apiEnvironment())
        + "&MQTT_Host=" + queryValue(m_login->mqttHost());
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
    callPage("token", dumpJson(json{{"token", m_login->token()}}), true);
}

void TfrmMain::getShiXuQiState(const std::string &report)
{
    callPage("shixuqi", report, true);
}

void TfrmMain::mqttOnlineAgain()
{
    // The link was down: the token may have expired meanwhile.
    (void)m_login->setWebToken();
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

} // namespace ktv::agent
