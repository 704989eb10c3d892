#pragma once
// Values of the signed queries the song server and the set-top boxes take.

#include <string>

namespace ktv {

// A query value: the unreserved characters (and ":") as they are, every
// other byte as %XX. Addresses and application ids hold only unreserved
// characters, so they go out exactly as the devices expect; a value holding
// "&" or "=" stays one value instead of adding members to the signed query.
std::string signedQueryValue(const std::string &value);

} // namespace ktv
