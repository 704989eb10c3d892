#pragma once
// The replacement cloud's state in one SQLite file: registered devices, the
// tokens handed out, print jobs with their confirmation state, and a record
// of every request the cloud received. Every method is safe to call from any
// server thread (one connection behind one mutex); none throws.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace ktv::cloud {

using Json = nlohmann::ordered_json;

struct Device {
    std::string mac;
    std::string type;
    std::string isMaster;
    std::string isDebug;
    Json print; // the device's own printer object, or null
};

struct Job {
    std::int64_t id = 0;
    std::string billType;
    std::string lookupValue;
    Json jobId;  // what the push carries and the unprinted lists answer
    Json detail; // the fetch answer's bill fields
    std::int64_t created = 0;
    bool confirmed = false;
    int confirmCount = 0;
    int pushReceipts = 0;
};

class CloudStore {
public:
    CloudStore() = default;
    ~CloudStore();
    CloudStore(const CloudStore &) = delete;
    CloudStore &operator=(const CloudStore &) = delete;

    // Opens or creates the file and its tables.
    [[nodiscard]] tl::expected<void, std::string> open(const std::string &path);

    // Devices. Existing rows are kept, so a registration survives a restart.
    [[nodiscard]] bool upsertDevice(const Device &d, bool overwrite);
    std::optional<Device> device(const std::string &mac);
    std::vector<Device> devices();
    [[nodiscard]] bool setDeviceType(const std::string &mac, const std::string &type);

    // Tokens.
    [[nodiscard]] bool addToken(const std::string &token, const std::string &mac, std::int64_t now);
    bool tokenValid(const std::string &token);
    [[nodiscard]] bool revokeAllTokens();

    // Jobs. addJob returns the new row id.
    std::optional<std::int64_t> nextSequence();
    std::optional<std::int64_t> addJob(const Job &job);
    // The newest job of one of the types whose lookup value matches.
    std::optional<Job> findJob(const std::vector<std::string> &billTypes, const std::string &lookupValue);
    std::vector<Job> unconfirmedJobs(const std::string &billType, std::int64_t createdSince);
    std::vector<Job> jobs();
    [[nodiscard]] bool markConfirmed(std::int64_t jobId);
    [[nodiscard]] bool markPushReceipt(std::int64_t jobId);

    // Meal codes can be redeemed once.
    [[nodiscard]] bool redeemMealCode(const std::string &code);

    // Received requests.
    void record(std::int64_t now, const std::string &kind, const std::string &path,
                const std::string &body, const Json &headers);
    Json received(const std::string &kind, const std::string &path, std::int64_t afterId);

private:
    bool exec(const char *sql);
    std::vector<Job> queryJobs(const std::string &where, const std::vector<std::string> &args);

    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
};

} // namespace ktv::cloud
