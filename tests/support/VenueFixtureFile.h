#pragma once
// The demo venue (tools/cloud/fixtures/demo-venue.json, as installed next to
// the programs) written to a file of the test's with a few edits, for a
// replacement cloud of its own (CloudProcess::Options::fixture): printers
// moved to other loopback addresses, another venue id and name (a second
// venue on the same LAN), devices under other MACs.
// Nothing here throws.

#include <filesystem>
#include <map>
#include <string>

namespace ktv::test {

struct VenueFixtureEdits {
    // Every text value equal to a key (a printer or system-parameter
    // address such as "127.0.0.3") becomes the mapped value.
    std::map<std::string, std::string> addresses;
    std::string venueId;   // empty: kept
    std::string venueName; // empty: kept
    // Devices renamed by MAC.
    std::map<std::string, std::string> macs;
    // Rooms added on the song server, "S0001" onwards, with box addresses
    // 127.250.x.y that nothing serves (song-server rooms are reached through
    // the song server, never at their own address). The demo rooms stay.
    int songServerRooms = 0;
};

// Writes the edited venue to `to`; false, with the reason in `error`, when
// the installed fixture cannot be read.
[[nodiscard]] bool writeVenueFixture(const std::filesystem::path &to, const VenueFixtureEdits &edits,
                                     std::string &error);

} // namespace ktv::test
