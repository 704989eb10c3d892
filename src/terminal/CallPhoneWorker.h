#pragma once
// The caller-id monitor as a login's worker: the factory runs the voice
// card's start-up check on the main thread (a failure is shown in the main
// window's box and gives no worker) and starts the poll, whose ringing and
// ended calls reach the page through the main window's messenger.

#include "terminal/TTerminalWorkers.h"

namespace ktv {

// Fill factories.callPhone unless the caller (a test) set its own.
void fillCallPhoneFactory(WorkerFactories &factories);

// The factory: the card's driver from the deployment setting
// "callerIdLibrary"; null when the driver is missing or the card does not
// start.
std::unique_ptr<TerminalWorker> startCallPhone(const WorkerLogin &login);

} // namespace ktv
