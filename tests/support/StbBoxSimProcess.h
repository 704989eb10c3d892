#pragma once
// The set-top box simulator (ktv-stb-box-sim) as a real process on a
// loopback address, with the signing key and application id of the
// deployment settings next to the test programs. The box port is fixed
// (2007), so each test puts its boxes on addresses of its own LoopbackBlock.
// waitRequest() returns each call the simulator recorded, in order.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace ktv::test {

class StbBoxSimProcess {
public:
    // answer: "json" (a working box), "text" (an HTML error page) or "hang"
    // (no answer).
    explicit StbBoxSimProcess(std::string address, std::string answer = "json", int port = 2007);
    ~StbBoxSimProcess();

    [[nodiscard]] bool start();
    void stop();
    const std::string &lastError() const { return m_error; }
    const std::string &address() const { return m_address; }
    int port() const { return m_port; }

    // Changes the answer while the simulator runs; false when not taken.
    [[nodiscard]] bool setAnswer(const std::string &answer);

    // The next recorded call: {"path", "query", "sign", "appid", "answer",
    // "credentials", "headers", "body"}; nothing on timeout.
    std::optional<nlohmann::ordered_json> waitRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string m_address;
    std::string m_answer;
    int m_port;
    TempDir m_dir;
    ChildProcess m_process;
    std::string m_error;
};

} // namespace ktv::test
