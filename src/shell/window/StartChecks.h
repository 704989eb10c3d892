#pragma once
// The pure parts of the start checks the main window runs once the browser
// exists: the network check and the clock check against the cloud's
// "/check/server" answer, and what each step's outcome (and the login's)
// asks of the window: go on, wait for the network and try again, or show
// why and end. Any thread; no I/O except where said.

#include "foundation/HttpApi.h"
#include "shell/TAutoUpdate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

// The PC's clock may differ from the cloud's by this much and still start.
inline constexpr std::int64_t kClockToleranceSeconds = 3600;

// Given the body of the "/check/server" reply and the PC's Unix time, the
// message to show (both times rendered in the venues' UTC+8) when the clocks are more than an hour apart; nothing when
// they are close enough or the reply gives no usable time (not JSON, no
// "data", "data" "0" or not a number: the check is skipped then, so a cloud
// that cannot tell never blocks the start).
std::optional<std::string> clockCheckMessage(const std::string &replyBody, std::int32_t localUnixTime);

// An interface as the network check sees it.
struct NetworkInterfaceState {
    bool loopback = false;
    // Up and running (a cable or a link).
    bool running = false;
    // An address other than a link-local one (configured or leased).
    bool routableAddress = false;
};

// Whether the PC has a network: some interface other than loopback runs
// with a routable address. A PC without one shows "网络未连接!" and exits.
bool networkConnected(const std::vector<NetworkInterfaceState> &interfaces);
// The PC's interfaces now. Reads the system's interface list.
std::vector<NetworkInterfaceState> currentNetworkInterfaces();

// What a start step's outcome asks of the window. Only a PC that reached
// nothing waits: whatever the cloud answers is shown, and the program ends,
// as before, because trying again would get the same answer.
enum class StartStep {
    Proceed,
    // Show the message with a countdown, then run the step again.
    WaitAndRetry,
    // Show the message in the standard box, then the orderly exit.
    ShowAndExit,
};

struct StartDecision {
    StartStep step = StartStep::Proceed;
    std::string message;
    bool operator==(const StartDecision &) const = default;
};

// What the staff are shown when the cloud did not answer: the network
// library's reason in brackets.
std::string unreachableMessage(const std::string &reason);
// No network: wait ("网络未连接!").
StartDecision networkDecision(bool connected);
// The "/check/server" call: no answer waits; a clock more than an hour off
// ends the start; any other answer goes on.
StartDecision clockCheckDecision(const HttpCallResult &reply, std::int32_t localUnixTime);
// The login call ("/oauth/device"): no answer waits; an answer that is not
// JSON ends with the raw text; "err" "1" ends with "msg" (or, with none,
// unreachableMessage of its "Exception" when there is one); any other
// answer goes on.
StartDecision loginDecision(const HttpCallResult &reply);
// The updater could not be installed: a storage that did not answer waits;
// everything else (a missing file, a wrong digest, a bad archive, an
// unwritable folder) ends.
StartDecision updaterDecision(const UpdaterInstallError &error);

} // namespace ktv
