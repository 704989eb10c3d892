/*
 * Holds the page's command requests and the configured sequencer list under separate guards: queue
 * calls go straight to TSafeStrings, and the list is guarded by FListLock. refShiXuQiList builds a
 * new map outside the lock and swaps it in, so configuredIp sees either the whole old list or the
 * whole new one.
 */
#include "sequencer/TControlTask.h"

#include "foundation/JsonValue.h"
#include "sequencer/SequencerFrames.h"

#include <nlohmann/json.hpp>

namespace ktv::sequencer {

bool TControlTask::inTask(const std::string &request)
{
    return FQueue.PushUnique(request);
}

std::string TControlTask::outTask()
{
    return FQueue.Pop();
}

bool TControlTask::WaitOutTask(std::string &out, std::chrono::milliseconds timeout)
{
    return FQueue.WaitPop(out, timeout);
}

bool TControlTask::refShiXuQiList(const std::string &list)
{
    const auto parsed = nlohmann::ordered_json::parse(list, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return false;
    std::map<std::string, std::string> fresh;
    for (const auto &element : parsed) {
        const std::string mac = GetJsonValue(element, "sxqMac");
        const std::string ip = GetJsonValue(element, "sxqIp");
        // The IP goes into the assignment frame as four bytes; anything else
        // would give the device a garbled frame.
        if (isHexText(mac, 12) && isHexText(ip, 8))
            fresh[upperAscii(mac)] = upperAscii(ip);
    }
    std::lock_guard lock(FListLock);
    shiXuQiList = std::move(fresh);
    return true;
}

std::optional<std::string> TControlTask::configuredIp(const std::string &mac) const
{
    std::lock_guard lock(FListLock);
    // The lookup key is upper-cased like the stored keys, so "aabbccddeeff" finds "AABBCCDDEEFF".
    const auto it = shiXuQiList.find(upperAscii(mac));
    if (it == shiXuQiList.end())
        return std::nullopt;
    return it->second;
}

std::size_t TControlTask::listSize() const
{
    std::lock_guard lock(FListLock);
    return shiXuQiList.size();
}

} // namespace ktv::sequencer
