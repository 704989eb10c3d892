#pragma once
// TDeviceLogin: the device login every program on a venue PC runs, the one
// entry into the running state. deviceLogin posts the PC's MAC and IP to the
// cloud ("/oauth/device"), keeps what the reply says (venue, printers, token,
// device type) in the settings, follows the redirect (API base, broker
// host), starts the updater, binds the push channel and, for a typed PC,
// hands over to the program, which shows its page. A PC the cloud does not
// know opens the registration window, which ends by logging in again; a
// set-top box is refused and the program exits.
//
// What differs between the programs comes in two parts: the flavour (plain
// values: product code, registration flag, when the updater is skipped ...)
// and the program's steps (DeviceLoginProgram: what it stops first, the page
// values and settings of its own, its workers, its page by device type).
//
// Main thread only. deviceLogin blocks for the cloud calls and, when a
// window opens, runs its modal loop (push messages are handled meanwhile).
// Failures that make running impossible are shown and end in doExitApp.

#include "shell/login/LoginHost.h"
#include "shell/lan/TLanServices.h"
#include "shell/TMqttService.h"
#include "shell/TerminalContext.h"

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QPointer>

#include <string>
#include <vector>

namespace ktv {

struct DeviceLoginFlavour {
    // The product code the cloud knows the program by: the redirect's
    // "SPD_ID" and the updater's product.
    std::string productCode;
    // The device flag of a registration: "/create/device"'s "Flag" and the
    // registration window's QR code.
    std::string registrationFlag = "0";
    // The redirect's "Ver" that means the program is up to date: the updater
    // is not started then. Empty: the updater starts at every login.
    std::string upToDateVersion;
    // The login reply's "Token" is taken even when empty (the bearer token
    // is cleared); otherwise an empty one keeps the token held.
    bool takesEmptyToken = false;
    // A registration closes the registration window only when it is the
    // active window (otherwise whenever it is visible).
    bool closesOnlyActiveRegistration = false;
    // The message that refuses a set-top box (type "-1") before the exit.
    std::string setTopBoxRefusal;
};

// The updater's four arguments: program file name, product code, build
// number, venue id.
std::vector<std::string> autoUpdateArguments(const std::string &programFileName, const std::string &productCode,
                                             const std::string &buildNumber, const std::string &venueId);

// The program's steps of the login, called by TDeviceLogin on the main
// thread in this order. Each may call back into the login (loadUrl-like
// steps of its own, showSelectDeviceType, showScanRegDevice).
class DeviceLoginProgram {
public:
    virtual ~DeviceLoginProgram() = default;
    // Before anything is posted: stop what reads the settings the login is
    // about to write. False: no login now (nothing is posted).
    virtual bool loginBegins() = 0;
    // The login reply was JSON and the venue's id and name are in the page:
    // the program's own page values and settings from it.
    virtual void loginReplied(const nlohmann::ordered_json &result) = 0;
    // "Print", "PrintSet" and "IsMaster" are in the settings.
    virtual void printersArrived() {}
    // The token has been taken (its value is token()).
    virtual void tokenTaken() {}
    // The login was accepted (no "err" of 1 or 2); the device type is not
    // yet read.
    virtual void loginAccepted() {}
    // The device type, the ping and the login time are set: start the
    // program's workers (also for an untyped PC or a set-top box).
    virtual void startWorkers() {}
    // A typed PC that is not a set-top box: show the program's page (or the
    // device type window).
    virtual void showDevicePage(const std::string &type) = 0;
};

class TDeviceLogin {
public:
    // `host`, `context`, `mqtt` and `program` must outlive the login.
    TDeviceLogin(LoginHost &host, TerminalContext &context, TMqttService &mqtt, DeviceLoginFlavour flavour,
                 DeviceLoginProgram &program, LanServiceHooks lan = {});

    // The whole login: the program's first step, the login post, the
    // redirect, the updater, then processDeviceLogin.
    void deviceLogin();
    // Renew the bearer token: post the login again and keep a non-empty
    // "Token" (API client and debug store). Nothing else of the reply is
    // used. True when a token was taken.
    bool setWebToken();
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
    const LanServiceHooks &lanServiceHooks() const { return m_lan; }

    // The redirect reply's broker host (MQTT_Host).
    const std::string &mqttHost() const { return m_mqtt.MQTT_Host; }
    // The redirect's last non-empty environment ("API").
    const std::string &apiEnvironment() const { return m_apiEnvironment; }
    // The bearer token taken last (login or renewal).
    const std::string &token() const { return m_token; }

private:
    void processDeviceLogin();
    void redirect();
    void takeToken(const std::string &token);
    std::string loginRequestBody() const;

    LoginHost &m_host;
    TerminalContext &m_context;
    TMqttService &m_mqtt;
    DeviceLoginFlavour m_flavour;
    DeviceLoginProgram &m_program;
    LanServiceHooks m_lan;
    std::string m_apiEnvironment;
    std::string m_token;
    // The registration window while it is open.
    QPointer<QDialog> m_registration;
};

} // namespace ktv
