#pragma once
// The receipt printer simulator (ktv-printer-sim) as a real process on a
// loopback address, for every end-to-end test that prints on a network
// printer. Each job it receives is kept as <folder>/job-NNNN.bin, .txt and
// .png; waitJob() returns once the simulator has written them.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class PrinterSimProcess {
public:
    // address: any 127.0.0.0/8 address; port 0 takes a free one. extraArgs
    // select a fault mode ("--refuse", "--accept-never-read",
    // "--close-mid-job", "--close-after", "N"), a shorter connection time
    // limit ("--job-seconds", "N"), a printer that cannot tell
    // ("--no-status", "--no-process-id") or what it does with jobs while
    // stopped ("--when-stopped", "hold" or "drop").
    explicit PrinterSimProcess(std::string address = "127.0.0.2", int port = 0,
                               std::vector<std::string> extraArgs = {});
    ~PrinterSimProcess();

    [[nodiscard]] bool start();
    void stop();
    const std::string &lastError() const { return m_error; }
    const std::string &address() const { return m_address; }
    int port() const { return m_port; }
    std::filesystem::path folder() const { return m_dir.path() / "jobs"; }
    // Change the printer's sensors through its admin interface, as query
    // text ("paper=out", "cover=open&offline=0"). True when it took them.
    [[nodiscard]] bool setState(const std::string &query);

    struct Job {
        int number = 0;
        std::string prefix; // path without extension
        size_t bytes = 0;
        std::string raw() const;
        std::string transcript() const;
        std::string png() const { return prefix + ".png"; }
    };
    std::optional<Job> waitJob(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string m_address;
    int m_port;
    int m_adminPort = 0;
    std::vector<std::string> m_extra;
    TempDir m_dir;
    ChildProcess m_process;
    std::string m_error;
};

} // namespace ktv::test
