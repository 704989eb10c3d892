#pragma once
// The power-sequencer simulator (ktv-sequencer-sim) as a real process on a
// loopback address and port, acting as one make. Every event it records is a
// stdout line of a word and a JSON object ("received {...}", "sent {...}").
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/SimulatorProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class SequencerSimProcess : public SimulatorProcess {
public:
    SequencerSimProcess(std::string make, std::string address, int port, std::vector<std::string> extraArgs = {});

    [[nodiscard]] bool start();
    const std::string &address() const { return m_address; }
    int port() const { return m_port; }

    // The JSON of the next "received" line (in the order the simulator
    // wrote them); nothing on timeout.
    std::optional<nlohmann::ordered_json> nextReceived(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The JSON of the next "sent" line; nothing on timeout.
    std::optional<nlohmann::ordered_json> nextSent(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    // Lines of the other kind read while waiting are kept for their turn.
    std::optional<nlohmann::ordered_json> next(const std::string &word, std::chrono::milliseconds timeout);

    std::map<std::string, std::deque<nlohmann::ordered_json>> m_pending;
    std::string m_make;
    std::string m_address;
    int m_port;
    std::vector<std::string> m_extra;
};

} // namespace ktv::test
