#pragma once
// A program of ours run as a real child process for end-to-end tests: its
// stdout is a pipe the test reads line by line (with a timeout), stderr goes
// to a file. Stopped by its pid (SIGTERM, then SIGKILL after a grace
// period); it dies with the test process should the test crash.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is the program path. stderrFile may be empty (inherit).
    [[nodiscard]] bool start(const std::vector<std::string> &argv, const std::string &stderrFile);
    // start(), then waits for the stdout line that says the program is ready
    // (one starting with `readyPrefix`). On failure the process is stopped
    // and lastError() names the program and, when it did not get ready, holds
    // its stderr.
    [[nodiscard]] bool startUntilReady(const std::vector<std::string> &argv, const std::string &stderrFile,
                                       const std::string &readyPrefix, std::chrono::milliseconds timeout);
    // The next line of stdout without its newline; nothing when the timeout
    // passes or the process closed its stdout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`; returns it.
    std::optional<std::string> waitForLine(const std::string &prefix, std::chrono::milliseconds timeout);
    // The JSON after `prefix` on the next line that starts with it; nothing
    // on timeout or when that text is not JSON.
    std::optional<nlohmann::ordered_json> waitForJsonLine(const std::string &prefix,
                                                          std::chrono::milliseconds timeout);
    // Every stdout line read so far (by any of the calls above), each with
    // its newline: what the program printed up to the last line read.
    const std::string &linesRead() const { return m_linesRead; }
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL at once and reap: the process gets no chance to save anything,
    // as with a power cut. No-op when not running.
    void kill();
    // Waits up to `timeout` for the process to end by itself (nothing is
    // sent to it); its exit status, or nothing when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Exit status after stop() or after the process ended by itself.
    std::optional<int> exitCode() const { return m_exitCode; }
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    const std::string &lastError() const { return m_error; }

    // Folder of our built programs (the build's bin/).
    static std::string toolsBinDir();

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_buffer;
    std::string m_linesRead;
    std::optional<int> m_exitCode;
    std::string m_error;
};

} // namespace ktv::test
