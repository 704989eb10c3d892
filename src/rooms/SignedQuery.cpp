/*
 * Percent-encodes one query value byte by byte, keeping letters, digits and the characters listed
 * below.
 */
#include "rooms/SignedQuery.h"

#include <cctype>

namespace ktv {

std::string signedQueryValue(const std::string &value)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble then low, in uppercase hex: a space (0x20) becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace ktv
