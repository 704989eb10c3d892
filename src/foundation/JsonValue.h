#pragma once
// Reading members out of cloud replies. Every caller compares texts ("err" =
// "1" and the like), so the lookup returns text and never fails: a missing
// member, a null and an object or array all read as the empty text.
//
// A name may be a dotted path into nested objects ("Current.UI.UIS_LogoURL")
// and a path step may index an array ("data[0].SP_Value"). Pure functions,
// safe on any thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ktv {

// The value found under `name`, or null when the path leads nowhere (a step
// that is missing, or that meets something other than an object or array).
// The pointer lives as long as `value` is not changed.
const nlohmann::ordered_json *findJsonMember(const nlohmann::ordered_json &value, std::string_view name);

// The text of the member under `name`: a string's content, a number's decimal
// text (integers without a fraction, other numbers as their shortest exact
// text), "true"/"false"; empty for null, missing, object and array members.
std::string GetJsonValue(const nlohmann::ordered_json &value, std::string_view name);
// The same on a JSON text; a text that is not JSON gives empty.
std::string GetJsonValue(std::string_view jsonText, std::string_view name);
std::string GetJsonValue(const std::string &jsonText, std::string_view name);
std::string GetJsonValue(const char *jsonText, std::string_view name);

// The member under `name` itself (object, array or value), null when missing.
nlohmann::ordered_json GetJsonObject(const nlohmann::ordered_json &value, std::string_view name);

// The text of one JSON value by the rules of GetJsonValue.
std::string jsonText(const nlohmann::ordered_json &value);

// Compact JSON text of a value the program built. Texts from the cloud, the
// page or a device may hold bytes that are not UTF-8: they are carried as
// U+FFFD rather than making the writer throw.
std::string dumpJson(const nlohmann::ordered_json &value);

// Deepest nesting of arrays and objects accepted in a JSON text that comes
// from outside (cloud replies, page arguments, pushes, stored records). The
// cloud's deepest reply (a bill format inside a login reply) is about ten
// levels; 512 leaves ample room while keeping every recursive walk of a
// parsed value (the library's dump and copy, our own tree walks) to a few
// hundred frames, far inside any thread's stack. A text nested deeper, such
// as a reply of 60,000 '[' meant to overflow the stack, is refused before the
// parser builds anything.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the brackets of `text`, counted outside strings, never nest deeper
// than `maxDepth`. Linear, no allocation; says nothing about validity.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// The one parser for JSON from outside: the parsed value, or an error text
// ("JSON nested deeper than 512 levels", "not a JSON text"). Never throws.
[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> parseOutsideJson(
    std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// parseOutsideJson for callers that only need to know whether they got JSON:
// a text that is not JSON, or is nested too deep, gives a discarded value
// (is_discarded() true).
nlohmann::ordered_json parseJson(std::string_view text);

} // namespace ktv
