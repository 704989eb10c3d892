#include "agent/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/SecretText.h"
#include "foundation/TimeConv.h"
#include "mqtt/TMQTTClient.h"
#include "terminal/PageMessenger.h"
#include "terminal/StartChecks.h"
#include "terminal/TAutoUpdate.h"
#include "terminal/TDeviceLogin.h"
#include "terminal/TLanServices.h"
#include "terminal/TMqttService.h"
#include "terminal/TfrmScanRegDevice.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMovie>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <unistd.h>

namespace ktv::agent {

using json = nlohmann::ordered_json;

namespace {

// The product code the cloud knows the agent by.
const char *const kProductCode = "SXQ_EXE";
// The redirect's version that means "up to date": no updater then.
const char *const kCurrentVer = "6";
constexpr int kImageSize = 400;
constexpr int kTimerGifMs = 1000;

void endProcessAtOnce(int code)
{
    stopDailyLog();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

QScreen *screenOf(const QWidget *widget)
{
    QScreen *screen = widget->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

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

} // namespace

// The page messenger's target. The agent's only worker message is the
// sequencer report, which goes through PageMessenger::send; the terminal's
// messages have no sender here and are written to the log if one appears.
class ReportTarget final : public PageMessageTarget {
public:
    explicit ReportTarget(TfrmMain &window) : m_window(window) {}
    void onPrinterState(int) override { unexpected("printer"); }
    void addWaitPrint(const std::string &) override { unexpected("addWaitPrint"); }
    void MonitorLine(const QString &text) override { m_window.getShiXuQiState(text.toStdString()); }
    void callPhone(const std::string &) override { unexpected("callPhone"); }
    void callEnd(const std::string &) override { unexpected("callEnd"); }
    void scanCard(const std::string &) override { unexpected("scan"); }
    void onQueryRoomCodeResult(const std::string &) override { unexpected("onQueryRoomCodeResult"); }
    void onOrderVerifyResult(const std::string &) override { unexpected("onOrderVerifyResult"); }

private:
    static void unexpected(const char *name) { Log(std::string("agent: no page message ") + name); }
    TfrmMain &m_window;
};

TfrmMain::TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup, const Clock &clock,
                   QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      m_sysset(sysset),
      m_deployment(deployment),
      m_lanDeployment(deployment),
      m_setup(std::move(setup)),
      m_clock(clock),
      m_debug(DebugStoreVariant::Agent, m_setup.programFolder, clock),
      m_api(
          [&] {
              HttpApiOptions o = HttpApiOptions::terminal();
              o.acceptAnyCertificate = deployment.acceptAnyCertificate;
              return o;
          }(),
          &m_debug),
      m_msgbox(this, deployment.unattendedMsgbox)
{
    if (!m_setup.endProcess)
        m_setup.endProcess = endProcessAtOnce;
    m_lanDeployment.lanUdpPort = deployment.agentLanUdpPort;
    autoUpdateExePath = autoUpdateExePathIn(m_setup.programFolder);
    m_api.setDeviceMac(m_sysset.deviceMac);
    m_api.setClientVer(m_sysset.clientVer);
    m_debug.setDebugMac(m_sysset.deviceMac);
    m_debug.setClientVer(m_sysset.clientVer);
    m_debug.setHttpUrl(m_sysset.URL);
    m_debug.setAcceptAnyCertificate(deployment.acceptAnyCertificate);

    FormCreate();

    MQTTClient = new TMQTTClient(this);
    m_context.reset(new TerminalContext{m_sysset, m_api, m_debug, m_deployment, m_clock, *MQTTClient, SysconfValues{},
                                        m_setup.programFolder, m_setup.programFileName, autoUpdateExePath});
    m_mqtt = new TMqttService(*m_context, *this, this);
    m_mqtt->setFlavour(MqttServiceFlavour{"SXQEXE_", false, "检测到mqtt掉线了做激活操作"});
    m_mqtt->setReconnectHandler([this] { mqttOnlineAgain(); });

    m_noPrinters = std::make_unique<PrintWorkers>(PrintWorkerContext{m_sysset, m_api});
    m_lan = new TLanServices(m_sysset, m_api, m_lanDeployment, *m_noPrinters, *this,
                             LanServiceCalls{[this](const std::string &venueId) { createDevice(venueId); }, {}},
                             this);
    m_lan->setUnansweredRequestType("2");

    m_reportTarget = std::make_unique<ReportTarget>(*this);
    m_messenger = new PageMessenger(*m_reportTarget, this);
}

TfrmMain::~TfrmMain()
{
    // A window destroyed without its close sequence (tests) still ends the
    // threads before what they use goes.
    if (m_messenger)
        m_messenger->close();
    if (m_lan)
        m_lan->stop();
    stopControlThread();
    if (m_mqtt)
        m_mqtt->stopMqttService();
    m_debug.stop();
}

void TfrmMain::FormCreate()
{
    QScreen *screen = screenOf(this);
    screenWidth = screen->geometry().width();
    screenHeight = screen->geometry().height();
    setWindowTitle(QStringLiteral("shixuqi"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 12, 40));
    setPalette(pal);

    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setFixedSize(kImageSize, kImageSize);
    setGeometry(screen->geometry());
    setWindowState(windowState() | Qt::WindowFullScreen);
    Image1->move((width() - kImageSize) / 2, (height() - kImageSize) / 2);

    TimerGif = new QTimer(this);
    TimerGif->setInterval(kTimerGifMs);
    connect(TimerGif, &QTimer::timeout, this, [this] {
        if (gifTime > 0 && DateTimeToUnixDate(m_clock.now()) > gifTime)
            loadGifImage();
    });
    loadGifImage();
    TimerGif->start();
}

void TfrmMain::loadGifImage()
{
    gifTime = 0;
    if (!gifImage) {
        gifImage = new QMovie(this);
        connect(gifImage, &QMovie::finished, this, [this] { gifTime = DateTimeToUnixDate(m_clock.now()); });
    }
    gifImage->stop();
    gifImage->setFileName(QString::fromStdString((m_setup.programFolder / "loading.gif").string()));
    if (!gifImage->isValid())
        return;
    gifImage->setScaledSize(QSize(kImageSize, kImageSize));
    Image1->setMovie(gifImage);
    gifImage->start();
}

void TfrmMain::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    Image1->move((width() - kImageSize) / 2, (height() - kImageSize) / 2);
    if (CEFWindowParent1)
        CEFWindowParent1->setGeometry(rect());
}

void TfrmMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    raise();
    activateWindow();
    FormShow();
}

void TfrmMain::FormShow()
{
    BrowserHostContext hostContext{m_sysset, m_api, m_clock, {}, {}, AndroidTable::Agent};
    CEFWindowParent1 = new TBrowserHost(hostContext, this);
    CEFWindowParent1->setGeometry(rect());
    CEFWindowParent1->hide();
    connect(CEFWindowParent1, &TBrowserHost::loadFinished, this, &TfrmMain::onPageLoadFinished);
    connect(CEFWindowParent1, &TBrowserHost::browserClosed, this, &TfrmMain::BrowserDestroyMsg);
    CEFWindowParent1->allowOrigin(QUrl(QString::fromStdString(m_deployment.sequencerWebAppUrl)));
    AndroidValues values;
    values.mac = m_sysset.deviceMac;
    values.netWorkState = "1";
    CEFWindowParent1->setAndroidValues(values);
    connect(CEFWindowParent1, &TBrowserHost::pageCommand, this, [this](const QString &name, const QStringList &args) {
        std::vector<std::string> list;
        for (const QString &arg : args)
            list.push_back(arg.toStdString());
        pageCommand(name.toStdString(), list);
    });
    QTimer::singleShot(0, this, &TfrmMain::BrowserCreatedMsg);
}

void TfrmMain::BrowserCreatedMsg()
{
    if (exitIng)
        return;
    if (m_sysset.deviceMac.empty()) {
        m_msgbox.Msgbox("未获取到mac地址!", MB_OK);
        doExitApp();
        return;
    }
    const std::string check = m_api.GetWebPage(m_sysset.URL + "/check/server");
    const auto localUnixTime = static_cast<std::int32_t>(m_clock.now().toSecsSinceEpoch());
    if (auto message = clockCheckMessage(check, localUnixTime)) {
        m_msgbox.Msgbox(*message, MB_OK);
        doExitApp();
        return;
    }
    std::error_code ec;
    if (std::filesystem::exists(autoUpdateExePath, ec)) {
        m_debug.StartDebug();
        deviceLogin();
        return;
    }
    QCoreApplication::processEvents();
    auto installed = downLoadAutoUpdateExe(m_api, m_deployment.updaterArchiveUrl, m_deployment.updaterArchiveSha256,
                                           autoUpdateExePath);
    if (!installed) {
        Log(installed.error());
        m_msgbox.Msgbox(installed.error(), MB_OK);
        m_setup.endProcess(0);
        return;
    }
    deviceLogin();
    m_debug.StartDebug();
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
    if (exitIng)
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
            if (!startAutoUpdate(autoUpdateExePath,
                                 {m_setup.programFileName, kProductCode, build, m_sysset.CurrentID}))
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
    m_mqtt->bindMqttService(MQTT_Host);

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
        m_lan->startPing();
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
    m_lan->startIdentityRequests();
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

void TfrmMain::showPage(const std::string &address)
{
    if (!CEFWindowParent1 || exitIng)
        return;
    const QUrl url(QString::fromStdString(address));
    CEFWindowParent1->allowOrigin(url);
    CEFWindowParent1->load(url);
    TimerGif->stop();
    if (gifImage)
        gifImage->stop();
    Image1->hide();
    CEFWindowParent1->setGeometry(rect());
    CEFWindowParent1->show();
}

void TfrmMain::onPageLoadFinished(bool ok)
{
    QString url;
    if (CEFWindowParent1 && CEFWindowParent1->page())
        url = CEFWindowParent1->page()->url().toString();
    // The address carries the page's credentials (the agent's token) in its
    // query; stdout and the daily log are readable by anyone on the PC.
    const std::string line =
        std::string(ok ? "page loaded " : "page load failed ") + redactAddress(url.toStdString());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    Log(line);
    if (ok && !m_screenshotWritten && !m_deployment.pageScreenshotFile.empty()) {
        m_screenshotWritten = true;
        // The page has painted a moment after its load end.
        QTimer::singleShot(1500, this, [this] {
            const QString path = QString::fromStdString(m_deployment.pageScreenshotFile);
            if (grab().save(path, "PNG")) {
                std::printf("screenshot %s\n", path.toStdString().c_str());
                std::fflush(stdout);
            } else {
                Log("screenshot could not be written: " + path.toStdString());
            }
        });
    }
}

void TfrmMain::runPageScript(const std::string &script)
{
    if (CEFWindowParent1)
        CEFWindowParent1->runScript(QString::fromStdString(script));
}

void TfrmMain::pushPageValue(const std::string &setter, const std::string &value)
{
    if (CEFWindowParent1)
        CEFWindowParent1->setAndroidField(setter, value);
}

void TfrmMain::setWebToken()
{
    if (!CEFWindowParent1 || !CEFWindowParent1->browserExists())
        return;
    CEFWindowParent1->callPage("token", dumpJson(json{{"token", token}}), true);
}

void TfrmMain::getShiXuQiState(const std::string &report)
{
    if (!CEFWindowParent1 || !CEFWindowParent1->browserExists())
        return;
    CEFWindowParent1->callPage("shixuqi", report, true);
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
    m_lan->ping();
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
        if (arg && controlThread)
            (void)m_unit.inTask(*arg);
    } else if (name == "setShiXuQiList") {
        if (arg && controlThread)
            (void)m_unit.refShiXuQiList(*arg);
    }
    // Every other forwarded function of the agent's object is accepted and
    // does nothing: the agent prints nothing and sends no captions.
}

void TfrmMain::showScanRegDevice()
{
    int answer = QDialog::Rejected;
    {
        TfrmScanRegDevice window(
            *m_context, [this](const std::string &topic) { m_mqtt->subscribeTopic(topic); },
            [this] { m_lan->sendRegistrationRequest(); }, this, "12");
        m_registration = &window;
        m_mqtt->setRegistrationWindow(&window);
        answer = window.exec();
        m_mqtt->setRegistrationWindow(nullptr);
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

void TfrmMain::doExitApp()
{
    if (exitIng)
        return;
    exitIng = true;
    Log("doExitApp: push client off, window closing");
    m_mqtt->stopMqttService();
    close();
}

void TfrmMain::closeEvent(QCloseEvent *event)
{
    if (FCanClose) {
        event->accept();
        emit closed();
        return;
    }
    event->ignore();
    if (FClosing)
        return;
    FClosing = true;
    exitIng = true;
    // From here the main thread joins threads: none may wait for it.
    m_messenger->close();
    m_mqtt->stopMqttService();
    hide();
    TimerGif->stop();
    if (CEFWindowParent1)
        CEFWindowParent1->closeBrowser();
    else
        BrowserDestroyMsg();
    m_lan->stop();
    stopControlThread();
}

void TfrmMain::BrowserDestroyMsg()
{
    FCanClose = true;
    QTimer::singleShot(0, this, &QWidget::close);
}

} // namespace ktv::agent
