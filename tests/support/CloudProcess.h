#pragma once
// The replacement cloud (ktv-cloud) as a real process on a free loopback
// port, with its own SQLite file in a temporary folder, for every end-to-end
// test. Optionally bound to a broker for its pushes.
//
//   CloudProcess cloud;
//   ASSERT_TRUE(cloud.start()) << cloud.lastError();
//   auto reply = cloud.post("/oauth/device", {{"Mac", "02:4B:54:56:00:01"}});
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class CloudProcess {
public:
    struct Options {
        std::string env = "PROD";
        std::string fixture; // empty: the demo venue
        int mqttPort = 0;    // 0: no broker
        // The port to listen on; 0: a free one chosen by the cloud. A test
        // that starts a program before its cloud gives it the port first.
        int port = 0;
    };

    CloudProcess();
    explicit CloudProcess(Options options);
    ~CloudProcess();

    // Starts the process and reads its "listening <port>" line (10 s at most).
    [[nodiscard]] bool start();
    // Stops it by its pid; the database stays, so start() again continues
    // with the same state on a new port.
    void stop();
    bool running() const { return m_process.running(); }
    const std::string &lastError() const { return m_error; }

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>": the login server address.
    std::string baseUrl() const;
    // baseUrl() + "/" + env: the API base the programs append paths to.
    std::string apiUrl() const;
    const std::string &env() const { return m_options.env; }

    struct Reply {
        int status = 0;      // 0: no reply (transport failure)
        std::string body;
        nlohmann::ordered_json json; // discarded when the body is not JSON
    };
    // POST a JSON body to apiUrl() + path / baseUrl() + path.
    Reply post(const std::string &path, const nlohmann::ordered_json &body) const;
    Reply postRaw(const std::string &path, const std::string &body) const;
    Reply get(const std::string &path) const;
    Reply admin(const std::string &path, const nlohmann::ordered_json &body) const;
    Reply adminGet(const std::string &pathAndQuery) const;

    // The demo page's own log (tools/cloud/www/app.js posts every entry it
    // shows): the entries a page of the terminal with this MAC posted, in
    // the page's order, each the object the page sent ("seq", "event",
    // "line", "href", ...) with "recordId", the cloud's record number,
    // above `afterId`.
    std::vector<nlohmann::ordered_json> pageLog(const std::string &mac, std::int64_t afterId = 0) const;
    // Polls the page log until an entry with id above `afterId` matches;
    // nothing on timeout.
    std::optional<nlohmann::ordered_json>
    waitPageLog(const std::string &mac, const std::function<bool(const nlohmann::ordered_json &)> &match,
                std::chrono::milliseconds timeout, std::int64_t afterId = 0) const;
    // The newest record number of any kind: a starting point for afterId.
    std::int64_t lastRecordId() const;
    // Has the demo page of this MAC call window.android.<fn>(args...) with
    // the arguments as JSON values (numbers and objects stay what they are).
    Reply pageCall(const std::string &mac, const std::string &fn, const nlohmann::ordered_json &args) const;

    std::filesystem::path folder() const { return m_dir.path(); }
    std::string stderrText() const;

private:
    Reply request(const std::string &method, const std::string &fullPath, const std::string &body) const;

    Options m_options;
    TempDir m_dir;
    ChildProcess m_process;
    int m_port = 0;
    std::string m_error;
};

} // namespace ktv::test
