#pragma once
// Numbers typed by venue staff or sent by the cloud as text: an optional '+',
// then a decimal number that makes up the whole text. Anything else (empty,
// blanks, trailing letters, out of range) is refused, so callers can keep
// their default instead of acting on half a value.

#include <charconv>
#include <string_view>
#include <system_error>

namespace ktv {

template <typename T>
[[nodiscard]] bool parseDecimal(std::string_view text, T &out)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return false;
    out = value;
    return true;
}

} // namespace ktv
