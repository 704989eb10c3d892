#include "foundation/JsonValue.h"

#include <charconv>

namespace ktv {

namespace {

// One step of a path: a member name followed by any number of "[n]" indexes.
// Returns null when the step does not match the value's shape.
const nlohmann::ordered_json *step(const nlohmann::ordered_json *cur, std::string_view part)
{
    const std::size_t bracket = part.find('[');
    const std::string_view key = part.substr(0, bracket);
    if (!key.empty()) {
        if (!cur->is_object())
            return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end())
            return nullptr;
        cur = &*it;
    } else if (bracket == std::string_view::npos) {
        // "a..b" or a trailing dot: there is no member without a name.
        return nullptr;
    }
    std::size_t pos = bracket;
    while (pos != std::string_view::npos && pos < part.size()) {
        const std::size_t close = part.find(']', pos);
        if (part[pos] != '[' || close == std::string_view::npos)
            return nullptr;
        std::size_t index = 0;
        const char *first = part.data() + pos + 1;
        const char *last = part.data() + close;
        const auto [ptr, ec] = std::from_chars(first, last, index);
        if (first == last || ec != std::errc() || ptr != last)
            return nullptr;
        if (!cur->is_array() || index >= cur->size())
            return nullptr;
        cur = &(*cur)[index];
        pos = close + 1;
    }
    return cur;
}

} // namespace

const nlohmann::ordered_json *findJsonMember(const nlohmann::ordered_json &value, std::string_view name)
{
    if (name.empty() || value.is_null() || value.is_discarded())
        return nullptr;
    const nlohmann::ordered_json *cur = &value;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        cur = step(cur, name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!cur)
            return nullptr;
        if (dot == std::string_view::npos)
            return cur;
        start = dot + 1;
    }
}

std::string dumpJson(const nlohmann::ordered_json &value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json &value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
        return value.get_ref<const std::string &>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
    case nlohmann::ordered_json::value_t::boolean:
        // The library prints integers plainly and floats in their shortest
        // round-trip form, which is what the cloud sent in the first place.
        return value.dump();
    default:
        return {};
    }
}

std::string GetJsonValue(const nlohmann::ordered_json &value, std::string_view name)
{
    const nlohmann::ordered_json *found = findJsonMember(value, name);
    return found ? jsonText(*found) : std::string();
}

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth)
{
    // Outside strings every '[' and '{' opens a level and every ']' and '}'
    // closes one, whatever else the text holds; a stray closer cannot lower
    // the count below zero and so cannot buy depth for later openers.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

tl::expected<nlohmann::ordered_json, std::string> parseOutsideJson(std::string_view text, std::size_t maxDepth)
{
    if (!jsonDepthWithin(text, maxDepth))
        return tl::unexpected("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    try {
        auto doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
        if (doc.is_discarded())
            return tl::unexpected(std::string("not a JSON text"));
        return doc;
    } catch (...) {
        // Without exceptions enabled the parser only throws for lack of
        // memory; the caller still gets an answer.
        return tl::unexpected(std::string("not a JSON text"));
    }
}

nlohmann::ordered_json parseJson(std::string_view text)
{
    auto doc = parseOutsideJson(text);
    if (!doc)
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return std::move(*doc);
}

std::string GetJsonValue(std::string_view jsonText, std::string_view name)
{
    const nlohmann::ordered_json doc = parseJson(jsonText);
    if (doc.is_discarded())
        return {};
    return GetJsonValue(doc, name);
}

std::string GetJsonValue(const std::string &jsonText, std::string_view name)
{
    return GetJsonValue(std::string_view(jsonText), name);
}

std::string GetJsonValue(const char *jsonText, std::string_view name)
{
    return GetJsonValue(std::string_view(jsonText ? jsonText : ""), name);
}

nlohmann::ordered_json GetJsonObject(const nlohmann::ordered_json &value, std::string_view name)
{
    const nlohmann::ordered_json *found = findJsonMember(value, name);
    return found ? *found : nlohmann::ordered_json();
}

} // namespace ktv
