#pragma once
// TfrmMain: the terminal's one window, the shell's main window (loading
// animation, browser, on-screen log, start checks, close sequence; see
// ShellWindow.h) with what the counter terminal adds: Sysconf.ini read
// before the window and its template written at the start checks, the
// device login, the workers behind the page (printers, rooms, cards, caller
// id, speech), push dispatch, the page's commands and the LAN print service.
//
// Its exit saves the print jobs printed but not yet confirmed; its close
// sequence stops the poll and the workers.
//
// Main thread only; nothing here throws.

#include "shell/window/ShellWindow.h"
#include "terminal/PagePrintReports.h"
#include "terminal/TerminalLogin.h"
#include "terminal/TPageCommands.h"
#include "terminal/TTerminalWorkers.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ktv {

class TRoomSide;

// What the program (or a test) hands the window besides the settings.
struct TfrmMainSetup {
    // The program's folder: loading.gif, the program's own files.
    std::filesystem::path programFolder;
    // Where the terminal writes: Sysconf.ini, debug.db, the updater, the
    // unconfirmed print jobs. Empty: the program folder.
    std::filesystem::path dataFolder;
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

class TfrmMain : public ShellWindow, public PageCommandWindow {
    Q_OBJECT
public:
    // `sysset` has had initPara (and the deployment's MAC override); it and
    // `deployment` and `clock` must outlive the window.
    TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup,
             const Clock &clock = SystemClock::instance(), QWidget *parent = nullptr);
    ~TfrmMain() override;

    // Power the PC off with the deployment's shutdown command (program and
    // arguments, no shell). The terminal does not exit by itself; the system
    // ends it. False when the command could not be started.
    bool doShutDown();
    // The page's "toolWindow": switch between the whole screen and the work
    // area (taskbar left visible).
    void toolWindow() override;
    // The page's "minApp".
    void minApp() override;
    // What the page's value functions answer now: MAC, client version, the
    // installed printers, network state "1", the login's master flag.
    AndroidValues currentAndroidValues() const override;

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
    // A printer's new condition: the staff notice of that printer ("厨房
    // 打印机缺纸"; taken away when it is well again) and the page's
    // "printerHealth" {"printer","device","state","cause"}. Pages that do
    // not know it ignore it; "printer" stays as it is.
    void onPrinterHealth(const PrinterHealth &health) override;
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
    TerminalLogin &deviceLogin() { return *m_login; }
    TTerminalWorkers &workers() { return *m_workers; }
    TPageCommands &pageCommands() { return *m_pageCommands; }

protected:
    // The shell's hooks.
    BrowserHostContext browserHostContext() override;
    std::vector<QUrl> initialOrigins() const override;
    void pageCommand(const std::string &name, const std::vector<std::string> &args) override;
    bool programStartCheck() override;
    void startLogin() override;
    void onExitBegins() override;
    std::string exitLogLine() const override;
    void stopProgramWorkers() override;

private:
    void callPageFromMessage(const std::string &name, const std::string &payload);
    void saveUnconfirmedJobs();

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

    TfrmMainSetup m_setup;
    // The print workers' reports, carried by the messenger; a printer's
    // trouble is also said aloud by the speech worker.
    SpeechQueueSpeaker m_printerHealthSpeaker{speechQueue()};
    std::unique_ptr<PagePrintReports> m_printReports;
    std::unique_ptr<TRoomSide> m_roomSide;
    TTerminalWorkers *m_workers = nullptr;
    std::unique_ptr<TerminalLogin> m_login;
    std::unique_ptr<TPageCommands> m_pageCommands;
};

} // namespace ktv
