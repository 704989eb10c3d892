/*
 * Runs the terminal's login against the cloud. deviceLogin posts the PC's MAC and IP to
 * "/oauth/device" and keeps the reply in sysset. For a known venue it asks "/redirect" for the
 * MQTT host and API environment, and starts the updater unless the redirect reports the flavour's
 * version. processDeviceLogin then reads printers, token and login time back from sysset. It picks
 * the next step from "err" and "Type": exit with a message, the registration window, the refusal,
 * or the device page. Each window runs the whole login again when accepted and exits the program
 * otherwise.
 */
#include "shell/login/TDeviceLogin.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/TimeConv.h"
#include "shell/TAutoUpdate.h"
#include "shell/login/TfrmScanRegDevice.h"
#include "shell/login/TfrmSelectDeviceType.h"
#include "shell/window/StartChecks.h"

#include <charconv>

namespace ktv {

using json = nlohmann::ordered_json;

// The updater gets, in this order, the program file, product code, build and venue id.
std::vector<std::string> autoUpdateArguments(const std::string &programFileName, const std::string &productCode,
                                             const std::string &buildNumber, const std::string &venueId)
{
    return {programFileName, productCode, buildNumber, venueId};
}

TDeviceLogin::TDeviceLogin(LoginHost &host, TerminalContext &context, TMqttService &mqtt,
                           DeviceLoginFlavour flavour, DeviceLoginProgram &program, LanServiceHooks lan)
    : m_host(host), m_context(context), m_mqtt(mqtt), m_flavour(std::move(flavour)), m_program(program),
      m_lan(std::move(lan))
{
}

// The login and the token renewal send the same body, so both identify the PC the same way.
std::string TDeviceLogin::loginRequestBody() const
{
    json body = json::object();
    body["Mac"] = m_context.sysset.deviceMac;
    body["IP"] = m_context.sysset.deviceIp;
    return dumpJson(body);
}

// The API client and the debug uploader take the token together, so calls and uploaded records
// carry the same bearer.
void TDeviceLogin::takeToken(const std::string &token)
{
    m_token = token;
    m_context.api.setToken(token);
    m_context.debug.setToken(token);
}

void TDeviceLogin::deviceLogin()
{
    // When loginBegins says no, nothing is sent and no state changes.
    if (!m_program.loginBegins())
        return;

    TSysset &sysset = m_context.sysset;
    const std::string build = TSysset::GetBuildInfo();
    m_context.api.setClientVer(build);
    m_context.debug.setClientVer(build);

    const HttpCallResult call = m_context.api.postWebPageResult(sysset.URL + "/oauth/device", {loginRequestBody()});
    // A PC whose network comes up late must not need the staff to start
    // the program again: nothing of the reply is taken, the login runs
    // again after the wait.
    if (const StartDecision decision = loginDecision(call); decision.step == StartStep::WaitAndRetry) {
        // The retry re-enters from the top, so loginBegins and the client version are checked
        // again.
        m_host.waitForCloud(decision.message, [this] { deviceLogin(); });
        return;
    }
    json result = parseJson(call.body);
    // A reply that is not JSON is shown raw and the program exits; deviceLoginResult keeps its
    // earlier value.
    if (result.is_discarded()) {
        m_host.msgbox().Msgbox(call.body, MB_OK);
        m_host.doExitApp();
        return;
    }
    // Stored first: processDeviceLogin reads the reply back from sysset rather than taking it as
    // an argument.
    sysset.deviceLoginResult = result;

    sysset.CurrentID = GetJsonValue(result, "Current.ID");
    m_context.debug.setDebugCSID(sysset.CurrentID);
    m_host.pushPageValue("setCSID", sysset.CurrentID);
    sysset.CurrentName = GetJsonValue(result, "Current.Name");
    m_host.pushPageValue("setCSName", sysset.CurrentName);
    m_program.loginReplied(result);

    // With an empty venue id, neither redirect nor the updater runs, and URL and MQTT_Host keep
    // their earlier values.
    if (!sysset.CurrentID.empty()) {
        redirect();
        // Skips the updater only for a non-empty expected version matching an object reply's
        // "Ver"; with an empty flavour version the updater always starts.
        const bool upToDate = !m_flavour.upToDateVersion.empty() && sysset.redirectResult.is_object()
                              && GetJsonValue(sysset.redirectResult, "Ver") == m_flavour.upToDateVersion;
        // What the updater does with the facts is its own business; a
        // missing or failing updater goes unnoticed here.
        if (!upToDate
            && !startAutoUpdate(m_context.autoUpdateExePath,
                                autoUpdateArguments(m_context.programFileName, m_flavour.productCode, build,
                                                    sysset.CurrentID)))
            Log("启动自动更新程序失败");
    }
    processDeviceLogin();
}

void TDeviceLogin::redirect()
{
    TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["CS_ID"] = sysset.CurrentID;
    body["SPD_ID"] = m_flavour.productCode;
    body["ExeVer"] = TSysset::GetBuildInfo();
    json reply = parseJson(m_context.api.PostWebPage(sysset.URL + "/redirect", {dumpJson(body)}));
    // An unparsable reply is replaced by null JSON, so the discarded value is never stored in
    // redirectResult.
    if (reply.is_discarded())
        reply = json();
    sysset.redirectResult = reply;
    m_mqtt.MQTT_Host = GetJsonValue(reply, "MQTT_Host");
    const std::string api = GetJsonValue(reply, "API");
    if (!api.empty()) {
        m_apiEnvironment = api;
        // Calls and uploaded records go to the same environment.
        sysset.URL = m_context.deployment.loginServer + "/" + api;
        m_context.debug.setHttpUrl(sysset.URL);
    }
}

void TDeviceLogin::processDeviceLogin()
{
    TSysset &sysset = m_context.sysset;
    const json &result = sysset.deviceLoginResult;
    // Uses the host redirect just set, or the earlier one when redirect did not run.
    m_mqtt.bindMqttService(m_mqtt.MQTT_Host);

    sysset.Print = GetJsonObject(result, "Print");
    sysset.PrintSet = GetJsonObject(result, "PrintSet");
    sysset.sMasterDevice = GetJsonValue(result, "IsMaster");
    m_program.printersArrived();

    const std::string token = GetJsonValue(result, "Token");
    // An empty token replaces the bearer only for flavours that take it, clearing the earlier one.
    if (!token.empty() || m_flavour.takesEmptyToken) {
        takeToken(token);
        m_program.tokenTaken();
    }
    m_context.debug.setLoginTime(DateTimeToUnixDate(m_context.clock.now()));
    m_context.debug.StartUpLogDebug();

    const std::string err = GetJsonValue(result, "err");
    // Printers and the token are already taken when the error exits the program.
    if (err == "1") {
        std::string msg = GetJsonValue(result, "msg");
        const std::string exception = GetJsonValue(result, "Exception");
        // Both programs: an empty box would tell the staff nothing.
        if (msg.empty() && !exception.empty())
            msg = unreachableMessage(exception);
        m_host.msgbox().Msgbox(msg, MB_OK);
        m_host.doExitApp();
        return;
    }
    // The cloud does not know this PC: the registration window decides between a new login and
    // exit.
    if (err == "2") {
        showScanRegDevice();
        return;
    }

    m_program.loginAccepted();
    sysset.deviceType = GetJsonValue(result, "Type");
    // The ping starts only for a device with a type, and only when the hook is set.
    if (!sysset.deviceType.empty() && m_lan.startPing)
        m_lan.startPing();
    const std::string serverTime = GetJsonValue(result, "ServerTime");
    std::int32_t loginTime = 0;
    // The whole text must be a decimal that fits int32; "17x" or an overflow falls back to the
    // clock.
    const auto parsed = std::from_chars(serverTime.data(), serverTime.data() + serverTime.size(), loginTime);
    if (serverTime.empty() || parsed.ec != std::errc() || parsed.ptr != serverTime.data() + serverTime.size())
        // True Unix seconds, as the cloud's "ServerTime" and the clock
        // check count them: the venue check compares login times of
        // terminals that may be set to any zone.
        loginTime = static_cast<std::int32_t>(m_context.clock.now().toSecsSinceEpoch());
    sysset.deviceLoginTime = loginTime;

    // Workers start before the type is checked, so also when the program then exits for "-1" or
    // shows registration.
    m_program.startWorkers();

    const std::string type = sysset.deviceType;
    if (type.empty()) {
        showScanRegDevice();
    } else if (type == "-1") {
        m_host.msgbox().Msgbox(m_flavour.setTopBoxRefusal, MB_OK);
        m_host.doExitApp();
    } else {
        m_program.showDevicePage(type);
    }
}

bool TDeviceLogin::setWebToken()
{
    const TSysset &sysset = m_context.sysset;
    const json reply = parseJson(m_context.api.PostWebPage(sysset.URL + "/oauth/device", {loginRequestBody()}));
    if (reply.is_discarded())
        return false;
    const std::string token = GetJsonValue(reply, "Token");
    if (token.empty())
        return false;
    takeToken(token);
    return true;
}

bool TDeviceLogin::createDevice(const std::string &venueId)
{
    const TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["Flag"] = m_flavour.registrationFlag;
    body["CS_ID"] = venueId;
    body["Mac"] = sysset.deviceMac;
    body["IP"] = sysset.deviceIp;
    const std::string reply = m_context.api.PostWebPage(sysset.URL + "/create/device", {dumpJson(body)});
    const json result = parseJson(reply);
    bool ok = true;
    if (result.is_discarded()) {
        m_host.msgbox().Msgbox(reply, MB_OK);
        ok = false;
    } else if (GetJsonValue(result, "err") == "1") {
        m_host.msgbox().Msgbox(GetJsonValue(result, "msg"), MB_OK);
        ok = false;
    }
    // Also after a failure: the login that follows shows the window again
    // when the PC is still unknown.
    QDialog *window = m_registration.data();
    // Some flavours close only an active window; a registration window behind another one then
    // stays open.
    if (window && window->isVisible() && (!m_flavour.closesOnlyActiveRegistration || window->isActiveWindow()))
        window->done(QDialog::Accepted);
    return ok;
}

void TDeviceLogin::showScanRegDevice()
{
    int answer = QDialog::Rejected;
    {
        TfrmScanRegDevice window(
            m_context, [this](const std::string &topic) { m_mqtt.subscribeTopic(topic); },
            m_lan.sendRegistrationRequest, m_host.dialogParent(), m_flavour.registrationFlag);
        // Kept so createDevice can close the window while exec runs. The MQTT service loses it
        // before the window is destroyed at the end of the block.
        m_registration = &window;
        m_mqtt.setRegistrationWindow(&window);
        answer = window.exec();
        m_mqtt.setRegistrationWindow(nullptr);
    }
    // An accepted registration reruns the whole login, which may bring the window back if the PC
    // is still unknown.
    if (answer == QDialog::Accepted)
        deviceLogin();
    else
        m_host.doExitApp();
}

void TDeviceLogin::showSelectDeviceType()
{
    int answer = QDialog::Rejected;
    {
        // Its result is handled like registration: accepted restarts the login, anything else
        // exits.
        TfrmSelectDeviceType window(m_context, m_host.msgbox(), m_host.dialogParent());
        answer = window.exec();
    }
    if (answer == QDialog::Accepted)
        deviceLogin();
    else
        m_host.doExitApp();
}

} // namespace ktv
