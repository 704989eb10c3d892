#pragma once
// The text stored on a member card: the member number encrypted with DES in
// CBC mode under an 8-byte key and an 8-byte initialisation vector, padded
// PKCS#5 (N bytes of value N, 1 <= N <= 8), as upper-case hexadecimal. The
// same key and vector read and write, so every card of a venue reads on
// every counter.
//
// DES lives in OpenSSL 3's legacy provider; the cipher loads it (with the
// default provider) into a library context of its own, once, so the rest of
// the process keeps OpenSSL's standard configuration.
//
// Pure functions, any thread. Nothing throws; failures come back as text.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ktv {

using DesIv = std::array<std::uint8_t, 8>;

// The failure for a key that is not 8 bytes long.
inline constexpr const char *kDesKeyLengthError = "Key must be 8 bytes long.";

// Encrypt `plain` (bytes) to upper-case hexadecimal ciphertext.
[[nodiscard]] tl::expected<std::string, std::string> encryptCardText(std::string_view plain, std::string_view key,
                                                                    const DesIv &iv);

// Decrypt hexadecimal ciphertext (either case) back to the bytes written.
// The padding is taken off the way cards have always been read: when the
// last byte N is not 0 and not larger than the length, N bytes are removed;
// otherwise nothing is. Invalid hexadecimal or a length that is not whole
// blocks fails.
[[nodiscard]] tl::expected<std::string, std::string> decryptCardText(std::string_view hex, std::string_view key,
                                                                    const DesIv &iv);

// Hexadecimal helpers of the card text: upper-case encoding, and decoding
// that fails on an odd length or a character that is not a hex digit.
std::string toHexUpper(std::string_view bytes);
[[nodiscard]] tl::expected<std::string, std::string> fromHex(std::string_view hex);

} // namespace ktv
