#pragma once
// The pure parts of the start checks the main window runs once the browser
// exists: the network check and the clock check against the cloud's
// "/check/server" answer. Any thread; no I/O except where said.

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

} // namespace ktv
