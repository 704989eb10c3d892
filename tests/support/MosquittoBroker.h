#pragma once
// A real mosquitto broker for tests and benchmarks: listens on a free
// loopback port with a config file generated in its own temporary folder
// (anonymous access, no persistence), started as a child process and
// stopped by its pid. The port is chosen at the first start and kept, so a
// test can stop the broker and bring it back where its clients expect it.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/FreePort.h"
#include "support/TempDir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace ktv::test {

class MosquittoBroker {
public:
    // extraConfig: further mosquitto.conf lines (for example
    // "max_queued_messages 0"); verboseLog: log every packet ("log_type all"),
    // which tests read to see what the broker received.
    explicit MosquittoBroker(std::string extraConfig = {}, bool verboseLog = true);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Starts the broker and waits until its port accepts connections (up to
    // five seconds). False, with lastError(), when it could not be started.
    [[nodiscard]] bool start();
    // SIGTERM, then waits for the process; no-op when not running.
    void stop();
    // SIGKILL, as a crash or power loss would; no-op when not running.
    void kill();
    bool running() const { return m_pid > 0; }

    static const char *host() { return "127.0.0.1"; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::string &lastError() const { return m_error; }
    // The broker's own log so far.
    std::string log() const;
    std::filesystem::path folder() const { return m_dir.path(); }

    // The mosquitto binary used (/usr/sbin/mosquitto, else from PATH).
    static std::string binary();

private:
    bool spawn();
    bool waitAccepting(std::chrono::milliseconds timeout);
    void waitExit(int signal);
    void writeConfig();

    TempDir m_dir;
    std::string m_extraConfig;
    bool m_verbose;
    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_error;
};

} // namespace ktv::test
