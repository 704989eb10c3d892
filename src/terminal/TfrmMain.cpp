#include "terminal/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/DailyLog.h"
#include "printing/PrinterHealthText.h"
#include "shell/window/StartChecks.h"
#include "shell/TMqttService.h"
#include "terminal/CallPhoneWorker.h"
#include "terminal/LanPrintNotices.h"
#include "terminal/TCardSide.h"
#include "terminal/TPushDispatch.h"
#include "terminal/TRoomSide.h"

#include <QDialog>
#include <QFileDialog>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPrinterInfo>
#include <QProcess>
#include <QTextDocument>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ktv {

namespace {

constexpr int kMaxLogLines = 100;

// A one-member JSON object text, built by the JSON writer so the value
// cannot add members or break the text.
std::string jsonObjectText(const char *name, const std::string &value)
{
    return nlohmann::ordered_json{{name, value}}.dump(-1, ' ', false,
                                                      nlohmann::ordered_json::error_handler_t::replace);
}

// The shell's part of the terminal's setup. Sysconf.ini is read before the
// window exists: the on-screen log, the developer tools and the settings
// it holds are the window's from the start.
ShellWindowSetup shellSetup(TSysset &sysset, const TfrmMainSetup &setup)
{
    ShellWindowSetup shell;
    shell.programFolder = setup.programFolder;
    shell.dataFolder = setup.dataFolder;
    shell.programFileName = setup.programFileName;
    shell.title = QStringLiteral("cash");
    shell.debugVariant = DebugStoreVariant::Terminal;
    shell.sysconf = readSysconf(shell.writableFolder() / "Sysconf.ini");
    sysset.applySysconf(shell.sysconf);
    shell.endProcess = setup.endProcess;
    return shell;
}

// Sysconf.ini [语音] 播报打印机故障: "0" keeps a printer's trouble off the
// speakers (a quiet venue); the notice on the window stays. Default on.
bool speakPrinterTrouble(const std::filesystem::path &folder)
{
    return SysconfIni::read(folder / "Sysconf.ini").readInteger("语音", "播报打印机故障", 1) != 0;
}

} // namespace

TfrmMain::TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup, const Clock &clock,
                   QWidget *parent)
    : ShellWindow(sysset, deployment, shellSetup(sysset, setup), clock, parent), m_setup(std::move(setup))
{
    // The print workers report through the messenger unless a test gave
    // them its own.
    m_printReports = std::make_unique<PagePrintReports>(*m_messenger, &m_printerHealthSpeaker,
                                                        speakPrinterTrouble(m_dataFolder));
    if (!m_setup.printSeams.stateReport)
        m_setup.printSeams.stateReport = m_printReports.get();
    if (!m_setup.printSeams.shuaKaNotice)
        m_setup.printSeams.shuaKaNotice = m_printReports.get();
    if (!m_setup.printSeams.healthReport)
        m_setup.printSeams.healthReport = m_printReports.get();
    // The room workers a test did not replace are the real ones.
    m_roomSide = std::make_unique<TRoomSide>(m_api);
    m_roomSide->fillMissing(m_setup.workerFactories);
    fillCallPhoneFactory(m_setup.workerFactories);
    fillMissingCardReader(m_setup.workerFactories);
    m_workers = new TTerminalWorkers(*m_context, m_setup.printSeams, m_setup.workerFactories, this);
    m_workers->setPageMessenger(m_messenger);
    m_workers->setMsgbox(&m_msgbox);
    m_login = std::make_unique<TerminalLogin>(*this, *m_context, *m_workers, *m_mqttService);
    m_pageCommands = std::make_unique<TPageCommands>(
        PageCommandParts{m_sysset, m_api, m_debug, *m_workers, *m_mqttService, *this, m_deployment.sqlServer});

    // Push dispatch.
    TPushDispatch::install(
        *m_mqttService,
        PushDispatchContext{
            m_sysset, m_api, m_workers->printWorkers(), *m_mqttService,
            [this](const std::string &name, const std::string &payload, bool payloadIsString) {
                if (TBrowserHost *b = browser())
                    b->callPage(name, payload, payloadIsString);
            },
            [this] { return browser() && browser()->browserExists(); },
            [this](WorkerKind kind) { return m_workers->worker(kind); },
            [this](const std::string &text) { m_workers->speak(text); },
            [this](const std::string &line) { MonitorLine(QString::fromStdString(line)); },
            m_sysconf.showLog != 0,
            [this] { m_login->setWebToken(); },
            [this] { m_lanServices->ping(); },
            [this] { m_workers->pollNow(); }});

    // LAN services: the terminal's port, its printers for the notices, and
    // the HTTP service.
    createLanServices(m_deployment, lanPrintNoticesTo(m_workers->printWorkers()),
                      LanServiceCalls{[this](const std::string &venueId) { m_login->createDevice(venueId); },
                                      [this] { m_login->setWebToken(); }});
    m_login->setLanServiceHooks(m_lanServices->hooks());
    m_lanServices->startHttpServer();
}

TfrmMain::~TfrmMain()
{
    // A window destroyed without its close sequence (tests) still ends its
    // workers before the objects they use go; the LAN print service hands
    // jobs to them, so it ends first.
    if (m_lanServices)
        m_lanServices->stop();
    if (m_workers) {
        m_workers->stopWorkers();
        // The messenger, a child like the workers, may go first.
        m_workers->setPageMessenger(nullptr);
    }
    // The push handlers call into the login and the workers.
    if (m_mqttService)
        m_mqttService->stopMqttService();
}

BrowserHostContext TfrmMain::browserHostContext()
{
    return BrowserHostContext{
        m_sysset, m_api, m_clock,
        [this](const std::string &billType, const std::string &payload) {
            return m_workers->printOnBoundWorker(billType, payload);
        },
        [this](const std::string &text) { m_workers->speak(text); }};
}

std::vector<QUrl> TfrmMain::initialOrigins() const
{
    // The login server's device pages and the debug address.
    std::vector<QUrl> origins{QUrl(QString::fromStdString(m_deployment.loginServer))};
    if (!m_sysset.sDebugWebUrl.empty())
        origins.emplace_back(QString::fromStdString(m_sysset.sDebugWebUrl));
    return origins;
}

void TfrmMain::pageCommand(const std::string &name, const std::vector<std::string> &args)
{
    m_pageCommands->dispatch(name, args);
}

bool TfrmMain::programStartCheck()
{
    // The template goes where the settings are read.
    ensureSysconfTemplate(m_dataFolder);
    return true;
}

void TfrmMain::startLogin()
{
    m_login->deviceLogin();
}

AndroidValues TfrmMain::currentAndroidValues() const
{
    AndroidValues values;
    values.mac = m_sysset.deviceMac;
    values.ver = m_sysset.clientVer;
    for (const QString &name : QPrinterInfo::availablePrinterNames())
        values.printers.push_back(name.toStdString());
    // The offline check has never said offline.
    values.netWorkState = "1";
    values.isMaster = m_sysset.sMasterDevice;
    return values;
}

std::string TfrmMain::exitLogLine() const
{
    return "doExitApp: push client off, unconfirmed print jobs saved, window closing";
}

void TfrmMain::onExitBegins()
{
    m_workers->stopPoll();
    saveUnconfirmedJobs();
}

void TfrmMain::saveUnconfirmedJobs()
{
    // Jobs printed but not yet confirmed must survive to the next start of
    // the same business day, before anything else can lose them.
    if (auto saved = m_workers->saveUnconfirmedJobs(); !saved)
        Log("未确认打印任务保存失败: " + saved.error());
}

void TfrmMain::stopProgramWorkers()
{
    m_workers->stopPoll();
    m_workers->stopWorkers();
}

void TfrmMain::setScreenWidthReported()
{
    if (CEFWindowParent1)
        CEFWindowParent1->setScreenWidthReported(true);
}

double TfrmMain::zoomLevel() const
{
    return CEFWindowParent1 ? CEFWindowParent1->zoomLevel() : 1.0;
}

void TfrmMain::applyZoomLevel(double level)
{
    if (CEFWindowParent1)
        CEFWindowParent1->applyZoomLevel(level);
}

bool TfrmMain::doShutDown()
{
    QStringList parts = QProcess::splitCommand(QString::fromStdString(m_deployment.shutdownCommand));
    if (parts.isEmpty()) {
        Log("shutdown: no shutdown command configured");
        return false;
    }
    const QString program = parts.takeFirst();
    if (!QProcess::startDetached(program, parts)) {
        Log("shutdown: cannot start " + program.toStdString());
        return false;
    }
    return true;
}

void TfrmMain::toolWindow()
{
    bShowTool = !bShowTool;
    applyWindowArea();
    layoutParts();
}

void TfrmMain::minApp()
{
    showMinimized();
}

void TfrmMain::callPageFromMessage(const std::string &name, const std::string &payload)
{
    // A worker's result for a page that is not there (yet, or any more) is
    // dropped; the worker is not held up for it.
    callPage(name, payload, true);
}

void TfrmMain::callPage(const std::string &name, const std::string &payload, bool payloadIsString)
{
    ShellWindow::callPage(name, payload, payloadIsString);
}

std::string TfrmMain::chooseOpenFile(const std::string &filter)
{
    const QString qFilter = QString::fromStdString(filter);
    if (m_openFileDialog)
        return m_openFileDialog(qFilter).toStdString();
    if (m_deployment.unattendedMsgbox) {
        // Nobody to answer: say so where the run is watched, and cancel.
        std::fprintf(stdout, "openFile %s\n", filter.c_str());
        std::fflush(stdout);
        return {};
    }
    return QFileDialog::getOpenFileName(this, {}, {}, qFilter).toStdString();
}

std::string TfrmMain::chooseSaveFile(const std::string &presetFileName, const std::string &filter)
{
    const QString preset = QString::fromStdString(presetFileName);
    const QString qFilter = QString::fromStdString(filter);
    if (m_saveFileDialog)
        return m_saveFileDialog(preset, qFilter).toStdString();
    if (m_deployment.unattendedMsgbox) {
        std::fprintf(stdout, "saveFile %s\n", presetFileName.c_str());
        std::fflush(stdout);
        return {};
    }
    QFileDialog dialog(this, {}, {}, qFilter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without its extension still becomes a workbook file.
    dialog.setDefaultSuffix(QStringLiteral("xlsx"));
    dialog.selectFile(preset);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst().toStdString();
}

void TfrmMain::onPrinterState(int state)
{
    callPageFromMessage("printer", jsonObjectText("state", std::to_string(state)));
}

void TfrmMain::onPrinterHealth(const PrinterHealth &health)
{
    // One notice per printer, so two printers in trouble are both shown
    // and each goes when its own trouble ends.
    setStaffNotice("printer:" + health.device, printerHealthNotice(health));
    const nlohmann::ordered_json detail = {{"printer", health.printer},
                                           {"device", health.device},
                                           {"state", conditionName(health.condition)},
                                           {"cause", health.cause}};
    callPageFromMessage("printerHealth",
                        detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void TfrmMain::addWaitPrint(const std::string &notice)
{
    callPageFromMessage("addWaitPrint", notice);
}

void TfrmMain::callPhone(const std::string &call)
{
    callPageFromMessage("callPhone", call);
}

void TfrmMain::callEnd(const std::string &call)
{
    callPageFromMessage("callEnd", call);
}

void TfrmMain::scanCard(const std::string &serialNo)
{
    callPageFromMessage("scan", jsonObjectText("serialNo", serialNo));
}

void TfrmMain::onQueryRoomCodeResult(const std::string &result)
{
    callPageFromMessage("onQueryRoomCodeResult", result);
}

void TfrmMain::onOrderVerifyResult(const std::string &result)
{
    callPageFromMessage("onOrderVerifyResult", result);
}

void TfrmMain::MonitorLine(const QString &text)
{
    if (m_sysconf.showLog == 0)
        return;
    QPlainTextEdit *box = logBox();
    if (box->document()->blockCount() > kMaxLogLines)
        box->clear();
    box->appendPlainText(QLocale().toString(m_clock.now().time(), QLocale::LongFormat) + QLatin1Char(' ') + text);
}

} // namespace ktv
