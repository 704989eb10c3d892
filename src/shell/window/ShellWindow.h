#pragma once
// ShellWindow: the main window every program on a venue PC is built on.
// Borderless over the whole screen in the venue colour, it shows the loading
// animation until the program's page is loaded, then the embedded browser
// over the whole window, with the on-screen log along the bottom when the
// program's settings file asks for it. Its life:
//   created (the settings file, window, animation, cloud client, debug
//   store, push client and service, page messenger)
//   -> shown (the browser is created)
//   -> start checks (from the event loop: network when the program asks,
//      MAC, clock, the program's own check, updater, debug store, then the
//      program's login; a check or login that reaches nothing shows why
//      with a countdown and runs again, see waitForCloud)
//   -> running -> doExitApp (exitIng) -> close sequence (FClosing: the
//      messenger closes, the browser closes, the LAN services and the
//      program's workers stop) -> closed (the event loop ends).
//
// A program derives from it and gives what differs: its window title and
// debug store, its window.android table and page commands (the browser
// context and pageCommand), its login, what it does when the exit begins
// and which workers it stops, and its LAN services (createLanServices with
// its own deployment, print notices and login calls). The page messages the
// workers send arrive at the PageMessageTarget functions; those the program
// does not override are written to the daily log and dropped.
//
// While it runs, a strip along the top edge over the page carries short
// notices for the staff (setStaffNotice): the window itself puts one there
// when the push link or the cloud has been away for kOutageNoticeDelayMs,
// and while its page cannot be loaded, and takes it away when it is back.
//
// Main thread only, except that workers reach the page through
// pageMessenger() (blocking queued calls, refused once the close sequence
// has begun). Nothing here throws.

#include "bridge/TBrowserHost.h"
#include "foundation/Clock.h"
#include "foundation/CloudReachability.h"
#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/SysconfIni.h"
#include "foundation/TSysset.h"
#include "shell/login/LoginHost.h"
#include "shell/window/PageMessenger.h"
#include "shell/lan/TLanServices.h"
#include "shell/window/TMsgboxDialog.h"
#include "shell/TerminalContext.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QLabel;
class QMovie;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ktv {

class TMQTTClient;
class TMqttService;

// What a program hands its window besides the settings.
struct ShellWindowSetup {
    // The program's folder: loading.gif (and the program's own files).
    std::filesystem::path programFolder;
    // Where the program writes: debug.db, the updater, Sysconf.ini, the
    // unconfirmed print jobs (foundation/DataFolder.h). Empty: the program
    // folder.
    std::filesystem::path dataFolder;
    const std::filesystem::path &writableFolder() const { return dataFolder.empty() ? programFolder : dataFolder; }
    // The program file name without folder (the updater is told it).
    std::string programFileName;
    // The window title (also the process's name in the window list).
    QString title;
    // Whose debug records the store keeps.
    DebugStoreVariant debugVariant = DebugStoreVariant::Terminal;
    // The program's settings file as read before the window (the on-screen
    // log, the developer tools); a program without one leaves it empty.
    SysconfValues sysconf;
    // The start checks begin with the network check ("网络未连接!").
    bool checkNetwork = false;
    // End the process at once with the code, no orderly exit (a failed
    // updater download). Default: flush the daily log and _exit.
    std::function<void(int)> endProcess;
};

// How long the push link or the cloud may be away before the staff are told.
inline constexpr int kOutageNoticeDelayMs = 5000;
// The staff notices the window puts up itself, by key.
inline constexpr const char *kPushLinkNoticeKey = "pushLink";
inline constexpr const char *kCloudNoticeKey = "cloud";
inline constexpr const char *kPushLinkNoticeText = "推送连接已断开，新单据可能延迟，正在重新连接…";
inline constexpr const char *kCloudNoticeText = "无法连接云端服务器，请检查网络，正在重试…";
// While the program's page cannot be loaded (it is tried again by itself).
inline constexpr const char *kPageNoticeKey = "page";
inline constexpr const char *kPageNoticeText = "页面无法打开，请检查网络，正在重试…";

class ShellWindow : public QWidget, public LoginHost, public PageMessageTarget {
    Q_OBJECT
public:
    // `sysset`, `deployment` and `clock` must outlive the window.
    ShellWindow(TSysset &sysset, const DeploymentSettings &deployment, ShellWindowSetup setup, const Clock &clock,
                QWidget *parent = nullptr);
    ~ShellWindow() override;

    // LoginHost.
    IMsgbox &msgbox() override { return m_msgbox; }
    // Orderly exit: push client off, the program's exit steps, then the
    // close sequence. Later calls do nothing.
    void doExitApp() override;
    void runPageScript(const std::string &script) override;
    // Also allows the address's origin the native object and gives the page
    // the program's current values.
    void showPage(const std::string &address) override;
    // TBrowserHost::setAndroidField; nothing before the browser exists.
    void pushPageValue(const std::string &setter, const std::string &value) override;
    QWidget *dialogParent() override { return this; }
    bool exiting() const override { return exitIng; }
    // A panel over the window with the message, "N 秒后重试" counting down
    // from the deployment's startRetrySeconds and a button that exits; at
    // zero the panel goes and `retry` runs. One daily-log line per wait; a
    // picture of the window when the deployment asks for pictures.
    void waitForCloud(const std::string &message, std::function<void()> retry) override;

    // A short notice for the staff in the strip along the top edge, over
    // the page (never a dialog: the page stays usable). Each key holds one
    // text; an empty text clears the key. Several keys are shown one per
    // line, in the order their notices appeared. The strip is hidden when
    // no notice is left.
    void setStaffNotice(const std::string &key, const std::string &text);
    // The strip's text now, one notice per line; empty when none.
    QString staffNoticeText() const;
    QLabel *staffNoticeStrip() const { return m_noticeStrip; }
    // A wait for the network is shown; its message and countdown lines.
    bool waitingForCloud() const { return m_waitRetry != nullptr; }
    QString startWaitText() const;
    QWidget *startWaitPanel() const { return m_waitPanel; }
    QPushButton *startWaitExitButton() const { return m_waitExit; }

    // PageMessageTarget: each message a program does not handle is logged.
    void onPrinterState(int state) override;
    void onPrinterHealth(const PrinterHealth &health) override;
    void addWaitPrint(const std::string &notice) override;
    void MonitorLine(const QString &text) override;
    void callPhone(const std::string &call) override;
    void callEnd(const std::string &call) override;
    void scanCard(const std::string &serialNo) override;
    void onQueryRoomCodeResult(const std::string &result) override;
    void onOrderVerifyResult(const std::string &result) override;

    // Write the text to the daily log and show it in the standard box.
    void LogAndMsgBox(const std::string &text);

    TerminalContext &context() { return *m_context; }
    TBrowserHost *browser() const { return CEFWindowParent1; }
    TMqttService &mqttService() { return *m_mqttService; }
    // How worker threads reach the page.
    PageMessenger &pageMessenger() { return *m_messenger; }
    TLanServices &lanServices() { return *m_lanServices; }
    const SysconfValues &sysconf() const { return m_sysconf; }
    const std::filesystem::path &autoUpdateExePath() const { return m_autoUpdateExePath; }
    // Tool mode: the window takes the work area instead of the whole screen.
    bool bShowTool = false;
    bool startChecksDone() const { return m_startChecksDone; }
    QPlainTextEdit *logBox() const { return memoLog; }
    QLabel *loadingImage() const { return Image1; }

signals:
    // The start checks have run (whatever their outcome).
    void startChecksFinished();
    // A page load ended (the browser's load end), with its address.
    void pageLoaded(const QString &url, bool ok);
    // The close sequence has ended: the browser is gone and the window
    // closed. The program ends its event loop here.
    void closed();

protected:
    // What the program gives its browser: the print and speech seams and
    // its window.android table. Default: neither seam, the terminal's table.
    virtual BrowserHostContext browserHostContext();
    // The origins that get the native object before any page is shown.
    virtual std::vector<QUrl> initialOrigins() const = 0;
    // What the page's value functions answer now.
    virtual AndroidValues currentAndroidValues() const = 0;
    // A forwarded call of window.android.
    virtual void pageCommand(const std::string &name, const std::vector<std::string> &args) = 0;
    // The program's check after the clock check; false ends the start checks
    // (the program has shown why and exits). Default: passes.
    virtual bool programStartCheck() { return true; }
    // The program's login, once the updater is there.
    virtual void startLogin() = 0;
    // The exit has begun (doExitApp, or a close that did not come through
    // it): the push client is already off.
    virtual void onExitBegins() {}
    // The daily-log line of doExitApp, saying what the exit does.
    virtual std::string exitLogLine() const { return "doExitApp: push client off, window closing"; }
    // The close sequence: stop the program's workers. The browser is closing
    // and the LAN services have stopped; nothing may wait for the main thread.
    virtual void stopProgramWorkers() {}

    // The LAN services with the program's deployment (its UDP port), print
    // notices and login calls. Once, from the program's constructor.
    void createLanServices(const DeploymentSettings &deployment, LanPrintNotices printNotices, LanServiceCalls calls);
    // Lay the window over the screen or the work area (bShowTool).
    void applyWindowArea();
    void layoutParts();
    // The callback to the page, dropped while the browser does not exist.
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString);
    void stopMqttService();

    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    TSysset &m_sysset;
    const DeploymentSettings &m_deployment;
    const Clock &m_clock;
    SysconfValues m_sysconf;
    std::filesystem::path m_programFolder;
    std::filesystem::path m_dataFolder;
    std::filesystem::path m_autoUpdateExePath;

    TDebugStore m_debug;
    HttpApi m_api;
    TMsgboxDialog m_msgbox;
    TMQTTClient *MQTTClient = nullptr;
    std::unique_ptr<TerminalContext> m_context;
    PageMessenger *m_messenger = nullptr;
    TMqttService *m_mqttService = nullptr;
    TLanServices *m_lanServices = nullptr;
    TBrowserHost *CEFWindowParent1 = nullptr;

private:
    void FormCreate(const QString &title);
    void FormShow();
    void BrowserCreatedMsg();
    void BrowserDestroyMsg();
    void loadGifImage();
    void TimerGifTimer();
    void onPageLoadFinished(bool ok);
    // Save a picture of the window at pageScreenshotFile (nothing when it
    // is not set), whole or not at all.
    void writeScreenshot();
    void unhandledMessage(const char *name);
    void createStartWait();
    void startWaitTick();
    void createNoticeStrip();
    void watchOutages();
    void cloudReachabilityChanged();
    void probeCloud();
    void stopCloudProbe();

    bool m_checkNetwork = false;
    std::function<void(int)> m_endProcess;

    QLabel *Image1 = nullptr;
    QMovie *m_movie = nullptr;
    QPlainTextEdit *memoLog = nullptr;
    QTimer *TimerGif = nullptr;

    bool FCanClose = false;
    bool FClosing = false;
    bool exitIng = false;
    std::int32_t gifTime = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    bool m_shown = false;
    bool m_startChecksDone = false;
    bool m_screenshotWritten = false;

    // The wait for the network.
    QWidget *m_waitPanel = nullptr;
    QLabel *m_waitMessage = nullptr;
    QLabel *m_waitCountdown = nullptr;
    QPushButton *m_waitExit = nullptr;
    QTimer *m_waitTimer = nullptr;
    int m_waitSecondsLeft = 0;
    std::function<void()> m_waitRetry;

    // The staff notices, in the order they appeared.
    QLabel *m_noticeStrip = nullptr;
    std::vector<std::pair<std::string, std::string>> m_staffNotices;

    // Outages of the push link and the cloud.
    CloudReachability m_cloudReachability;
    bool m_cloudDown = false;
    QTimer *m_pushNoticeTimer = nullptr;
    QTimer *m_cloudNoticeTimer = nullptr;
    QTimer *m_cloudProbeTimer = nullptr;
    // While the cloud is away, a call now and then finds out when it is
    // back; it runs off the main thread, one at a time.
    std::thread m_cloudProbe;
    std::atomic<bool> m_cloudProbeBusy{false};
    std::atomic<bool> m_cloudProbeAbort{false};
};

} // namespace ktv
