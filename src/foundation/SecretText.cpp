#include "foundation/SecretText.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ktv {

namespace {

constexpr std::array<std::string_view, 6> kSecretNames{"token",        "authorization", "accesstoken",
                                                       "access_token", "password",      "pwd"};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// "a=1&token=x" -> "a=1&token=***".
std::string maskedPairs(std::string_view query)
{
    std::string out;
    out.reserve(query.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && isSecretName(percentDecoded(pair.substr(0, eq)))) {
            out.append(pair.substr(0, eq + 1));
            out += kRedacted;
        } else {
            out.append(pair);
        }
        if (end == query.size())
            break;
        out += '&';
        start = end + 1;
    }
    return out;
}

} // namespace

bool isSecretName(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(kSecretNames.begin(), kSecretNames.end(), lower) != kSecretNames.end();
}

std::string redactAddress(std::string_view url)
{
    std::string out;
    out.reserve(url.size());

    // User info: "scheme://user:password@host" keeps the user.
    std::size_t at = 0;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        const std::size_t hostStart = scheme + 3;
        const std::size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
        const std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
        const std::size_t userEnd = authority.rfind('@');
        const std::size_t colon = authority.substr(0, userEnd == std::string_view::npos ? 0 : userEnd).find(':');
        out.append(url.substr(0, hostStart));
        if (userEnd != std::string_view::npos && colon != std::string_view::npos) {
            out.append(authority.substr(0, colon + 1));
            out += kRedacted;
            out.append(authority.substr(userEnd));
        } else {
            out.append(authority);
        }
        at = authorityEnd;
    }

    const std::size_t hash = std::min(url.find('#', at), url.size());
    const std::size_t question = url.find('?', at);
    if (question != std::string_view::npos && question < hash) {
        out.append(url.substr(at, question + 1 - at));
        out += maskedPairs(url.substr(question + 1, hash - question - 1));
    } else {
        out.append(url.substr(at, hash - at));
    }
    if (hash < url.size()) {
        const std::string_view fragment = url.substr(hash);
        const std::size_t inner = fragment.find('?');
        if (inner == std::string_view::npos) {
            out.append(fragment);
        } else {
            out.append(fragment.substr(0, inner + 1));
            out += maskedPairs(fragment.substr(inner + 1));
        }
    }
    return out;
}

} // namespace ktv
