#pragma once
// Print jobs as producers hand them over and as the worker takes them: the
// job id a producer's JSON becomes (normalizePrintId), the parts of a taken
// job line, and the flags a job id carries. Pure functions, any thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The job id queued for a bill type and a JSON text from the cloud or the
// page. For the bill types with an id table the result is a new compact JSON
// object of that type's keys in their fixed order, every value a string (the
// source's text of that key, empty when missing). For every other type the
// source text itself is the id.
//
// Fails, and nothing is to be queued, when the source is not JSON or the
// type's required key is missing or empty. `yiShuaKa` is the "YiShuaKa"
// value of type "01": empty from inPrint, "1" after a card swipe.
[[nodiscard]] tl::expected<std::string, std::string> normalizePrintId(std::string_view billType,
                                                                      std::string_view source,
                                                                      std::string_view yiShuaKa = {});

// A job line split into its parts.
struct PrintJobLine {
    std::string billType; // the first two characters
    std::string id;       // the id part
    char state = 0;       // '0', '1', '2' or 0 when the line carries none
};
PrintJobLine parseJobLine(std::string_view line);

// The flags a job id carries; a missing key, or an id that is not a JSON
// object, counts as not set.
struct PrintJobFlags {
    bool Reprint = false;  // never confirmed, never re-queued
    bool Hand = false;     // asked for by hand: never re-queued
    bool YiShuaKa = false; // the card swipe for this production ticket is done
};
PrintJobFlags readJobFlags(std::string_view id);
// The same of an id already parsed.
PrintJobFlags readJobFlagsJson(const nlohmann::ordered_json &id);

} // namespace ktv
