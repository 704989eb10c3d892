/*
 * Runs the ktv-cloud program through ChildProcess and talks to it over loopback HTTP. start passes
 * the port, a database in the fixture's folder, the environment name and the optional fixture and
 * broker, then learns the actual port from the "listening " line. Every request uses that port, so
 * the HTTP calls need a successful start first. post and postRaw go under the environment's
 * prefix, admin and adminGet under "/admin", and the page-log helpers poll "/admin/received".
 */
#include "support/CloudProcess.h"

#include <algorithm>
#include <thread>

#include <httplib.h>

namespace ktv::test {

CloudProcess::CloudProcess() : CloudProcess(Options{}) {}

CloudProcess::CloudProcess(Options options) : m_options(std::move(options)) {}

CloudProcess::~CloudProcess()
{
    stop();
}

bool CloudProcess::start()
{
    std::vector<std::string> argv{ChildProcess::toolsBinDir() + "/ktv-cloud", "--port",
                                  std::to_string(m_options.port),
                                  "--db", (m_dir / "cloud.db").string(), "--env", m_options.env};
    if (!m_options.fixture.empty()) {
        argv.push_back("--fixture");
        argv.push_back(m_options.fixture);
    }
    // The broker flags are passed only for a positive port; 0 leaves the cloud without one.
    if (m_options.mqttPort > 0) {
        argv.insert(argv.end(), {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(m_options.mqttPort)});
    }
    if (!m_process.start(argv, (m_dir / "cloud.err").string())) {
        m_error = "cannot start ktv-cloud: " + m_process.lastError();
        return false;
    }
    auto line = m_process.waitForLine("listening ", std::chrono::seconds(10));
    if (!line) {
        m_process.stop();
        m_error = "ktv-cloud did not report its port; stderr:\n" + stderrText();
        return false;
    }
    // The number follows the 10-character "listening ": "listening 43817" gives 43817; a line
    // without a number gives 0, and start then returns false.
    m_port = std::atoi(line->c_str() + 10);
    return m_port > 0;
}

void CloudProcess::stop()
{
    m_process.stop();
}

std::string CloudProcess::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string CloudProcess::apiUrl() const
{
    return baseUrl() + "/" + m_options.env;
}

std::string CloudProcess::stderrText() const
{
    return readFile(m_dir / "cloud.err");
}

CloudProcess::Reply CloudProcess::request(const std::string &method, const std::string &fullPath,
                                          const std::string &body) const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    // Any method other than "GET" is sent as a POST with a JSON content type.
    httplib::Result r = method == "GET" ? client.Get(fullPath.c_str())
                                        : client.Post(fullPath.c_str(), body, "application/json");
    Reply out;
    // On a transport failure status stays 0 and json stays null; a body that is not JSON leaves
    // json discarded, since exceptions are off.
    if (!r)
        return out;
    out.status = r->status;
    out.body = r->body;
    out.json = nlohmann::ordered_json::parse(out.body, nullptr, false);
    return out;
}

CloudProcess::Reply CloudProcess::post(const std::string &path, const nlohmann::ordered_json &body) const
{
    return postRaw(path, body.dump());
}

CloudProcess::Reply CloudProcess::postRaw(const std::string &path, const std::string &body) const
{
    // The environment comes first: "/oauth/device" with env PROD goes to "/PROD/oauth/device".
    // get() sends its path unchanged.
    return request("POST", "/" + m_options.env + path, body);
}

CloudProcess::Reply CloudProcess::get(const std::string &path) const
{
    return request("GET", path, {});
}

CloudProcess::Reply CloudProcess::admin(const std::string &path, const nlohmann::ordered_json &body) const
{
    return request("POST", "/admin" + path, body.dump());
}

CloudProcess::Reply CloudProcess::adminGet(const std::string &pathAndQuery) const
{
    return request("GET", "/admin" + pathAndQuery, {});
}

std::vector<nlohmann::ordered_json> CloudProcess::pageLog(const std::string &mac, std::int64_t afterId) const
{
    std::vector<nlohmann::ordered_json> out;
    // The MAC is query-encoded so its colons survive in the URL; "after" filters by record number.
    const Reply r = adminGet("/received?kind=pagelog&path=" + httplib::detail::encode_query_param(mac) +
                             "&after=" + std::to_string(afterId));
    if (!r.json.is_object() || !r.json.contains("data") || !r.json["data"].is_array())
        return out;
    for (const auto &row : r.json["data"]) {
        // Rows whose body is missing or not an object are skipped; a row without "id" gets
        // recordId 0.
        if (!row.contains("body") || !row["body"].is_object())
            continue;
        nlohmann::ordered_json entry = row["body"];
        entry["recordId"] = row.value("id", std::int64_t(0));
        out.push_back(std::move(entry));
    }
    // The page posts one entry after the other, so the records keep its order.
    return out;
}

std::optional<nlohmann::ordered_json>
CloudProcess::waitPageLog(const std::string &mac, const std::function<bool(const nlohmann::ordered_json &)> &match,
                          std::chrono::milliseconds timeout, std::int64_t afterId) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The log is fetched anew on each pass and the first matching entry in page order wins;
        // the deadline is checked only after a pass, so even a zero timeout queries once.
        for (const auto &entry : pageLog(mac, afterId))
            if (match(entry))
                return entry;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::int64_t CloudProcess::lastRecordId() const
{
    // Every record since 0, of any kind; the largest id wins, 0 when there is none or the reply is
    // not an object with a data array.
    const Reply r = adminGet("/received?after=0");
    std::int64_t last = 0;
    if (r.json.is_object() && r.json.contains("data") && r.json["data"].is_array())
        for (const auto &row : r.json["data"])
            last = std::max(last, row.value("id", std::int64_t(0)));
    return last;
}

CloudProcess::Reply CloudProcess::pageCall(const std::string &mac, const std::string &fn,
                                           const nlohmann::ordered_json &args) const
{
    // The cloud is asked to have that terminal's page call window.android.<fn> with these args.
    return admin("/pagecmd", {{"mac", mac}, {"action", "call"}, {"fn", fn}, {"args", args}});
}

} // namespace ktv::test
