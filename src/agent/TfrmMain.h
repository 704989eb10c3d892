#pragma once
// TfrmMain of the sequencer agent: the agent's one window. Borderless over
// the whole screen, it shows the loading animation until the sequencer page
// is loaded, then the embedded browser. Its life:
//   created -> shown (the browser is created) -> start checks (MAC, clock,
//   updater) -> device login -> the venue's sequencer make -> the page and
//   the control thread -> doExitApp -> close sequence (the page messenger
//   closes, the browser closes, LAN services and the control thread stop)
//   -> closed.
//
// It reuses the terminal's registration window, push service and LAN
// services with the agent's differences: product "SXQ_EXE", client id
// "SXQEXE_", no link records, its own LAN port, no local HTTP service, no
// token renewal on a 401 ping reply, no answer to LAN requests of type "2".
//
// Main thread only, except that the control thread's listeners reach the
// page through the page messenger (blocking queued calls, refused once the
// close sequence or a page reload has begun). Nothing here throws.

#include "foundation/Clock.h"
#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "sequencer/TControlTask.h"
#include "sequencer/TControlThread.h"
#include "shell/LoginHost.h"
#include "shell/TMsgboxDialog.h"
#include "shell/TerminalContext.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QLabel;
class QMovie;
class QTimer;

namespace ktv {

class PageMessenger;
class TBrowserHost;
class TLanServices;
class TMQTTClient;
class TMqttService;

namespace agent {

class ReportTarget;

struct TfrmMainSetup {
    // loading.gif, debug.db, the updater.
    std::filesystem::path programFolder;
    // The program file name the updater is told.
    std::string programFileName = "shixuqi";
    // End the process at once (a failed updater download). Default: flush
    // the daily log and _exit.
    std::function<void(int)> endProcess;
};

class TfrmMain : public QWidget, public LoginHost {
    Q_OBJECT
public:
    TfrmMain(TSysset &sysset, const DeploymentSettings &deployment, TfrmMainSetup setup,
             const Clock &clock = SystemClock::instance(), QWidget *parent = nullptr);
    ~TfrmMain() override;

    // LoginHost.
    IMsgbox &msgbox() override { return m_msgbox; }
    // Orderly exit: the close sequence. Later calls do nothing.
    void doExitApp() override;
    void runPageScript(const std::string &script) override;
    void pushPageValue(const std::string &setter, const std::string &value) override;
    void showPage(const std::string &address) override;
    QWidget *dialogParent() override { return this; }
    bool exiting() const override { return exitIng; }

    // The device login: login, redirect ("SXQ_EXE"), updater, then
    // processDeviceLogin (push channel, token, type, the make, the page).
    void deviceLogin();
    // The callback "token" {"token": current token} to the page.
    void setWebToken();
    // 0x726: a sequencer state report to the page as "shixuqi".
    void getShiXuQiState(const std::string &report);
    // A command of window.android (the agent's table).
    void pageCommand(const std::string &name, const std::vector<std::string> &args);

    const std::string &currentToken() const { return token; }
    sequencer::TControlThread *sequencerThread() const { return controlThread.get(); }
    TBrowserHost *browser() const { return CEFWindowParent1; }

signals:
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
    void processDeviceLogin();
    void redirect();
    void getSysParams();
    void loadUrl(const std::string &address);
    void startControlThread();
    void stopControlThread();
    void showScanRegDevice();
    void createDevice(const std::string &venueId);
    void mqttOnlineAgain();
    void onPageLoadFinished(bool ok);
    std::string loginRequestBody() const;

    TSysset &m_sysset;
    const DeploymentSettings &m_deployment;
    // The deployment as the LAN services see it: the agent's own UDP port.
    DeploymentSettings m_lanDeployment;
    TfrmMainSetup m_setup;
    const Clock &m_clock;
    std::filesystem::path autoUpdateExePath;

    TDebugStore m_debug;
    HttpApi m_api;
    TMsgboxDialog m_msgbox;
    TMQTTClient *MQTTClient = nullptr;
    std::unique_ptr<TerminalContext> m_context;
    TMqttService *m_mqtt = nullptr;
    // No print notices: the agent has no printers and starts no HTTP service.
    TLanServices *m_lan = nullptr;
    std::unique_ptr<ReportTarget> m_reportTarget;
    PageMessenger *m_messenger = nullptr;
    QPointer<QDialog> m_registration;

    sequencer::TControlTask m_unit;
    std::unique_ptr<sequencer::TControlThread> controlThread;

    QLabel *Image1 = nullptr;
    QMovie *gifImage = nullptr;
    TBrowserHost *CEFWindowParent1 = nullptr;
    QTimer *TimerGif = nullptr;

    bool FCanClose = false;
    bool FClosing = false;
    bool exitIng = false;
    std::int32_t gifTime = 0;
    std::string MQTT_Host;
    std::string API;
    std::string token;
    std::string CurrentLogo;
    std::string CurrentAppLogoUrl;
    int screenWidth = 0;
    int screenHeight = 0;
    bool m_shown = false;
    bool m_screenshotWritten = false;
};

} // namespace agent
} // namespace ktv
