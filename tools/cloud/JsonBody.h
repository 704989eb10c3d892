#pragma once
// Request bodies come from the network. Parsing them is iterative, but
// copying, merging and writing a JSON value recurse once per level of
// nesting, so a few hundred thousand brackets in one body would overflow a
// server thread's stack long after the parse succeeded. Bodies nested deeper
// than any real request are refused before they are parsed.
// Pure functions; callable from any thread; nothing throws.

#include <nlohmann/json.hpp>

#include <string_view>

namespace ktv::cloud {

// The deepest nesting a body may have; the terminal's deepest is about five.
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in the text (outside strings) is nested more
// than maxDepth levels deep. Says nothing about whether the text is JSON.
bool nestingWithin(std::string_view text, int maxDepth);

// The parsed body; a discarded value when the text is not JSON or is nested
// deeper than kMaxJsonDepth.
nlohmann::ordered_json parseBody(std::string_view text);

} // namespace ktv::cloud
