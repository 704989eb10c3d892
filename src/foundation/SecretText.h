#pragma once
// What counts as a secret in texts the programs write down (call records,
// daily-log lines, stdout), and the masking of page and request addresses.
//
// Pure functions, safe on any thread; nothing throws.

#include <string>
#include <string_view>

namespace ktv {

// What stands in for a masked value.
inline constexpr const char *kRedacted = "***";

// Whether a member or query parameter of this name carries a credential
// ("token", "Authorization", "access_token", "password" ...), compared
// without regard to case.
bool isSecretName(std::string_view name);

// The address with the value of every credential parameter of its query
// (and of a query inside its fragment, as single-page applications route
// with "#/path?token=...") and the password of its user info replaced by
// "***"; everything else stays byte for byte. Parameter names are compared
// after percent-decoding, so "%74oken" is a token too.
std::string redactAddress(std::string_view url);

} // namespace ktv
