#pragma once
// TerminalLogin: the shell's device login (TDeviceLogin) with the counter
// terminal's steps. Before a login the workers and the poll stop and the
// login user goes back to "0"; the reply also gives the page's colours, logo
// and card device, the custom bill format and the printers ("setPrintSet");
// a failed login without a message names the network exception. An
// accepted login loads the venue's system parameters, a hall-ordering PC
// prints on its default driver printer, the workers and the poll start,
// then the page of the device type: its own page for the cashier,
// production, hall-ordering and back-office types, the makeup page through
// a second redirect for "9", the device type window for any other type.
//
// Product "QV_EXE", registration flag "0", the updater at every login.
//
// Main thread only; blocks like TDeviceLogin.

#include "shell/login/LoginHost.h"
#include "shell/login/TDeviceLogin.h"
#include "shell/lan/TLanServices.h"
#include "shell/TMqttService.h"
#include "shell/TerminalContext.h"
#include "terminal/TTerminalWorkers.h"

#include <nlohmann/json.hpp>

#include <string>

namespace ktv {

// The page query of a device type with a page of its own: "?type=ZKSY" for
// "1", "CPGL" for "2", "DTDD" for "4", "HTGL" for "21"; empty otherwise.
std::string deviceTypePageQuery(const std::string &type);
// Default printer of a hall-ordering device: a driver printer, no address.
nlohmann::ordered_json hallOrderingDefaultPrinter();
// The terminal's login flavour (product code, registration flag ...).
DeviceLoginFlavour terminalLoginFlavour();

class TerminalLogin final : private DeviceLoginProgram {
public:
    TerminalLogin(LoginHost &host, TerminalContext &context, TTerminalWorkers &workers, TMqttService &mqtt,
                  LanServiceHooks lan = {});

    // See TDeviceLogin.
    void deviceLogin() { m_login.deviceLogin(); }
    void setWebToken() { (void)m_login.setWebToken(); }
    bool createDevice(const std::string &venueId) { return m_login.createDevice(venueId); }
    void showScanRegDevice() { m_login.showScanRegDevice(); }
    void showSelectDeviceType() { m_login.showSelectDeviceType(); }
    void setLanServiceHooks(LanServiceHooks lan) { m_login.setLanServiceHooks(std::move(lan)); }
    const std::string &mqttHost() const { return m_login.mqttHost(); }

    // Show the web application: the LAN identity requests, then the window
    // loads sDebugWebUrl when set, else the address.
    void loadUrl(const std::string &address);

private:
    // DeviceLoginProgram.
    bool loginBegins() override;
    void loginReplied(const nlohmann::ordered_json &result) override;
    void printersArrived() override;
    void loginAccepted() override;
    void startWorkers() override;
    void showDevicePage(const std::string &type) override;

    void runMakeupRedirect();

    LoginHost &m_host;
    TerminalContext &m_context;
    TTerminalWorkers &m_workers;
    TMqttService &m_mqtt;
    TDeviceLogin m_login;
};

} // namespace ktv
