/*
 * Loads the installed demo venue, applies the requested edits in place and writes it, indented, to
 * the test's file. Address replacement runs over every string in the tree first. Then the venue id
 * and name, the device MACs and the added song-server rooms are set.
 */
#include "support/VenueFixtureFile.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ktv::test {

namespace {

using Json = nlohmann::ordered_json;

void replaceTexts(Json &j, const std::map<std::string, std::string> &map)
{
    // Only whole strings equal to a key are replaced; object keys are never visited, only values.
    if (j.is_string()) {
        if (const auto it = map.find(j.get<std::string>()); it != map.end())
            j = it->second;
    } else if (j.is_structured()) {
        for (auto &child : j)
            replaceTexts(child, map);
    }
}

} // namespace

bool writeVenueFixture(const std::filesystem::path &to, const VenueFixtureEdits &edits, std::string &error)
{
    const auto from = std::filesystem::path(ChildProcess::toolsBinDir()) / "ktv-cloud-data" / "fixtures" /
                      "demo-venue.json";
    // A missing file reads as empty, and parsing without exceptions then marks it discarded, which
    // the check below reports.
    Json venue = Json::parse(readFile(from), nullptr, false);
    if (!venue.is_object() || !venue.contains("venue") || !venue.contains("devices")) {
        error = "cannot read the demo venue " + from.string();
        return false;
    }
    replaceTexts(venue, edits.addresses);
    if (!edits.venueId.empty())
        venue["venue"]["ID"] = edits.venueId;
    if (!edits.venueName.empty())
        venue["venue"]["Name"] = edits.venueName;
    // A device without a Mac is looked up as the empty string.
    for (auto &device : venue["devices"]) {
        const auto it = edits.macs.find(device.value("Mac", ""));
        if (it != edits.macs.end())
            device["Mac"] = it->second;
    }
    for (int i = 1; i <= edits.songServerRooms; ++i) {
        char id[16];
        char ip[32];
        char mac[32];
        std::snprintf(id, sizeof id, "S%04d", i);
        std::snprintf(ip, sizeof ip, "127.250.%d.%d", i / 250, i % 250 + 1);
        std::snprintf(mac, sizeof mac, "02:4B:54:56:%02X:%02X", 0x80 + (i >> 8), i & 0xFF);
        // A venue without rooms gets its array from this first push.
        venue["rooms"].push_back({{"R_ID", id},
                                  {"R_Name", std::string("S") + std::to_string(i)},
                                  {"R_IP", ip},
                                  {"R_Mac", mac},
                                  {"JDH_IP", ""},
                                  {"SongSystem", "songServer"}});
    }
    // ordered_json keeps the fixture's key order in the written file.
    writeFile(to, venue.dump(2));
    return true;
}

} // namespace ktv::test
