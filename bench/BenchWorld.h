#pragma once
// What the latency benchmarks through the real terminal share: a broker, the
// replacement cloud on an edited demo venue, one `cash` logged in until its
// page has loaded, and the summary of the measured latencies. Every failure
// is printed to stderr. Use from the benchmark's main thread.

#include "support/CashProcess.h"
#include "support/CloudProcess.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"
#include "support/VenueFixtureFile.h"

#include <optional>
#include <string>
#include <vector>

namespace ktv::bench {

class BenchWorld {
public:
    // Starts the broker, writes the venue with `edits` and starts the cloud
    // on it.
    [[nodiscard]] bool start(const test::VenueFixtureEdits &edits);
    // Starts the terminal as `mac` on `deviceIp` against this world and waits
    // (two minutes at most) until it has loaded its page. After start().
    [[nodiscard]] bool startCash(const std::string &mac, const std::string &deviceIp);

    test::MosquittoBroker &broker() { return m_broker; }
    test::CloudProcess &cloud() { return *m_cloud; }
    test::CashProcess &cash() { return *m_cash; }

private:
    test::MosquittoBroker m_broker{{}, false};
    test::TempDir m_dir;
    std::optional<test::CloudProcess> m_cloud;
    std::optional<test::CashProcess> m_cash;
};

// Prints `title` and a line "<what> N (lost L)  median  p99  mean  min  max"
// of the latencies (milliseconds). The benchmark's exit code: 1 when nothing
// was measured (`noneMessage` is printed instead), 2 when some were lost,
// else 0.
int printLatencies(std::vector<double> latencies, int lost, const char *title, const char *what,
                   const char *noneMessage);

} // namespace ktv::bench
