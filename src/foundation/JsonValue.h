#pragma once
// Reading members out of cloud replies. Every caller compares texts ("err" =
// "1" and the like), so the lookup returns text and never fails: a missing
// member, a null and an object or array all read as the empty text.
//
// A name may be a dotted path into nested objects ("Current.UI.UIS_LogoURL")
// and a path step may index an array ("data[0].SP_Value"). Pure functions,
// safe on any thread.

#include <nlohmann/json.hpp>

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

// Parse without throwing; a text that is not JSON gives a discarded value
// (is_discarded() true).
nlohmann::ordered_json parseJson(std::string_view text);

} // namespace ktv
