#pragma once
// The venue the replacement cloud plays: identity, colours, printers,
// devices, system parameters, custom bill format, bill details of every
// bill type and meal-ticket codes, read from one JSON file
// (fixtures/demo-venue.json is the default world). Read-only after load.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

namespace ktv::cloud {

using Json = nlohmann::ordered_json;

class VenueFixture {
public:
    [[nodiscard]] static tl::expected<VenueFixture, std::string> load(const std::string &path);

    std::string venueId() const { return m_json["venue"].value("ID", ""); }
    std::string venueName() const { return m_json["venue"].value("Name", ""); }
    const Json &venue() const { return m_json["venue"]; }
    // "PrintSet" entries exactly as the login hands them out.
    const Json &printers() const { return m_json["printers"]; }
    const Json &devices() const { return m_json["devices"]; }
    const Json &sysParams() const { return m_json["sysParams"]; }
    // Extra members merged into every redirect answer.
    Json redirectExtras() const { return m_json.value("redirect", Json::object()); }
    std::string businessDate() const { return m_json.value("businessDate", ""); }
    std::string billFormatSwitch() const { return m_json.value("billFormatEnabled", "0"); }
    // "GDL_ZhangDanGeShi" as the login sends it: JSON text inside a string.
    // The fixture may hold the format as an object (readable) or already as
    // that text; both come out the same.
    std::string billFormatText() const;
    // The bill detail template named `name` ("01", "01-refund" ...), or null.
    Json bill(const std::string &name) const;
    Json billNames() const;
    const Json &mealCodes() const { return m_json["mealCodes"]; }
    // The rooms with their song boxes: "R_ID", "R_Name", "R_IP" (the song
    // box), "R_Mac", "JDH_IP" (the set-top box, may be empty) and
    // "SongSystem", the kind of song system the room is set up for in the
    // demo. Empty when the file has none.
    const Json &rooms() const { return m_json["rooms"]; }
    // The room with this id, or null.
    Json room(const std::string &roomId) const;

private:
    Json m_json;
};

} // namespace ktv::cloud
