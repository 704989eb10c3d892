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

#include <string>

namespace ktv::test {

class CloudProcess {
public:
    struct Options {
        std::string env = "PROD";
        std::string fixture; // empty: the demo venue
        int mqttPort = 0;    // 0: no broker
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
