#pragma once
// TControlTask: the agent's sequencer state that outlives each control
// thread, one per program: the queue of the page's command requests (FQueue)
// and the configured sequencers (shiXuQiList: MAC -> IP to assign, both as
// hexadecimal text, MACs compared without regard to case).
//
// Threads: inTask and refShiXuQiList from the page's thread, outTask and
// WaitOutTask from the control thread, configuredIp from the UDP listeners.
// Every call is locked; nothing blocks beyond WaitOutTask's timeout. Nothing
// throws.

#include "foundation/SafeStrings.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ktv::sequencer {

class TControlTask {
public:
    // Appends a command request unless an identical one is still waiting.
    // Returns whether it was queued.
    bool inTask(const std::string &request);
    // The oldest request; empty when none.
    std::string outTask();
    // The oldest request, waiting up to `timeout` for one; false when none.
    bool WaitOutTask(std::string &out, std::chrono::milliseconds timeout);
    std::size_t Count() const { return FQueue.Count(); }

    // Replaces the list with the "sxqMac"/"sxqIp" pairs of a JSON array.
    // Text that is not a JSON array leaves the list as it was; an element
    // without a 12-digit hexadecimal MAC and an 8-digit hexadecimal IP is
    // skipped. Returns whether the list was replaced.
    bool refShiXuQiList(const std::string &list);
    // The IP (8 hex digits) configured for a MAC; nothing when not listed.
    std::optional<std::string> configuredIp(const std::string &mac) const;
    std::size_t listSize() const;

private:
    TSafeStrings FQueue;
    // Keys upper-cased.
    std::map<std::string, std::string> shiXuQiList;
    mutable std::mutex FListLock;
};

} // namespace ktv::sequencer
