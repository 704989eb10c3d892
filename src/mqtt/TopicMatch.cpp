/*
 * Both functions work on levels from SubTopics: IsSubscribed splits filter and topic, rejects
 * level counts that cannot match, then walks the filter levels in step with the topic's.
 */
#include "mqtt/TopicMatch.h"

namespace ktv {

std::vector<std::string_view> SubTopics(std::string_view aTopic)
{
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = aTopic.find('/', start);
        if (slash == std::string_view::npos) {
            levels.push_back(aTopic.substr(start));
            return levels;
        }
        levels.push_back(aTopic.substr(start, slash - start));
        start = slash + 1;
    }
}

bool IsSubscribed(std::string_view aSubscription, std::string_view aTopic)
{
    const auto s = SubTopics(aSubscription);
    const auto t = SubTopics(aTopic);
    const bool multiLevel = s.back() == "#";
    // A final "#" may stand for zero levels, so the filter may be one level longer than the topic:
    // "a/#" (2 levels) against "a" (1) passes.
    const bool candidate = multiLevel ? s.size() <= t.size() + 1 : s.size() == t.size();
    if (!candidate)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i >= t.size())
            return multiLevel;
        if (i + 1 == s.size() && s[i] == "#")
            return true;
        if (s[i] == "+")
            continue;
        if (s[i] != t[i])
            return false;
    }
    return true;
}

} // namespace ktv
