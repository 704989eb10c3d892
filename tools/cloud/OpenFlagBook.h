#pragma once
// The rooms' open and close decisions that the venue's song systems have not
// confirmed yet ("openFlag" records). A room has at most one pending record:
// a newer decision for the same room replaces the older one, because only the
// room's latest state may reach its song system. A confirmation names the
// room's box IP and the flag it carried out (the YinChuang link knows nothing
// more), so only a record with both removes it: a late confirmation of an
// open cannot take away the close that followed it. Kept in memory: the demo
// and every test state their rooms at each start.
// Safe to use from any server thread; nothing throws.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ktv::cloud {

class OpenFlagBook {
public:
    // Far more than a venue has rooms; a runaway admin script cannot grow
    // the list without end.
    static constexpr std::size_t kMaxPending = 4096;

    // Stores the record of room `roomId`, replacing that room's pending one.
    // False when the book is full.
    [[nodiscard]] bool add(const std::string &roomId, nlohmann::ordered_json record, std::int64_t now);
    // Pending records, oldest first, created at or after `since` (0: all).
    nlohmann::ordered_json pending(std::int64_t since);
    // Removes the pending record with this box IP and flag; false when there
    // was none.
    bool confirm(const std::string &roomIp, const std::string &flag);

private:
    struct Entry {
        std::string roomId;
        nlohmann::ordered_json record;
        std::int64_t created = 0;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace ktv::cloud
