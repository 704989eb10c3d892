#pragma once
// The production reminder: on a production device (device type "2") with a
// reminder period of N >= 1 minutes (nChuPinDaYinYuYinTiXingXianZhiFenZhong),
// a printed production ticket (bill type "01") is announced with "有新订单了"
// when more than N minutes passed since the previous one. Every such ticket,
// announced or not, becomes the previous one (nChuPinDaYinTime).
//
// Any print worker may call it; the time of the last ticket is shared by all
// of them and guarded here. Never blocks on the voice (see Speaker).

#include "foundation/TSysset.h"
#include "foundation/Speaker.h"

#include <cstdint>
#include <string_view>

namespace ktv {

inline constexpr std::string_view kChuPinReminderText = "有新订单了";

// `nowUnix` is the current time in Unix seconds (DateTimeToUnixDate of the
// PC clock). `speaker` may be null (nothing spoken). Returns whether the
// reminder was due.
bool remindNewChuPin(std::string_view billType, TSysset &sysset, Speaker *speaker, std::int32_t nowUnix);

} // namespace ktv
