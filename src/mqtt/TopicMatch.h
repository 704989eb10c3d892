#pragma once
// MQTT topic-filter matching, used to bounce the session's own publications
// back to it. Pure functions; any thread.

#include <string_view>
#include <vector>

namespace ktv {

// Levels of a topic split at every "/": an empty topic is one empty level;
// leading, trailing and doubled slashes give empty levels.
std::vector<std::string_view> SubTopics(std::string_view aTopic);

// Whether the filter aSubscription matches aTopic: "+" matches one level, a
// final "#" matches the parent level and everything below it ("a/#" matches
// "a"); a "#" anywhere else is an ordinary level. Comparison is exact and
// case-sensitive.
bool IsSubscribed(std::string_view aSubscription, std::string_view aTopic);

} // namespace ktv
