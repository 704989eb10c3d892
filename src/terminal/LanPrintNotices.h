#pragma once
// The terminal's answer to the LAN print notices: each notice goes to the
// print worker of the printer it names (the stored-drink printer when the
// notice says so), which prints its content like a pushed print job.
// A notice over the print job limits is refused and queued nowhere.
// The returned function may be called from any thread (the LAN service's
// connection threads); `workers` must outlive it. Nothing throws out of it.

#include "printing/PrintWorkers.h"
#include "shell/lan/TLanServices.h"

namespace ktv {

LanPrintNotices lanPrintNoticesTo(PrintWorkers &workers);

} // namespace ktv
