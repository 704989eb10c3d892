#pragma once
// The venue's system parameters: print counts, printer addresses, bill
// switches and song-system settings kept by the cloud. Loaded at every login,
// on the main thread, before the workers start.

#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"

#include <functional>
#include <string>
#include <string_view>

namespace ktv {

// Hands the page a value for one of its window.android fields: the setter's
// name ("setDianGeFuWuQiIP") and the text, as it is.
using PageValueSink = std::function<void(const std::string &setter, const std::string &value)>;

// Ask the cloud for the business date ("/comm/sysDate") and the parameter
// list ("/system/syspara/list") and apply every known parameter to `sysset`.
// A reply that is not JSON, or a list that is empty or not a list, leaves the
// settings as they were; there is no message. An integer parameter that is
// not a decimal number keeps its value and is noted in the daily log.
// Parameters the page needs are handed to `pushPageValue`.
// Blocks for the two calls.
void getSysParams(TSysset &sysset, HttpApi &api, const PageValueSink &pushPageValue);

// Apply one parameter row; ids not known are ignored.
void applySysParam(TSysset &sysset, const std::string &id, const std::string &value,
                   const PageValueSink &pushPageValue);

} // namespace ktv
