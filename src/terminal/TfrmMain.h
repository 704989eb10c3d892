#pragma once
// TfrmMain: the terminal's one window. Borderless over the whole screen in
// the venue colour, it shows the loading animation until the web application
// is loaded, then the embedded browser over the whole window (with the
// on-screen log along the bottom when Sysconf.ini asks for it).
//
// It owns everything a running terminal has: the cloud client, the debug
// store, the push client, the browser, the login, the workers and the push
// service. Its life:
//   created (FormCreate: Sysconf.ini, window, animation)
//   -> shown (FormShow: the browser is created)
//   -> start checks (BrowserCreatedMsg, once, from the event loop: MAC,
//      clock, Sysconf.ini template, updater, debug store, login)
//   -> running -> doExitApp (exitIng) -> close sequence (FClosing: the
//      browser closes, the workers stop) -> closed (the event loop ends).
//
// Main thread only; nothing here throws.

#include "foundation/Clock.h"
#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/SysconfIni.h"
#include "foundation/TSysset.h"
#include "shell/LoginHost.h"
#include "shell/PageMessenger.h"
#include "shell/TMqttService.h"
#include "shell/TMsgboxDialog.h"
#include "shell/TerminalContext.h"
#include "terminal/PagePrintReports.h"
#include "terminal/TDeviceLogin.h"
#include "terminal/TPageCommands.h"
#include "terminal/TTerminalWorkers.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QMovie;
class QPlainTextEdit;
class QTimer;

namespace ktv {

class TBrowserHost;
class TRoomSide;
class TLanServices;
class TMQTTClient;
struct AndroidValues;

// What the program (or a test) hands the window besides the settings.
struct TfrmMainSetup {
    // The program's folder: Sysconf.ini, loading.gif, debug.db, the updater,
    // the unconfirmed print jobs.
    std::filesystem::path programFolder;
    // The program file name without folder (the updater is told it).
    std::string programFileName = "cash";
    // Seams of the workers a login starts (tests move printers to their
    // simulators); the defaults are the real ones.
    PrintWorkerSeams printSeams;
    WorkerFactories workerFactories;
    // End the process at once with the code, no orderly exit (a failed
    // updater download). Default: flush the daily log and _exit.
    std::function<void(int)> endProcess;
};

class TfrmMain : public QWidget, public LoginHost, public PageMessageTarget, public PageCommandWindow {
    Q_OBJECT
public:
    // `sysset` has had initPara (and the deployment's MAC override); it and
    // `deployment` and `clock` must outlive the window.
    TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup,
             const Clock &clock = SystemClock::instance(), QWidget *parent = nullptr);
    ~TfrmMain() override;

    // LoginHost.
    IMsgbox &msgbox() override { return m_msgbox; }
    // Orderly exit: push client off, poll off, every print worker's
    // unconfirmed jobs saved, then the close sequence. Later calls do nothing.
    void doExitApp() override;
    void runPageScript(const std::string &script) override;
    // Also allows the address's origin the native object and gives the page
    // the values of this login (the master flag among them).
    void showPage(const std::string &address) override;
    // TBrowserHost::setAndroidField; nothing before the browser exists.
    void pushPageValue(const std::string &setter, const std::string &value) override;
    QWidget *dialogParent() override { return this; }
    bool exiting() const override { return exitIng; }

    // Power the PC off with the deployment's shutdown command (program and
    // arguments, no shell). The terminal does not exit by itself; the system
    // ends it. False when the command could not be started.
    bool doShutDown();
    // The page's "toolWindow": switch between the whole screen and the work
    // area (taskbar left visible).
    void toolWindow() override;
    // The page's "minApp".
    void minApp() override;
    // Write the text to the daily log and show it in the standard box.
    void LogAndMsgBox(const std::string &text);
    // What the page's value functions answer now: MAC, client version, the
    // installed printers, network state "1", the login's master flag.
    AndroidValues currentAndroidValues() const;

    // The file dialogs of the page's spreadsheet commands: given the filter
    // (and the preset file name for saving), return the chosen path or
    // empty to cancel. Default: a file dialog over the window; with the
    // deployment's unattended switch each is written to stdout ("openFile
    // <filter>" / "saveFile <name>") and cancelled. An empty function puts
    // the default back.
    using OpenFileDialog = std::function<QString(const QString &filter)>;
    using SaveFileDialog = std::function<QString(const QString &presetFileName, const QString &filter)>;
    void setOpenFileDialog(OpenFileDialog dialog) { m_openFileDialog = std::move(dialog); }
    void setSaveFileDialog(SaveFileDialog dialog) { m_saveFileDialog = std::move(dialog); }

public slots:
    // The page-facing window messages. Workers reach them through
    // pageMessenger(); each calls the page back (payload as a string) and
    // is dropped while the browser does not exist.
    // 0x723: "printer" {"state":"<n>"}.
    void onPrinterState(int state) override;
    // 0x725: "addWaitPrint" with the notice.
    void addWaitPrint(const std::string &notice) override;
    // 0x726: a monitor line (workers, push dispatch): appended to the
    // on-screen log with the time when "显示日志" is on; the box is emptied
    // first once it holds more than 100 lines. Ignored when the switch is off.
    void MonitorLine(const QString &text) override;
    // 0x727 / 0x728: "callPhone" / "callEnd" with the line's JSON.
    void callPhone(const std::string &call) override;
    void callEnd(const std::string &call) override;
    // 0x729: "scan" {"serialNo": serial}.
    void scanCard(const std::string &serialNo) override;
    // 0x72A / 0x72B: the room-code worker's replies, as they came.
    void onQueryRoomCodeResult(const std::string &result) override;
    void onOrderVerifyResult(const std::string &result) override;

public:

    // State, for the parts that come later and for tests.
    TerminalContext &context() { return *m_context; }
    TBrowserHost *browser() const { return CEFWindowParent1; }
    TDeviceLogin &deviceLogin() { return *m_login; }
    TTerminalWorkers &workers() { return *m_workers; }
    TMqttService &mqttService() { return *m_mqttService; }
    // How worker threads reach the slots above.
    PageMessenger &pageMessenger() { return *m_messenger; }
    TPageCommands &pageCommands() { return *m_pageCommands; }
    TLanServices &lanServices() { return *m_lanServices; }
    const SysconfValues &sysconf() const { return m_sysconf; }
    const std::filesystem::path &autoUpdateExePath() const { return m_autoUpdateExePath; }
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
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void FormCreate();
    void FormShow();
    void BrowserCreatedMsg();
    void BrowserDestroyMsg();
    void loadGifImage();
    void TimerGifTimer();
    void applyWindowArea();
    void layoutParts();
    void onPageLoadFinished(bool ok);
    void writeScreenshot();
    void stopMqttService();
    void callPageFromMessage(const std::string &name, const std::string &payload);

    // PageCommandWindow (the page's commands).
    void setScreenWidthReported() override;
    double zoomLevel() const override;
    void applyZoomLevel(double level) override;
    void exitApp() override { doExitApp(); }
    void shutDown() override { (void)doShutDown(); }
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString) override;
    std::string chooseOpenFile(const std::string &filter) override;
    std::string chooseSaveFile(const std::string &presetFileName, const std::string &filter) override;
    OpenFileDialog m_openFileDialog;
    SaveFileDialog m_saveFileDialog;

    TSysset &m_sysset;
    const DeploymentSettings &m_deployment;
    TfrmMainSetup m_setup;
    const Clock &m_clock;
    SysconfValues m_sysconf;
    std::filesystem::path m_autoUpdateExePath;

    TDebugStore m_debug;
    HttpApi m_api;
    TMsgboxDialog m_msgbox;
    TMQTTClient *MQTTClient = nullptr;
    std::unique_ptr<TerminalContext> m_context;
    PageMessenger *m_messenger = nullptr;
    // The print workers' reports, carried by the messenger.
    std::unique_ptr<PagePrintReports> m_printReports;
    std::unique_ptr<TRoomSide> m_roomSide;
    TTerminalWorkers *m_workers = nullptr;
    TMqttService *m_mqttService = nullptr;
    std::unique_ptr<TDeviceLogin> m_login;
    std::unique_ptr<TPageCommands> m_pageCommands;
    TLanServices *m_lanServices = nullptr;

    QLabel *Image1 = nullptr;
    QMovie *m_movie = nullptr;
    QPlainTextEdit *memoLog = nullptr;
    TBrowserHost *CEFWindowParent1 = nullptr;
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
};

} // namespace ktv
