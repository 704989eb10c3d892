#pragma once
// The voice card simulator (tools/voicecard-sim) as a test drives it: the
// control file its lines follow and the log of the calls it received, both
// in a folder of the fixture's own. The constructor points the simulator's
// variables at them (KTV_VOICECARD_SIM_CONTROL, KTV_VOICECARD_SIM_LOG); make
// the fixture before the card is started and keep it while the card runs.
// The simulator itself is loaded the way the terminal loads the vendor's
// driver, from libraryPath().

#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace ktv::test {

class VoiceCardSim {
public:
    // One recorded driver call: "start", "lasterr", "maxch", "direction",
    // "state", "callerid" or "close"; `channel` is -1 for calls without one.
    struct Call {
        long thread = 0;
        std::string name;
        int channel = -1;
        std::vector<std::string> args; // everything after the name
    };

    VoiceCardSim();

    // The simulator library next to the test programs.
    static std::string libraryPath();
    // The calling thread's id, as the log records it.
    static long currentThread();

    // Replace the control file in one step (a temporary file renamed over
    // it), so the driver never reads half of it.
    void write(const nlohmann::json &control);

    // Every call recorded so far.
    std::vector<Call> calls() const;
    // Calls of one name (and channel, unless -1) recorded so far.
    std::size_t count(const std::string &name, int channel = -1) const;

private:
    TempDir m_dir;
};

} // namespace ktv::test
