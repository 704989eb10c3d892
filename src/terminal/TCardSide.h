#pragma once
// The member card reader as a login's worker: the factory a cashier login
// starts it with (sCardDevice "1"). The reader's start-up runs in the
// factory on the main thread; when the library or the reader is missing the
// desk is told in the main window's message box, the failure is written to
// the daily log, and the login goes on without the worker.
//
// Numbers read from a card reach the page as "scan" through the login's
// page messenger, converted from the ANSI code page the card holds them in.

#include "terminal/TTerminalWorkers.h"

namespace ktv {

// Fill factories.huiJinCard unless the caller set one already.
void fillMissingCardReader(WorkerFactories &factories);

// The factory itself: the started worker, or null.
std::unique_ptr<TerminalWorker> startHuiJinCard(const WorkerLogin &login);

} // namespace ktv
