/*
 * Holds each room's latest pending open or close record in memory under one mutex. add replaces a
 * room's record, pending lists those created since a given time, and confirm removes one by the
 * record's own R_IP and Flag members.
 */
#include "OpenFlagBook.h"

#include <algorithm>

namespace ktv::cloud {

namespace {

std::string member(const nlohmann::ordered_json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool OpenFlagBook::add(const std::string &roomId, nlohmann::ordered_json record, std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    // The room's old record is removed before the size check, so replacing it succeeds even when
    // the book already holds kMaxPending entries.
    std::erase_if(m_entries, [&](const Entry &e) { return e.roomId == roomId; });
    if (m_entries.size() >= kMaxPending)
        return false;
    m_entries.push_back({roomId, std::move(record), now});
    return true;
}

nlohmann::ordered_json OpenFlagBook::pending(std::int64_t since)
{
    std::lock_guard lock(m_mutex);
    auto out = nlohmann::ordered_json::array();
    for (const auto &e : m_entries)
        if (e.created >= since)
            out.push_back(e.record);
    return out;
}

bool OpenFlagBook::confirm(const std::string &roomIp, const std::string &flag)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &e) {
        // A missing or non-string member compares as an empty string; only the first match is
        // removed.
        return member(e.record, "R_IP") == roomIp && member(e.record, "Flag") == flag;
    });
    if (it == m_entries.end())
        return false;
    m_entries.erase(it);
    return true;
}

} // namespace ktv::cloud
