#include "VenueFixture.h"

#include <fstream>
#include <sstream>

namespace ktv::cloud {

tl::expected<VenueFixture, std::string> VenueFixture::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    VenueFixture f;
    f.m_json = Json::parse(ss.str(), nullptr, false);
    if (f.m_json.is_discarded() || !f.m_json.is_object())
        return tl::unexpected(path + " is not a JSON object");
    for (const char *key : {"venue", "printers", "devices", "sysParams", "bills"}) {
        if (!f.m_json.contains(key))
            return tl::unexpected(path + " lacks \"" + key + "\"");
    }
    if (!f.m_json["venue"].is_object() || f.venueId().empty())
        return tl::unexpected(path + ": \"venue\" needs an \"ID\"");
    if (!f.m_json["printers"].is_array() || !f.m_json["devices"].is_array() ||
        !f.m_json["sysParams"].is_array() || !f.m_json["bills"].is_object())
        return tl::unexpected(path + ": printers, devices and sysParams are arrays, bills an object");
    if (!f.m_json.contains("mealCodes"))
        f.m_json["mealCodes"] = Json::array();
    return f;
}

Json VenueFixture::bill(const std::string &name) const
{
    const auto &bills = m_json["bills"];
    auto it = bills.find(name);
    return it == bills.end() ? Json() : *it;
}

Json VenueFixture::billNames() const
{
    Json out = Json::array();
    for (auto it = m_json["bills"].begin(); it != m_json["bills"].end(); ++it)
        out.push_back(it.key());
    return out;
}

} // namespace ktv::cloud
