#pragma once
// The song server simulator (ktv-song-server-sim) as a real process on a
// loopback address, with the signing key and application id of the
// deployment settings next to the test programs. The room API's port is
// fixed (8008), so each test puts it on an address of its own LoopbackBlock.
// waitRequest() returns each call the simulator recorded, in order.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class SongServerSimProcess {
public:
    // extraArgs: "--old-unsupported" makes the "/room/..." paths answer
    // "不支持此功能"; "--store-id", "--hash-id" set what the pre-search
    // answers; "--presearch-port" moves it from 8888 ("-1": off).
    explicit SongServerSimProcess(std::string address, int port = 8008, std::vector<std::string> extraArgs = {});
    ~SongServerSimProcess();

    [[nodiscard]] bool start();
    void stop();
    const std::string &lastError() const { return m_error; }
    const std::string &address() const { return m_address; }
    int port() const { return m_port; }
    // Port of the pre-search service (8888 unless moved); 0 when off.
    int presearchPort() const { return m_presearchPort; }

    // Switches the "不支持此功能" answer of the "/room/..." paths on or off
    // while the simulator runs; false when the simulator did not take it.
    [[nodiscard]] bool setOldUnsupported(bool on);

    // The next recorded call: {"path", "query", "sign", "appid", "errcode",
    // "body", "at", "headers", "credentials"}, or for the pre-search {"path": "/auth/presearch", "port",
    // "method"}; nothing on timeout.
    std::optional<nlohmann::ordered_json> waitRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string m_address;
    int m_port;
    int m_presearchPort = 0;
    std::vector<std::string> m_extra;
    TempDir m_dir;
    ChildProcess m_process;
    std::string m_error;
};

} // namespace ktv::test
