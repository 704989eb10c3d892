#pragma once
// TfrmMain of the sequencer agent: the shell's main window (loading
// animation, browser, start checks, close sequence; see ShellWindow.h) with
// what the agent adds. Its life:
//   created -> shown (the browser is created) -> start checks (MAC, clock,
//   updater) -> device login -> the venue's sequencer make -> the page and
//   the control thread -> doExitApp -> close sequence (the page messenger
//   closes, the browser closes, LAN services and the control thread stop)
//   -> closed.
//
// It uses the shell's device login, registration window, push service and
// LAN services with the agent's differences: product "SXQ_EXE", registration
// flag "12", no updater when the redirect says the version is current,
// client id "SXQEXE_", no link records, its own LAN port, no local HTTP
// service, no token renewal on a 401 ping reply, no answer to LAN requests
// of type "2". It has no settings file and no on-screen log.
//
// Main thread only, except that the control thread's listeners reach the
// page through the page messenger (blocking queued calls, refused once the
// close sequence or a page reload has begun). Nothing here throws.

#include "sequencer/TControlTask.h"
#include "sequencer/TControlThread.h"
#include "shell/window/ShellWindow.h"
#include "shell/login/TDeviceLogin.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv::agent {

// The text of message 0x724 for the page's "print": {"printer": the login's
// "Print" settings, "printContent": the page's text}; nothing without the
// text or without printer settings.
std::optional<std::string> printMessage(const nlohmann::ordered_json &printer, const std::string *content);

struct TfrmMainSetup {
    // loading.gif.
    std::filesystem::path programFolder;
    // debug.db, the updater. Empty: the program folder.
    std::filesystem::path dataFolder;
    // The program file name the updater is told.
    std::string programFileName = "shixuqi";
    // End the process at once (a failed updater download). Default: flush
    // the daily log and _exit.
    std::function<void(int)> endProcess;
};

class TfrmMain : public ShellWindow, private DeviceLoginProgram {
    Q_OBJECT
public:
    TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup,
             const Clock &clock = SystemClock::instance(), QWidget *parent = nullptr);
    ~TfrmMain() override;

    // The shell's device login with the agent's flavour: product "SXQ_EXE",
    // registration flag "12", no updater when the redirect's "Ver" is "6",
    // the reply's token taken even when empty; then the venue's sequencer
    // make and the page.
    void deviceLogin();
    // The callback "token" {"token": current token} to the page.
    void setWebToken();
    // 0x726: a sequencer state report to the page as "shixuqi".
    void getShiXuQiState(const std::string &report);
    // 0x726 as the page messenger delivers it: the sequencer report.
    void MonitorLine(const QString &text) override;
    // A command of window.android (the agent's table): "setLoginUserName",
    // "exitApp", "minApp", "controlShiXuQi" and "setShiXuQiList" (both only
    // once the control thread exists), "print" (message 0x724, nothing
    // printed); the other printing and caption commands of the table are
    // accepted and do nothing, and a name not in the table is ignored.
    void pageCommand(const std::string &name, const std::vector<std::string> &args) override;

    // The sequencers' command queue and list as the page filled them.
    const sequencer::TControlTask &controlTask() const { return m_unit; }

signals:
    // A window message the agent posts to itself and has no handler for:
    // 0x724, the page's "print" with the login's printer settings. Nothing
    // in the program receives it; nothing is printed.
    void windowMessage(int message, const QString &text);

public:
    const std::string &currentToken() const { return m_login->token(); }
    sequencer::TControlThread *sequencerThread() const { return controlThread.get(); }

protected:
    // The shell's hooks.
    BrowserHostContext browserHostContext() override;
    std::vector<QUrl> initialOrigins() const override;
    AndroidValues currentAndroidValues() const override;
    void startLogin() override;
    void stopProgramWorkers() override;

private:
    // DeviceLoginProgram: no login once the exit runs; the venue's logo
    // values; "setShuaKaPrint" for a single card-swipe printer; the page's
    // "token" callback; the make and the page for every typed PC.
    bool loginBegins() override;
    void loginReplied(const nlohmann::ordered_json &result) override;
    void printersArrived() override;
    void tokenTaken() override;
    void showDevicePage(const std::string &type) override;

    void getSysParams();
    void loadUrl(const std::string &address);
    void startControlThread();
    void stopControlThread();
    void mqttOnlineAgain();

    // The deployment as the LAN services see it: the agent's own UDP port.
    DeploymentSettings m_lanDeployment;
    std::unique_ptr<TDeviceLogin> m_login;

    sequencer::TControlTask m_unit;
    std::unique_ptr<sequencer::TControlThread> controlThread;

    std::string CurrentLogo;
    std::string CurrentAppLogoUrl;
};

} // namespace ktv::agent
