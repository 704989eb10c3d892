#include "printing/ChuPinReminder.h"

#include <mutex>
#include <string>

namespace ktv {

namespace {

// Several print workers finish production tickets at the same time; the
// time of the last one is one value for the whole terminal.
std::mutex g_lastTicketLock;

} // namespace

bool remindNewChuPin(std::string_view billType, TSysset &sysset, Speaker *speaker, std::int32_t nowUnix)
{
    if (billType != "01" || sysset.deviceType != "2")
        return false;
    const std::int64_t minutes = sysset.nChuPinDaYinYuYinTiXingXianZhiFenZhong;
    if (minutes < 1)
        return false;

    bool speak = false;
    {
        std::lock_guard lock(g_lastTicketLock);
        speak = std::int64_t(nowUnix) - std::int64_t(sysset.nChuPinDaYinTime) > minutes * 60;
        sysset.nChuPinDaYinTime = nowUnix;
    }
    if (speak && speaker)
        speaker->speak(std::string(kChuPinReminderText));
    return speak;
}

} // namespace ktv
