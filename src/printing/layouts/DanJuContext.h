#pragma once
// What a bill layout reads besides the bill itself: the settings module, the
// print worker it runs on, where its diagnostic records go and the clock.
// The referenced objects must outlive the call; the layouts only read them.

#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/TSysset.h"
#include "printing/LayoutPrinter.h"
#include "printing/PrintJobId.h"

namespace ktv {

struct DanJuContext {
    const TSysset &sysset;
    const LayoutPrinter &printer;
    // Receives the "bill already printed" records; may be null.
    DebugSink *debug = nullptr;
    const Clock &clock = SystemClock::instance();
};

} // namespace ktv
