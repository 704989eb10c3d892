/*
 * Drives the voice card simulator from a test. The constructor points two environment variables at
 * a control file and a call log inside the fixture's temporary folder. write() swaps in new
 * control contents, and calls() and count() parse the log back into records. They re-read the file
 * on every query, so they see whatever the simulator has appended so far.
 */
#include "support/VoiceCardSim.h"

#include "support/ChildProcess.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ktv::test {

// The overwrite flag of 1 replaces any earlier values, so the simulator follows the most recently
// constructed fixture.
VoiceCardSim::VoiceCardSim()
{
    ::setenv("KTV_VOICECARD_SIM_CONTROL", (m_dir / "control.json").c_str(), 1);
    ::setenv("KTV_VOICECARD_SIM_LOG", (m_dir / "calls.log").c_str(), 1);
}

std::string VoiceCardSim::libraryPath()
{
    return ChildProcess::toolsBinDir() + "/libktv-voicecard-sim.so";
}

long VoiceCardSim::currentThread()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

void VoiceCardSim::write(const nlohmann::json &control)
{
    const auto temp = m_dir / "control.json.new";
    writeFile(temp, control.dump());
    std::filesystem::rename(temp, m_dir / "control.json");
}

std::vector<VoiceCardSim::Call> VoiceCardSim::calls() const
{
    std::vector<Call> out;
    std::ifstream in(m_dir / "calls.log");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        if (!(words >> call.thread >> call.name))
            continue; // a line being written
        for (std::string word; words >> word;)
            call.args.push_back(word);
        // Only these three calls carry a channel, taken from their first argument, which also
        // stays in args. For example, "1234 state 3 ringing" gives thread 1234, channel 3 and args
        // {"3","ringing"}.
        const bool perChannel = call.name == "direction" || call.name == "state" || call.name == "callerid";
        if (perChannel && !call.args.empty())
            call.channel = std::atoi(call.args[0].c_str());
        out.push_back(std::move(call));
    }
    return out;
}

std::size_t VoiceCardSim::count(const std::string &name, int channel) const
{
    std::size_t n = 0;
    for (const Call &call : calls())
        if (call.name == name && (channel < 0 || call.channel == channel))
            ++n;
    return n;
}

} // namespace ktv::test
