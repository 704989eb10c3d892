#pragma once
// A limit on outside input that tells the daily log once per episode.
//
// A flood of oversized requests or datagrams must not become a flood of log
// lines (which would be a second way to fill the disk), yet the operator has to
// see that a limit was reached and how often. An episode starts at the first
// refusal and lasts while refusals keep coming less than `quietSeconds` apart;
// its first refusal writes one line, and the refusals it counted are reported
// in the line that opens the next episode.
//
// Thread-safe: listener threads and the main thread may call refuse() at once.
// Never blocks beyond a short lock; never throws.

#include "foundation/Clock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ktv {

class LimitEpisode {
public:
    // `what` names the input and its limit for the log line, for example
    // "LAN request body over 1048576 bytes". `clock` must outlive this.
    explicit LimitEpisode(std::string what, int quietSeconds = 60,
                          const Clock &clock = SystemClock::instance());

    // Counts one refusal; writes the daily-log line when it opens an episode.
    // `detail` (a peer address, a path) goes into that line only; never pass a
    // secret. Returns true when this call wrote the line.
    bool refuse(std::string_view detail = {});

    // Refusals counted since the object was made (diagnostics and tests).
    std::uint64_t refusals() const;
    // Episodes opened so far, i.e. log lines written.
    std::uint64_t episodes() const;

private:
    const std::string m_what;
    const int m_quietSeconds;
    const Clock &m_clock;
    mutable std::mutex m_lock;
    std::uint64_t m_refusals = 0;
    std::uint64_t m_episodes = 0;
    std::uint64_t m_inEpisode = 0;
    qint64 m_lastMs = 0;
};

} // namespace ktv
