/*
 * Refuses a request body nested deeper than kMaxJsonDepth by counting brackets, before the text
 * reaches the parser.
 */
#include "JsonBody.h"

namespace ktv::cloud {

bool nestingWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside string literals are not counted; a backslash escapes the next character, so
    // \" does not end the string.
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::ordered_json parseBody(std::string_view text)
{
    if (!nestingWithin(text, kMaxJsonDepth))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

} // namespace ktv::cloud
