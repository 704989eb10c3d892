/*
 * Turns the outcomes of the start steps into StartDecision values the main window acts on. The
 * network check first copies Qt's interface list into plain NetworkInterfaceState records and then
 * judges those records apart from Qt, so the judgement can be tested without real interfaces. The
 * clock check parses the cloud's reply and compares its time with the PC's. An unreachable clock
 * or login call waits with the reason taken from the reply, any message from an answering cloud
 * ends the start, and a default-built decision means Proceed.
 */
#include "shell/window/StartChecks.h"

#include "foundation/JsonValue.h"
#include "foundation/TSysset.h"
#include "foundation/TimeConv.h"

#include <QNetworkInterface>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace ktv {

namespace {

std::string minuteText(std::int32_t unixTime)
{
    return UnixDateToDateTime(unixTime).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

} // namespace

std::optional<std::string> clockCheckMessage(const std::string &replyBody, std::int32_t localUnixTime)
{
    // The third argument false turns bad text into a discarded value instead of an exception, so a
    // malformed reply falls through to nullopt and never blocks the start.
    const auto reply = nlohmann::ordered_json::parse(replyBody, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("data"))
        return std::nullopt;
    const std::string data = TSysset::GetJsonValue(reply, "data");
    if (data.empty() || data == "0")
        return std::nullopt;
    // Both times are held as 32-bit Unix seconds, as the cloud sends them.
    std::int64_t parsed = 0;
    // The whole string must be a decimal number: for "1700000000x" the parse stops before the x,
    // end misses the string's end, and the check is skipped.
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), parsed);
    if (ec != std::errc() || end != data.data() + data.size())
        return std::nullopt;
    const auto serverTime = static_cast<std::int32_t>(parsed);
    // Taking the difference in 64 bits keeps the subtraction of two 32-bit times from overflowing;
    // local 1700000000 against server 1700003601 gives 3601, one second over the tolerance, so a
    // message is returned.
    const std::int64_t difference =
        std::llabs(static_cast<std::int64_t>(localUnixTime) - static_cast<std::int64_t>(serverTime));
    if (difference <= kClockToleranceSeconds)
        return std::nullopt;
    return "本机当前时间为:" + minuteText(localUnixTime) + ",请先设置正确的时间:" + minuteText(serverTime);
}

bool networkConnected(const std::vector<NetworkInterfaceState> &interfaces)
{
    for (const NetworkInterfaceState &state : interfaces) {
        // All three must hold on the same interface: a running interface with only a link-local
        // address, or a routable address on a down interface, does not count.
        if (!state.loopback && state.running && state.routableAddress)
            return true;
    }
    return false;
}

std::vector<NetworkInterfaceState> currentNetworkInterfaces()
{
    std::vector<NetworkInterfaceState> states;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceState state;
        state.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        state.running = iface.flags().testFlag(QNetworkInterface::IsUp) &&
                        iface.flags().testFlag(QNetworkInterface::IsRunning);
        // A single usable address among the entries marks the interface; later entries never clear
        // the flag.
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // An address the PC gave itself for want of a network is none.
            if (!entry.ip().isLinkLocal() && !entry.ip().isLoopback())
                state.routableAddress = true;
        }
        states.push_back(state);
    }
    return states;
}

std::string unreachableMessage(const std::string &reason)
{
    return "请检查网络连接！【" + reason + "】";
}

StartDecision networkDecision(bool connected)
{
    if (connected)
        return {};
    return {StartStep::WaitAndRetry, "网络未连接!"};
}

namespace {

StartDecision waitForAnswer(const HttpCallResult &reply)
{
    // The bracketed reason is the "Exception" field read from the unreachable reply's body.
    return {StartStep::WaitAndRetry, unreachableMessage(GetJsonValue(parseJson(reply.body), "Exception"))};
}

} // namespace

StartDecision clockCheckDecision(const HttpCallResult &reply, std::int32_t localUnixTime)
{
    if (reply.unreachable)
        return waitForAnswer(reply);
    if (auto message = clockCheckMessage(reply.body, localUnixTime))
        return {StartStep::ShowAndExit, *message};
    return {};
}

StartDecision loginDecision(const HttpCallResult &reply)
{
    if (reply.unreachable)
        return waitForAnswer(reply);
    const auto result = parseJson(reply.body);
    // A body that is not JSON is shown as it stands.
    if (result.is_discarded())
        return {StartStep::ShowAndExit, reply.body};
    // Only an "err" of exactly "1" refuses; a missing "err" or any other value lets the login go
    // on.
    if (GetJsonValue(result, "err") != "1")
        return {};
    std::string msg = GetJsonValue(result, "msg");
    const std::string exception = GetJsonValue(result, "Exception");
    // Both programs: an empty box would tell the staff nothing.
    if (msg.empty() && !exception.empty())
        msg = unreachableMessage(exception);
    return {StartStep::ShowAndExit, msg};
}

StartDecision updaterDecision(const UpdaterInstallError &error)
{
    // The updater's own unreachable flag alone decides waiting or ending; its message passes
    // through unchanged.
    return {error.unreachable ? StartStep::WaitAndRetry : StartStep::ShowAndExit, error.message};
}

} // namespace ktv
