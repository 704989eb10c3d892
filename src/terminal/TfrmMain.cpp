#include "terminal/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/DailyLog.h"
#include "foundation/SecretText.h"
#include "foundation/TimeConv.h"
#include "mqtt/TMQTTClient.h"
#include "terminal/CallPhoneWorker.h"
#include "terminal/StartChecks.h"
#include "terminal/TCardSide.h"
#include "terminal/TRoomSide.h"
#include "terminal/TAutoUpdate.h"
#include "terminal/TLanServices.h"
#include "terminal/TPushDispatch.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPrinterInfo>
#include <QProcess>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>

namespace ktv {

namespace {

constexpr int kImageSize = 400;
constexpr int kLogHeight = 300;
constexpr int kTimerGifMs = 1000;
constexpr int kMaxLogLines = 100;
// The page has painted a moment after its load end.
constexpr int kScreenshotDelayMs = 1500;

void endProcessAtOnce(int code)
{
    // The updater could not be installed: the terminal cannot keep itself
    // current, so it ends here, without the close sequence (nothing has
    // started yet). Only the log lines already queued are written.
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

// A one-member JSON object text, built by the JSON writer so the value
// cannot add members or break the text.
std::string jsonObjectText(const char *name, const std::string &value)
{
    return nlohmann::ordered_json{{name, value}}.dump(-1, ' ', false,
                                                      nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

TfrmMain::TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup, const Clock &clock,
                   QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      m_sysset(sysset),
      m_deployment(deployment),
      m_setup(std::move(setup)),
      m_clock(clock),
      m_debug(DebugStoreVariant::Terminal, m_setup.programFolder, clock),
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
    // The device identity goes to both cloud paths before anything calls.
    m_api.setDeviceMac(m_sysset.deviceMac);
    m_api.setClientVer(m_sysset.clientVer);
    m_debug.setDebugMac(m_sysset.deviceMac);
    m_debug.setClientVer(m_sysset.clientVer);
    m_debug.setHttpUrl(m_sysset.URL);
    m_debug.setAcceptAnyCertificate(deployment.acceptAnyCertificate);

    FormCreate();

    MQTTClient = new TMQTTClient(this);
    // The workers' way to the page; the print workers report through it
    // unless a test gave them its own.
    m_messenger = new PageMessenger(*this, this);
    if (!m_setup.printSeams.stateReport)
        m_setup.printSeams.stateReport = m_messenger;
    if (!m_setup.printSeams.shuaKaNotice)
        m_setup.printSeams.shuaKaNotice = m_messenger;
    m_autoUpdateExePath = autoUpdateExePathIn(m_setup.programFolder);
    m_context.reset(new TerminalContext{m_sysset, m_api, m_debug, m_deployment, m_clock, *MQTTClient, m_sysconf,
                                        m_setup.programFolder, m_setup.programFileName, m_autoUpdateExePath});
    // The room workers a test did not replace are the real ones.
    m_roomSide = std::make_unique<TRoomSide>(m_api);
    m_roomSide->fillMissing(m_setup.workerFactories);
    fillCallPhoneFactory(m_setup.workerFactories);
    fillMissingCardReader(m_setup.workerFactories);
    m_workers = new TTerminalWorkers(*m_context, m_setup.printSeams, m_setup.workerFactories, this);
    m_workers->setPageMessenger(m_messenger);
    m_workers->setMsgbox(&m_msgbox);
    m_mqttService = new TMqttService(*m_context, *this, this);
    m_login = std::make_unique<TDeviceLogin>(*this, *m_context, *m_workers, *m_mqttService);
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
            [this] { m_lanServices->ping(); }});

    // LAN services.
    m_lanServices = new TLanServices(m_sysset, m_api, m_deployment, m_workers->printWorkers(), *this,
                                     LanServiceCalls{[this](const std::string &venueId) {
                                                         m_login->createDevice(venueId);
                                                     },
                                                     [this] { m_login->setWebToken(); }},
                                     this);
    m_login->setLanServiceHooks(m_lanServices->hooks());
    m_lanServices->startHttpServer();
}

TfrmMain::~TfrmMain()
{
    // A window destroyed without its close sequence (tests) still ends its
    // workers before the objects they use go.
    if (m_lanServices)
        m_lanServices->stop();
    if (m_workers) {
        m_workers->stopWorkers();
        // The messenger, a child like the workers, may go first.
        m_workers->setPageMessenger(nullptr);
    }
    if (m_mqttService)
        m_mqttService->stopMqttService();
    m_debug.stop();
}

void TfrmMain::FormCreate()
{
    QScreen *screen = screenOf(this);
    screenWidth = screen->geometry().width();
    screenHeight = screen->geometry().height();

    m_sysconf = readSysconf(m_setup.programFolder / "Sysconf.ini");
    m_sysset.applySysconf(m_sysconf);

    setWindowTitle(QStringLiteral("cash"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 12, 40));
    setPalette(pal);

    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setFixedSize(kImageSize, kImageSize);

    memoLog = new QPlainTextEdit(this);
    memoLog->setReadOnly(true);
    memoLog->setVisible(m_sysconf.showLog != 0);

    applyWindowArea();
    layoutParts();

    TimerGif = new QTimer(this);
    TimerGif->setInterval(kTimerGifMs);
    connect(TimerGif, &QTimer::timeout, this, &TfrmMain::TimerGifTimer);
    loadGifImage();
    TimerGif->start();
}

void TfrmMain::applyWindowArea()
{
    // Tool mode leaves the taskbar visible: the window takes the work area
    // instead of the whole screen.
    QScreen *screen = screenOf(this);
    if (bShowTool) {
        setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMinimized));
        setGeometry(screen->availableGeometry());
    } else {
        setGeometry(screen->geometry());
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
    }
}

void TfrmMain::layoutParts()
{
    // The animation stays centred on the screen, integer halves.
    const QPoint origin = mapFromGlobal(screenOf(this)->geometry().topLeft());
    Image1->move(origin.x() + (screenWidth - kImageSize) / 2, origin.y() + (screenHeight - kImageSize) / 2);
    memoLog->setGeometry(0, height() - kLogHeight, width(), kLogHeight);
    if (CEFWindowParent1)
        CEFWindowParent1->setGeometry(rect());
    memoLog->raise();
}

void TfrmMain::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutParts();
}

void TfrmMain::loadGifImage()
{
    gifTime = 0;
    const QString path = QString::fromStdString((m_setup.programFolder / "loading.gif").string());
    if (!m_movie) {
        m_movie = new QMovie(this);
        // A cycle that ends is noted; TimerGif starts the animation again.
        connect(m_movie, &QMovie::finished, this,
                [this] { gifTime = DateTimeToUnixDate(m_clock.now()); });
    }
    m_movie->stop();
    m_movie->setFileName(path);
    if (!m_movie->isValid()) {
        Log("loading.gif missing or not an animation: " + path.toStdString());
        return;
    }
    m_movie->setScaledSize(QSize(kImageSize, kImageSize));
    Image1->setMovie(m_movie);
    m_movie->start();
}

void TfrmMain::TimerGifTimer()
{
    if (gifTime > 0 && DateTimeToUnixDate(m_clock.now()) > gifTime)
        loadGifImage();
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
    // Qt WebEngine creates the view, its profile and page at once and starts
    // the render process by itself when the first page loads, so creation is
    // never refused and there is nothing to retry: the start checks follow
    // from the event loop, as a posted "browser created" would.
    BrowserHostContext hostContext{
        m_sysset, m_api, m_clock,
        [this](const std::string &billType, const std::string &payload) {
            return m_workers->printOnBoundWorker(billType, payload);
        },
        [this](const std::string &text) { m_workers->speak(text); }};
    CEFWindowParent1 = new TBrowserHost(hostContext, this);
    CEFWindowParent1->setGeometry(rect());
    CEFWindowParent1->hide();
    connect(CEFWindowParent1, &TBrowserHost::loadFinished, this, &TfrmMain::onPageLoadFinished);
    connect(CEFWindowParent1, &TBrowserHost::browserClosed, this, &TfrmMain::BrowserDestroyMsg);
    // The native object serves the cloud's pages only: the login server's
    // (the device pages), the debug address, and whatever showPage loads.
    CEFWindowParent1->allowOrigin(QUrl(QString::fromStdString(m_deployment.loginServer)));
    if (!m_sysset.sDebugWebUrl.empty())
        CEFWindowParent1->allowOrigin(QUrl(QString::fromStdString(m_sysset.sDebugWebUrl)));
    CEFWindowParent1->setAndroidValues(currentAndroidValues());
    connect(CEFWindowParent1, &TBrowserHost::pageCommand, this, [this](const QString &name, const QStringList &args) {
        std::vector<std::string> list;
        for (const QString &arg : args)
            list.push_back(arg.toStdString());
        m_pageCommands->dispatch(name.toStdString(), list);
    });
    QTimer::singleShot(0, this, &TfrmMain::BrowserCreatedMsg);
}

void TfrmMain::BrowserCreatedMsg()
{
    struct Done {
        TfrmMain *w;
        ~Done()
        {
            w->m_startChecksDone = true;
            emit w->startChecksFinished();
        }
    } done{this};

    if (exitIng)
        return;
    CEFWindowParent1->setGeometry(rect());

    if (m_sysset.deviceMac.empty()) {
        m_msgbox.Msgbox("未获取到mac地址!", MB_OK);
        doExitApp();
        return;
    }

    // A PC clock far from the cloud's makes tokens, business dates and
    // print confirmations wrong; a cloud that cannot tell is no reason to
    // refuse.
    // The cloud answers the true Unix time; the PC's is taken from its clock
    // with its own time zone, so a right clock passes in any zone (on a PC
    // set to the venues' UTC+8 this is the program's usual conversion).
    const std::string check = m_api.GetWebPage(m_sysset.URL + "/check/server");
    const auto localUnixTime = static_cast<std::int32_t>(m_clock.now().toSecsSinceEpoch());
    if (auto message = clockCheckMessage(check, localUnixTime)) {
        m_msgbox.Msgbox(*message, MB_OK);
        doExitApp();
        return;
    }

    // The template sits beside the program, where the settings are read.
    ensureSysconfTemplate(m_setup.programFolder);

    std::error_code ec;
    if (std::filesystem::exists(m_autoUpdateExePath, ec)) {
        m_debug.StartDebug();
        m_login->deviceLogin();
        return;
    }
    QCoreApplication::processEvents();
    auto installed = downLoadAutoUpdateExe(m_api, m_deployment.updaterArchiveUrl,
                                           m_deployment.updaterArchiveSha256, m_autoUpdateExePath);
    if (!installed) {
        LogAndMsgBox(installed.error());
        m_setup.endProcess(0);
        return;
    }
    Log("autoupdate installed: " + m_autoUpdateExePath.string());
    m_login->deviceLogin();
    m_debug.StartDebug();
}

void TfrmMain::showPage(const std::string &address)
{
    if (!CEFWindowParent1 || exitIng)
        return;
    const QUrl url(QString::fromStdString(address));
    CEFWindowParent1->allowOrigin(url);
    // Every page load follows a login: the page's values are this login's.
    CEFWindowParent1->setAndroidValues(currentAndroidValues());
    CEFWindowParent1->load(url);
    TimerGif->stop();
    if (m_movie)
        m_movie->stop();
    Image1->hide();
    CEFWindowParent1->setGeometry(rect());
    CEFWindowParent1->show();
    memoLog->raise();
    if (m_sysconf.showDevTools != 0)
        CEFWindowParent1->openDevTools();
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

void TfrmMain::onPageLoadFinished(bool ok)
{
    QString url;
    if (CEFWindowParent1 && CEFWindowParent1->page())
        url = CEFWindowParent1->page()->url().toString();
    // One line for whoever watches the terminal start (operators, the
    // start-up benchmark): on stdout and in the daily log. Both are readable
    // by anyone on the PC, and an address (the debug one, a redirect's) may
    // carry credentials in its query.
    const std::string line =
        std::string(ok ? "page loaded " : "page load failed ") + redactAddress(url.toStdString());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    Log(line);
    emit pageLoaded(url, ok);
    if (ok && !m_screenshotWritten && !m_deployment.pageScreenshotFile.empty()) {
        m_screenshotWritten = true;
        QTimer::singleShot(kScreenshotDelayMs, this, &TfrmMain::writeScreenshot);
    }
}

void TfrmMain::writeScreenshot()
{
    const QString path = QString::fromStdString(m_deployment.pageScreenshotFile);
    if (grab().save(path, "PNG")) {
        std::printf("screenshot %s\n", path.toStdString().c_str());
        std::fflush(stdout);
    } else {
        Log("screenshot could not be written: " + path.toStdString());
    }
}

void TfrmMain::doExitApp()
{
    if (exitIng)
        return;
    exitIng = true;
    Log("doExitApp: push client off, unconfirmed print jobs saved, window closing");
    stopMqttService();
    m_workers->stopPoll();
    // Jobs printed but not yet confirmed must survive to the next start of
    // the same business day, before anything else can lose them.
    if (auto saved = m_workers->saveUnconfirmedJobs(); !saved)
        Log("未确认打印任务保存失败: " + saved.error());
    close();
}

void TfrmMain::stopMqttService()
{
    m_mqttService->stopMqttService();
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
    // From here the main thread waits for workers: none may wait for it.
    m_messenger->close();
    // A close that did not come through doExitApp (the window manager, a
    // signal) still stops the push client and saves the printed jobs.
    if (!exitIng) {
        exitIng = true;
        stopMqttService();
        m_workers->stopPoll();
        if (auto saved = m_workers->saveUnconfirmedJobs(); !saved)
            Log("未确认打印任务保存失败: " + saved.error());
    }
    hide();
    TimerGif->stop();
    // The browser closes in the background and reports it; the workers end
    // meanwhile.
    if (CEFWindowParent1)
        CEFWindowParent1->closeBrowser();
    else
        BrowserDestroyMsg();
    // The LAN print service hands jobs to the workers: it ends first.
    m_lanServices->stop();
    stopMqttService();
    m_workers->stopPoll();
    m_workers->stopWorkers();
}

void TfrmMain::BrowserDestroyMsg()
{
    // The browser is gone: the second close is allowed and ends the loop.
    FCanClose = true;
    QTimer::singleShot(0, this, &QWidget::close);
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

void TfrmMain::LogAndMsgBox(const std::string &text)
{
    Log(text);
    m_msgbox.Msgbox(text, MB_OK);
}

void TfrmMain::callPageFromMessage(const std::string &name, const std::string &payload)
{
    // A worker's result for a page that is not there (yet, or any more) is
    // dropped; the worker is not held up for it.
    callPage(name, payload, true);
}

void TfrmMain::callPage(const std::string &name, const std::string &payload, bool payloadIsString)
{
    if (!CEFWindowParent1 || !CEFWindowParent1->browserExists())
        return;
    CEFWindowParent1->callPage(name, payload, payloadIsString);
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
    if (memoLog->document()->blockCount() > kMaxLogLines)
        memoLog->clear();
    memoLog->appendPlainText(QLocale().toString(m_clock.now().time(), QLocale::LongFormat) + QLatin1Char(' ') +
                             text);
}

} // namespace ktv
