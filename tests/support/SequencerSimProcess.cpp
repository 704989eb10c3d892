/*
 * Starts the sequencer simulator with its make, address and port, and splits its stdout into one
 * queue of JSON events per leading word. next() first serves a queued event of the wanted word.
 * Otherwise it reads lines until one of that word arrives or the deadline passes, and queues
 * events of other words for later calls so none is lost.
 */
#include "support/SequencerSimProcess.h"

namespace ktv::test {

SequencerSimProcess::SequencerSimProcess(std::string make, std::string address, int port,
                                         std::vector<std::string> extraArgs)
    : m_make(std::move(make)), m_address(std::move(address)), m_port(port), m_extra(std::move(extraArgs))
{
}

bool SequencerSimProcess::start()
{
    // Extra arguments go after the fixed ones.
    std::vector<std::string> args{"--make", m_make, "--address", m_address, "--port", std::to_string(m_port)};
    args.insert(args.end(), m_extra.begin(), m_extra.end());
    return startProgram("ktv-sequencer-sim", std::move(args));
}

std::optional<nlohmann::ordered_json> SequencerSimProcess::next(const std::string &word,
                                                               std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto &waiting = m_pending[word];
        if (!waiting.empty()) {
            auto j = std::move(waiting.front());
            waiting.pop_front();
            return j;
        }
        // The time left is recomputed on each pass, so the whole call waits at most timeout even
        // when many lines of other words arrive.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // No line within the time left ends the wait with nothing.
        const auto line = m_process.readLine(left);
        if (!line)
            return std::nullopt;
        const auto blank = line->find(' ');
        // A line without a space has no JSON part and is skipped; a line whose JSON does not parse
        // is dropped.
        if (blank == std::string::npos)
            continue;
        auto j = nlohmann::ordered_json::parse(line->substr(blank + 1), nullptr, false);
        // Every parsed event, even one of the wanted word, is queued and then returned from the
        // queue on the next pass, keeping the simulator's order.
        if (!j.is_discarded())
            m_pending[line->substr(0, blank)].push_back(std::move(j));
    }
}

std::optional<nlohmann::ordered_json> SequencerSimProcess::nextReceived(std::chrono::milliseconds timeout)
{
    return next("received", timeout);
}

std::optional<nlohmann::ordered_json> SequencerSimProcess::nextSent(std::chrono::milliseconds timeout)
{
    return next("sent", timeout);
}

} // namespace ktv::test
