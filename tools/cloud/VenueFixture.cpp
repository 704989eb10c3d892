/*
 * Loads a venue fixture file into one ordered JSON document and checks its shape once, so that the
 * accessors can read members without further checks. load requires venue, printers, devices,
 * sysParams and bills with fixed types. It also checks the optional bill format, its switch and
 * every room, and fills in empty mealCodes and rooms arrays when the file has none. The lookups
 * below return copies of entries, or a null JSON value when nothing matches.
 */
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
    // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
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
    // A format the terminals could not parse would silently print the
    // standard layout instead, so a broken one stops the cloud at start.
    if (f.m_json.contains("billFormat")) {
        const Json &format = f.m_json["billFormat"];
        bool ok = format.is_object();
        // An empty string passes. A non-empty string must itself parse as a JSON object, so "{}"
        // passes and "[1]" fails.
        if (format.is_string() && format.get<std::string>().empty()) {
            ok = true; // no format, as the cloud sends it for venues without one
        } else if (format.is_string()) {
            Json parsed = Json::parse(format.get<std::string>(), nullptr, false);
            ok = !parsed.is_discarded() && parsed.is_object();
        }
        if (!ok)
            return tl::unexpected(path + ": \"billFormat\" is neither an object nor the text of one");
    }
    if (auto on = f.m_json.find("billFormatEnabled"); on != f.m_json.end() && !on->is_string())
        return tl::unexpected(path + ": \"billFormatEnabled\" is a text (\"1\" or \"0\")");
    // Filling these in keeps mealCodes() and rooms() valid for files that leave them out.
    if (!f.m_json.contains("mealCodes"))
        f.m_json["mealCodes"] = Json::array();
    if (!f.m_json.contains("rooms"))
        f.m_json["rooms"] = Json::array();
    if (!f.m_json["rooms"].is_array())
        return tl::unexpected(path + ": \"rooms\" is an array");
    // Open-flag records are built from these members, and the song systems
    // drop a record without a box IP, so a room without one is a broken file.
    for (const auto &r : f.m_json["rooms"]) {
        // Each room must be an object whose R_ID and R_IP are non-empty strings; room() compares
        // R_ID directly and relies on this.
        if (!r.is_object() || !r.value("R_ID", Json()).is_string() || !r.value("R_IP", Json()).is_string() ||
            r["R_ID"].get<std::string>().empty() || r["R_IP"].get<std::string>().empty())
            return tl::unexpected(path + ": every room needs the texts \"R_ID\" and \"R_IP\"");
    }
    return f;
}

std::string VenueFixture::billFormatText() const
{
    auto it = m_json.find("billFormat");
    // Without a format the answer is the text of an empty object. A string is passed on unchanged,
    // and an object is dumped compactly, with invalid UTF-8 replaced instead of throwing.
    if (it == m_json.end())
        return "{}";
    if (it->is_string())
        return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json VenueFixture::bill(const std::string &name) const
{
    const auto &bills = m_json["bills"];
    auto it = bills.find(name);
    return it == bills.end() ? Json() : *it;
}

Json VenueFixture::room(const std::string &roomId) const
{
    for (const auto &r : m_json["rooms"])
        if (r["R_ID"] == roomId)
            return r;
    return Json();
}

Json VenueFixture::billNames() const
{
    // ordered_json keeps the file's member order, so the names come out in the order written in
    // "bills".
    Json out = Json::array();
    for (auto it = m_json["bills"].begin(); it != m_json["bills"].end(); ++it)
        out.push_back(it.key());
    return out;
}

} // namespace ktv::cloud
