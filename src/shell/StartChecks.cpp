/*
 * Compares the local clock with a server time in a JSON reply and, when they differ by more than
 * kClockToleranceSeconds, returns a message showing both times to the minute; an unusable reply
 * gives no message.
 */
#include "shell/StartChecks.h"

#include "foundation/TSysset.h"
#include "foundation/TimeConv.h"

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
    const auto reply = nlohmann::ordered_json::parse(replyBody, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("data"))
        return std::nullopt;
    const std::string data = TSysset::GetJsonValue(reply, "data");
    if (data.empty() || data == "0")
        return std::nullopt;
    // Both times are held as 32-bit Unix seconds, as the cloud sends them.
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), parsed);
    // The whole text must be digits: "123abc" leaves end short of the text's end and gives no
    // message.
    if (ec != std::errc() || end != data.data() + data.size())
        return std::nullopt;
    const auto serverTime = static_cast<std::int32_t>(parsed);
    const std::int64_t difference =
        std::llabs(static_cast<std::int64_t>(localUnixTime) - static_cast<std::int64_t>(serverTime));
    // Example: local 1000, server 1100 differ by 100; no message when the tolerance is 100 or
    // more.
    if (difference <= kClockToleranceSeconds)
        return std::nullopt;
    return "本机当前时间为:" + minuteText(localUnixTime) + ",请先设置正确的时间:" + minuteText(serverTime);
}

} // namespace ktv
