#include "shell/window/ShellWindow.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopedHttpAbort.h"
#include "foundation/SecretText.h"
#include "foundation/TimeConv.h"
#include "mqtt/TMQTTClient.h"
#include "shell/window/StartChecks.h"
#include "shell/TAutoUpdate.h"
#include "shell/TMqttService.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace ktv {

namespace {

constexpr int kImageSize = 400;
constexpr int kLogHeight = 300;
constexpr int kTimerGifMs = 1000;
// The page has painted a moment after its load end.
constexpr int kScreenshotDelayMs = 1500;
// While the cloud is away, how often a call looks whether it is back.
constexpr int kCloudProbeMs = 5000;
constexpr int kWaitPanelWidth = 720;
constexpr int kWaitPanelHeight = 280;

void endProcessAtOnce(int code)
{
    // The updater could not be installed: the program cannot keep itself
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

} // namespace

ShellWindow::ShellWindow(TSysset &sysset, const DeploymentSettings &deployment, ShellWindowSetup setup,
                         const Clock &clock, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      m_sysset(sysset),
      m_deployment(deployment),
      m_clock(clock),
      m_sysconf(std::move(setup.sysconf)),
      m_programFolder(setup.programFolder),
      m_dataFolder(setup.writableFolder()),
      m_autoUpdateExePath(autoUpdateExePathIn(m_dataFolder)),
      m_debug(setup.debugVariant, m_dataFolder, clock),
      m_api(
          [&] {
              HttpApiOptions o = HttpApiOptions::terminal();
              o.acceptAnyCertificate = deployment.acceptAnyCertificate;
              return o;
          }(),
          &m_debug),
      m_msgbox(this, deployment.unattendedMsgbox),
      m_checkNetwork(setup.checkNetwork),
      m_endProcess(setup.endProcess ? std::move(setup.endProcess) : endProcessAtOnce),
      m_cloudReachability(deployment.loginServer)
{
    // The device identity goes to both cloud paths before anything calls.
    m_api.setDeviceMac(m_sysset.deviceMac);
    m_api.setClientVer(m_sysset.clientVer);
    m_debug.setDebugMac(m_sysset.deviceMac);
    m_debug.setClientVer(m_sysset.clientVer);
    m_debug.setHttpUrl(m_sysset.URL);
    m_debug.setAcceptAnyCertificate(deployment.acceptAnyCertificate);

    FormCreate(setup.title);

    MQTTClient = new TMQTTClient(this);
    // The workers' way to the page.
    m_messenger = new PageMessenger(*this, this);
    m_context.reset(new TerminalContext{m_sysset, m_api, m_debug, m_deployment, m_clock, *MQTTClient, m_sysconf,
                                        m_programFolder, setup.programFileName, m_autoUpdateExePath,
                                        m_dataFolder});
    m_mqttService = new TMqttService(*m_context, *this, this);
    watchOutages();
}

ShellWindow::~ShellWindow()
{
    // Calls still ending on other threads tell nobody from here on.
    m_api.setReachabilityObserver({});
    stopCloudProbe();
    // A window destroyed without its close sequence (tests) still ends the
    // threads before what they use goes; the program has stopped its own.
    if (m_messenger)
        m_messenger->close();
    if (m_lanServices)
        m_lanServices->stop();
    if (m_mqttService)
        m_mqttService->stopMqttService();
    m_debug.stop();
}

void ShellWindow::createLanServices(const DeploymentSettings &deployment, LanPrintNotices printNotices,
                                    LanServiceCalls calls)
{
    m_lanServices = new TLanServices(m_sysset, m_api, deployment, std::move(printNotices), *this, std::move(calls),
                                     this);
}

void ShellWindow::FormCreate(const QString &title)
{
    QScreen *screen = screenOf(this);
    screenWidth = screen->geometry().width();
    screenHeight = screen->geometry().height();

    setWindowTitle(title);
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

    createStartWait();
    createNoticeStrip();

    applyWindowArea();
    layoutParts();

    TimerGif = new QTimer(this);
    TimerGif->setInterval(kTimerGifMs);
    connect(TimerGif, &QTimer::timeout, this, &ShellWindow::TimerGifTimer);
    loadGifImage();
    TimerGif->start();
}

void ShellWindow::applyWindowArea()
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

void ShellWindow::layoutParts()
{
    // The animation stays centred on the screen, integer halves.
    const QPoint origin = mapFromGlobal(screenOf(this)->geometry().topLeft());
    Image1->move(origin.x() + (screenWidth - kImageSize) / 2, origin.y() + (screenHeight - kImageSize) / 2);
    memoLog->setGeometry(0, height() - kLogHeight, width(), kLogHeight);
    if (CEFWindowParent1)
        CEFWindowParent1->setGeometry(rect());
    m_waitPanel->move(origin.x() + (screenWidth - kWaitPanelWidth) / 2,
                      origin.y() + (screenHeight - kWaitPanelHeight) / 2);
    m_noticeStrip->setGeometry(0, 0, width(), m_noticeStrip->heightForWidth(width()) > 0
                                                  ? m_noticeStrip->heightForWidth(width())
                                                  : m_noticeStrip->sizeHint().height());
    memoLog->raise();
    m_waitPanel->raise();
    m_noticeStrip->raise();
}

void ShellWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutParts();
}

void ShellWindow::loadGifImage()
{
    gifTime = 0;
    const QString path = QString::fromStdString((m_programFolder / "loading.gif").string());
    if (!m_movie) {
        m_movie = new QMovie(this);
        // A cycle that ends is noted; TimerGif starts the animation again.
        connect(m_movie, &QMovie::finished, this, [this] { gifTime = DateTimeToUnixDate(m_clock.now()); });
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

void ShellWindow::TimerGifTimer()
{
    if (gifTime > 0 && DateTimeToUnixDate(m_clock.now()) > gifTime)
        loadGifImage();
}

void ShellWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    raise();
    activateWindow();
    FormShow();
}

BrowserHostContext ShellWindow::browserHostContext()
{
    return BrowserHostContext{m_sysset, m_api, m_clock, {}, {}};
}

void ShellWindow::FormShow()
{
    // Qt WebEngine creates the view, its profile and page at once and starts
    // the render process by itself when the first page loads, so creation is
    // never refused and there is nothing to retry: the start checks follow
    // from the event loop, as a posted "browser created" would.
    CEFWindowParent1 = new TBrowserHost(browserHostContext(), this);
    CEFWindowParent1->setGeometry(rect());
    CEFWindowParent1->hide();
    connect(CEFWindowParent1, &TBrowserHost::loadFinished, this, &ShellWindow::onPageLoadFinished);
    connect(CEFWindowParent1, &TBrowserHost::browserClosed, this, &ShellWindow::BrowserDestroyMsg);
    // The native object serves the cloud's pages only: the program's first
    // origins and whatever showPage loads.
    for (const QUrl &origin : initialOrigins())
        CEFWindowParent1->allowOrigin(origin);
    CEFWindowParent1->setAndroidValues(currentAndroidValues());
    // The page is the program's only face: it comes back by itself after
    // its renderer crashes or hangs and after a failed load.
    RendererWatchSettings watch;
    watch.hangTimeout = std::chrono::seconds(m_deployment.rendererHangSeconds);
    CEFWindowParent1->watchRenderer(watch, &m_debug);
    // A page that cannot be loaded leaves the staff an error page; the
    // notice says it is being tried again until a load succeeds.
    connect(CEFWindowParent1, &TBrowserHost::pageLoadFailed, this, [this] {
        if (!exitIng)
            setStaffNotice(kPageNoticeKey, kPageNoticeText);
    });
    connect(CEFWindowParent1, &TBrowserHost::loadFinished, this, [this](bool ok) {
        if (ok)
            setStaffNotice(kPageNoticeKey, {});
    });
    connect(CEFWindowParent1, &TBrowserHost::pageCommand, this, [this](const QString &name, const QStringList &args) {
        std::vector<std::string> list;
        for (const QString &arg : args)
            list.push_back(arg.toStdString());
        pageCommand(name.toStdString(), list);
    });
    QTimer::singleShot(0, this, &ShellWindow::BrowserCreatedMsg);
}

void ShellWindow::BrowserCreatedMsg()
{
    // The checks have finished unless they wait for the network: they run
    // again after the wait and finish then.
    struct Done {
        ShellWindow *w;
        bool waits = false;
        ~Done()
        {
            if (waits)
                return;
            w->m_startChecksDone = true;
            emit w->startChecksFinished();
        }
    } done{this};

    if (exitIng)
        return;
    CEFWindowParent1->setGeometry(rect());
    auto waitForCloud = [this, &done](const std::string &message) {
        done.waits = true;
        this->waitForCloud(message, [this] { BrowserCreatedMsg(); });
    };

    if (m_checkNetwork) {
        if (const StartDecision d = networkDecision(networkConnected(currentNetworkInterfaces()));
            d.step == StartStep::WaitAndRetry) {
            waitForCloud(d.message);
            return;
        }
    }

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
    // A cloud that does not answer at all would fail the login too: the
    // start waits for it here, before anything else is done.
    const HttpCallResult check = m_api.getWebPageResult(m_sysset.URL + "/check/server");
    const auto localUnixTime = static_cast<std::int32_t>(m_clock.now().toSecsSinceEpoch());
    if (const StartDecision d = clockCheckDecision(check, localUnixTime); d.step == StartStep::WaitAndRetry) {
        waitForCloud(d.message);
        return;
    } else if (d.step == StartStep::ShowAndExit) {
        m_msgbox.Msgbox(d.message, MB_OK);
        doExitApp();
        return;
    }

    if (!programStartCheck())
        return;

    std::error_code ec;
    if (std::filesystem::exists(m_autoUpdateExePath, ec)) {
        m_debug.StartDebug();
        startLogin();
        return;
    }
    QCoreApplication::processEvents();
    auto installed = downLoadAutoUpdateExe(m_api, m_deployment.updaterArchiveUrl, m_deployment.updaterArchiveSha256,
                                           m_autoUpdateExePath);
    if (!installed) {
        if (const StartDecision d = updaterDecision(installed.error()); d.step == StartStep::WaitAndRetry) {
            waitForCloud(d.message);
            return;
        }
        LogAndMsgBox(installed.error().message);
        m_endProcess(0);
        return;
    }
    Log("autoupdate installed: " + m_autoUpdateExePath.string());
    startLogin();
    m_debug.StartDebug();
}

void ShellWindow::showPage(const std::string &address)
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

void ShellWindow::runPageScript(const std::string &script)
{
    if (CEFWindowParent1)
        CEFWindowParent1->runScript(QString::fromStdString(script));
}

void ShellWindow::pushPageValue(const std::string &setter, const std::string &value)
{
    if (CEFWindowParent1)
        CEFWindowParent1->setAndroidField(setter, value);
}

void ShellWindow::callPage(const std::string &name, const std::string &payload, bool payloadIsString)
{
    if (!CEFWindowParent1 || !CEFWindowParent1->browserExists())
        return;
    CEFWindowParent1->callPage(name, payload, payloadIsString);
}

void ShellWindow::onPageLoadFinished(bool ok)
{
    QString url;
    if (CEFWindowParent1 && CEFWindowParent1->page())
        url = CEFWindowParent1->page()->url().toString();
    // One line for whoever watches the program start (operators, the
    // start-up benchmark): on stdout and in the daily log. Both are readable
    // by anyone on the PC, and an address (the agent's, the debug one, a
    // redirect's) may carry credentials in its query.
    const std::string line =
        std::string(ok ? "page loaded " : "page load failed ") + redactAddress(url.toStdString());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    Log(line);
    emit pageLoaded(url, ok);
    if (ok && !m_screenshotWritten && !m_deployment.pageScreenshotFile.empty()) {
        m_screenshotWritten = true;
        QTimer::singleShot(kScreenshotDelayMs, this, &ShellWindow::writeScreenshot);
    }
}

void ShellWindow::writeScreenshot()
{
    if (m_deployment.pageScreenshotFile.empty())
        return;
    // A bare name lands with the program's other output, not wherever it
    // was started from. Whoever reads the picture (a test, a demo's viewer)
    // never sees half of one: it is written beside and renamed over the last.
    const QString path = QString::fromStdString((m_dataFolder / m_deployment.pageScreenshotFile).string());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && grab().save(&file, "PNG") && file.commit()) {
        std::printf("screenshot %s\n", path.toStdString().c_str());
        std::fflush(stdout);
    } else {
        Log("screenshot could not be written: " + path.toStdString());
    }
}

void ShellWindow::createStartWait()
{
    m_waitPanel = new QWidget(this);
    m_waitPanel->setObjectName(QStringLiteral("startWait"));
    m_waitPanel->setFixedSize(kWaitPanelWidth, kWaitPanelHeight);
    m_waitPanel->setAttribute(Qt::WA_StyledBackground, true);
    m_waitPanel->setStyleSheet(QStringLiteral(
        "#startWait { background: rgb(20, 36, 72); border: 2px solid rgb(90, 120, 170); border-radius: 8px; }"
        "QLabel { color: white; }"
        "QPushButton { font-size: 26px; padding: 8px 32px; color: white; background: rgb(40, 64, 112);"
        " border: 2px solid rgb(235, 240, 250); border-radius: 6px; }"));
    auto *layout = new QVBoxLayout(m_waitPanel);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    m_waitMessage = new QLabel(m_waitPanel);
    m_waitMessage->setWordWrap(true);
    m_waitMessage->setAlignment(Qt::AlignCenter);
    m_waitMessage->setStyleSheet(QStringLiteral("font-size: 30px;"));
    m_waitCountdown = new QLabel(m_waitPanel);
    m_waitCountdown->setAlignment(Qt::AlignCenter);
    m_waitCountdown->setStyleSheet(QStringLiteral("font-size: 30px; color: rgb(255, 210, 90);"));
    m_waitExit = new QPushButton(QStringLiteral("退出程序"), m_waitPanel);
    layout->addWidget(m_waitMessage, 1);
    layout->addWidget(m_waitCountdown);
    layout->addWidget(m_waitExit, 0, Qt::AlignHCenter);
    m_waitPanel->hide();
    connect(m_waitExit, &QPushButton::clicked, this, [this] {
        Log("等待网络时由操作员退出");
        m_waitTimer->stop();
        m_waitRetry = nullptr;
        m_waitPanel->hide();
        doExitApp();
    });

    m_waitTimer = new QTimer(this);
    m_waitTimer->setInterval(1000);
    connect(m_waitTimer, &QTimer::timeout, this, &ShellWindow::startWaitTick);
}

void ShellWindow::waitForCloud(const std::string &message, std::function<void()> retry)
{
    if (exitIng || !retry)
        return;
    m_waitRetry = std::move(retry);
    m_waitSecondsLeft = m_deployment.startRetrySeconds;
    // One line per wait: the operator can see how long the network was
    // away at start and why, without a line for every second.
    Log("等待网络后重试(" + std::to_string(m_waitSecondsLeft) + "秒): " + message);
    m_waitMessage->setText(QString::fromStdString(message));
    m_waitCountdown->setText(QStringLiteral("%1 秒后重试").arg(m_waitSecondsLeft));
    // The animation means "working on it"; the panel takes its place.
    Image1->hide();
    m_waitPanel->show();
    layoutParts();
    m_waitTimer->start();
    writeScreenshot();
}

QString ShellWindow::startWaitText() const
{
    if (!waitingForCloud())
        return {};
    return m_waitMessage->text() + QLatin1Char('\n') + m_waitCountdown->text();
}

void ShellWindow::startWaitTick()
{
    if (exitIng) {
        m_waitTimer->stop();
        return;
    }
    if (--m_waitSecondsLeft > 0) {
        m_waitCountdown->setText(QStringLiteral("%1 秒后重试").arg(m_waitSecondsLeft));
        return;
    }
    m_waitTimer->stop();
    m_waitPanel->hide();
    if (!CEFWindowParent1 || CEFWindowParent1->isHidden())
        Image1->show();
    // The step may wait again, which sets a new retry.
    std::function<void()> retry = std::move(m_waitRetry);
    m_waitRetry = nullptr;
    m_waitCountdown->setText(QStringLiteral("正在重试…"));
    repaint();
    retry();
}

void ShellWindow::createNoticeStrip()
{
    m_noticeStrip = new QLabel(this);
    m_noticeStrip->setObjectName(QStringLiteral("staffNotice"));
    m_noticeStrip->setAlignment(Qt::AlignCenter);
    m_noticeStrip->setWordWrap(true);
    m_noticeStrip->setStyleSheet(QStringLiteral(
        "#staffNotice { background: rgb(255, 196, 0); color: rgb(40, 20, 0); font-size: 22px; padding: 6px; }"));
    m_noticeStrip->hide();
}

void ShellWindow::setStaffNotice(const std::string &key, const std::string &text)
{
    auto it = std::find_if(m_staffNotices.begin(), m_staffNotices.end(),
                           [&key](const auto &notice) { return notice.first == key; });
    if (text.empty()) {
        if (it == m_staffNotices.end())
            return;
        m_staffNotices.erase(it);
    } else if (it != m_staffNotices.end()) {
        if (it->second == text)
            return;
        it->second = text;
    } else {
        m_staffNotices.emplace_back(key, text);
    }
    const QString shown = staffNoticeText();
    m_noticeStrip->setText(shown);
    m_noticeStrip->setVisible(!shown.isEmpty());
    layoutParts();
    // For whoever watches the program (operators on a console, tests).
    std::printf("staff notice: %s\n", shown.isEmpty() ? "" : shown.toStdString().c_str());
    std::fflush(stdout);
    writeScreenshot();
}

QString ShellWindow::staffNoticeText() const
{
    QStringList lines;
    for (const auto &notice : m_staffNotices)
        lines << QString::fromStdString(notice.second);
    return lines.join(QLatin1Char('\n'));
}

void ShellWindow::watchOutages()
{
    auto delayed = [this](const char *key, const char *text) {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(kOutageNoticeDelayMs);
        connect(timer, &QTimer::timeout, this, [this, key, text] {
            if (!exitIng)
                setStaffNotice(key, text);
        });
        return timer;
    };
    // A link that comes back within the delay (a broker restart, one lost
    // call) is not worth the staff's attention.
    m_pushNoticeTimer = delayed(kPushLinkNoticeKey, kPushLinkNoticeText);
    m_cloudNoticeTimer = delayed(kCloudNoticeKey, kCloudNoticeText);
    connect(m_mqttService, &TMqttService::pushLinkLost, this, [this] {
        if (!exitIng)
            m_pushNoticeTimer->start();
    });
    connect(m_mqttService, &TMqttService::pushLinkBack, this, [this] {
        m_pushNoticeTimer->stop();
        setStaffNotice(kPushLinkNoticeKey, {});
    });

    m_cloudProbeTimer = new QTimer(this);
    m_cloudProbeTimer->setInterval(kCloudProbeMs);
    connect(m_cloudProbeTimer, &QTimer::timeout, this, &ShellWindow::probeCloud);
    // Told on whichever thread made the call; only a change is posted, and
    // the main thread reads the state then, so changes never arrive out of
    // order.
    m_api.setReachabilityObserver([this](const std::string &url, bool answered) {
        if (m_cloudReachability.callEnded(url, answered))
            QMetaObject::invokeMethod(this, &ShellWindow::cloudReachabilityChanged, Qt::QueuedConnection);
    });
}

void ShellWindow::cloudReachabilityChanged()
{
    const bool down = !m_cloudReachability.reachable();
    if (down == m_cloudDown || (down && exitIng))
        return;
    m_cloudDown = down;
    if (down) {
        Log("云端连接中断(无法访问云端服务器)");
        m_cloudNoticeTimer->start();
        m_cloudProbeTimer->start();
    } else {
        Log("云端连接恢复");
        m_cloudNoticeTimer->stop();
        m_cloudProbeTimer->stop();
        setStaffNotice(kCloudNoticeKey, {});
    }
}

void ShellWindow::probeCloud()
{
    if (exitIng || m_cloudProbeBusy)
        return;
    if (m_cloudProbe.joinable())
        m_cloudProbe.join();
    m_cloudProbeBusy = true;
    const std::string url = m_sysset.URL + "/check/server";
    // The reply itself does not matter: the client tells the reachability
    // whether anything answered.
    m_cloudProbe = std::thread([this, url] {
        try {
            const ScopedHttpAbort abortable(&m_cloudProbeAbort);
            (void)m_api.getWebPageResult(url);
        } catch (...) {
        }
        m_cloudProbeBusy = false;
    });
}

void ShellWindow::stopCloudProbe()
{
    if (m_cloudProbeTimer)
        m_cloudProbeTimer->stop();
    m_cloudProbeAbort = true;
    if (m_cloudProbe.joinable())
        m_cloudProbe.join();
}

void ShellWindow::LogAndMsgBox(const std::string &text)
{
    Log(text);
    m_msgbox.Msgbox(text, MB_OK);
}

void ShellWindow::stopMqttService()
{
    m_mqttService->stopMqttService();
}

void ShellWindow::doExitApp()
{
    if (exitIng)
        return;
    exitIng = true;
    Log(exitLogLine());
    stopMqttService();
    onExitBegins();
    close();
}

void ShellWindow::closeEvent(QCloseEvent *event)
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
    // signal) still takes the exit's steps.
    if (!exitIng) {
        exitIng = true;
        stopMqttService();
        onExitBegins();
    }
    hide();
    TimerGif->stop();
    m_waitTimer->stop();
    m_waitRetry = nullptr;
    m_pushNoticeTimer->stop();
    m_cloudNoticeTimer->stop();
    stopCloudProbe();
    // The browser closes in the background and reports it; the workers end
    // meanwhile.
    if (CEFWindowParent1)
        CEFWindowParent1->closeBrowser();
    else
        BrowserDestroyMsg();
    // The LAN services hand work to the program's workers: they end first.
    if (m_lanServices)
        m_lanServices->stop();
    stopMqttService();
    stopProgramWorkers();
}

void ShellWindow::BrowserDestroyMsg()
{
    // The browser is gone: the second close is allowed and ends the loop.
    FCanClose = true;
    QTimer::singleShot(0, this, &QWidget::close);
}

void ShellWindow::unhandledMessage(const char *name)
{
    Log(std::string("no page message ") + name + " in this program");
}

void ShellWindow::onPrinterState(int)
{
    unhandledMessage("printer");
}

void ShellWindow::onPrinterHealth(const PrinterHealth &)
{
    unhandledMessage("printerHealth");
}

void ShellWindow::addWaitPrint(const std::string &)
{
    unhandledMessage("addWaitPrint");
}

void ShellWindow::MonitorLine(const QString &)
{
    unhandledMessage("monitor");
}

void ShellWindow::callPhone(const std::string &)
{
    unhandledMessage("callPhone");
}

void ShellWindow::callEnd(const std::string &)
{
    unhandledMessage("callEnd");
}

void ShellWindow::scanCard(const std::string &)
{
    unhandledMessage("scan");
}

void ShellWindow::onQueryRoomCodeResult(const std::string &)
{
    unhandledMessage("onQueryRoomCodeResult");
}

void ShellWindow::onOrderVerifyResult(const std::string &)
{
    unhandledMessage("onOrderVerifyResult");
}

} // namespace ktv
