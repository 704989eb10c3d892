#pragma once
// TDeviceLogin: the one entry into the running state. deviceLogin posts the
// PC's MAC and IP to the cloud, stores what the reply says (venue, type,
// printers, bill format, token) in the settings, follows the redirect (API
// base, broker host), starts the updater, binds the push channel, restarts
// the workers and shows the page of the device type. A PC the cloud does not
// know opens the registration window; a PC without a type opens the device
// type window; both end by logging in again.
//
// Main thread only. deviceLogin blocks for the cloud calls and, when a
// window opens, runs its modal loop (push messages are handled meanwhile).
// Failures that make running impossible are shown and end in doExitApp.

#include "shell/LoginHost.h"
#include "shell/TLanServices.h"
#include "shell/TMqttService.h"
#include "shell/TerminalContext.h"
#include "terminal/TTerminalWorkers.h"

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ktv {

// The page query of a device type with a page of its own: "?type=ZKSY" for
// "1", "CPGL" for "2", "DTDD" for "4", "HTGL" for "21"; empty otherwise.
std::string deviceTypePageQuery(const std::string &type);
// Default printer of a hall-ordering device: a driver printer, no address.
nlohmann::ordered_json hallOrderingDefaultPrinter();

// The updater's four arguments: program file name, product "QV_EXE", build
// number, venue id.
std::vector<std::string> autoUpdateArguments(const std::string &programFileName, const std::string &buildNumber,
                                             const std::string &venueId);

class TDeviceLogin {
public:
    TDeviceLogin(LoginHost &host, TerminalContext &context, TTerminalWorkers &workers, TMqttService &mqtt,
                 LanServiceHooks lan = {});

    // The whole login: stop the previous login's workers and poll, post the
    // login, the redirect, the updater, then processDeviceLogin.
    void deviceLogin();
    // Renew the bearer token: post the login again and keep a non-empty
    // "Token" (API client and debug store). Nothing else of the reply is used.
    void setWebToken();
    // Show the web application: the LAN identity requests, then the window
    // loads sDebugWebUrl when set, else the address.
    void loadUrl(const std::string &address);
    // Register this PC to a venue ("/create/device"); shows a failure, then
    // closes an open registration window with OK in every case. True when
    // the cloud answered "err" other than "1".
    bool createDevice(const std::string &venueId);

    // The registration and device type windows, modal. "关闭" exits; OK logs
    // in again.
    void showScanRegDevice();
    void showSelectDeviceType();

    // The LAN services arrive after the login exists (they call back into
    // it); replaces the hooks given at construction.
    void setLanServiceHooks(LanServiceHooks lan) { m_lan = std::move(lan); }

    // The redirect reply's broker host (MQTT_Host).
    const std::string &mqttHost() const { return m_mqtt.MQTT_Host; }

private:
    void processDeviceLogin();
    void startWorkers();
    void runMakeupRedirect();
    void redirect();
    void callPage(const std::string &function, const std::string &value);
    std::string loginRequestBody() const;

    LoginHost &m_host;
    TerminalContext &m_context;
    TTerminalWorkers &m_workers;
    TMqttService &m_mqtt;
    LanServiceHooks m_lan;
    // The registration window while it is open.
    QPointer<QDialog> m_registration;
};

} // namespace ktv
