/*
 * Card text round-trips through DES-CBC. encryptCardText runs runDes with padding on and
 * hex-encodes the result. decryptCardText checks the key length and the hex, requires whole
 * blocks, runs runDes with padding off and strips the padding by the card rule. runDes gets its
 * cipher from desCbc, whose single static cipher is built on first use from a private library
 * context and shared by all calls. Failures clear OpenSSL's error queue and come back as text
 * instead.
 */
#include "peripherals/MemberCardCipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace ktv {

namespace {

// The DES block size and key size in bytes; both are 8.
constexpr int kBlock = 8;

// DES-CBC fetched once from a library context holding the legacy provider
// (DES) and the default one (everything the legacy provider leans on).
// Never freed: the cipher is used until the process ends.
const EVP_CIPHER *desCbc()
{
    // The lambda runs once per process, because static initialization happens once. A failure to
    // load a provider or to fetch therefore leaves the cipher null for every later call.
    static const EVP_CIPHER *cipher = [] {
        OSSL_LIB_CTX *context = OSSL_LIB_CTX_new();
        if (!context)
            return static_cast<EVP_CIPHER *>(nullptr);
        if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) {
            ERR_clear_error();
            return static_cast<EVP_CIPHER *>(nullptr);
        }
        EVP_CIPHER *fetched = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
        // Clears whatever a failed fetch queued, so it does not show up in later OpenSSL calls on
        // this thread.
        ERR_clear_error();
        return fetched;
    }();
    return cipher;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

tl::expected<std::string, std::string> runDes(std::string_view in, std::string_view key, const DesIv &iv,
                                              bool encrypt)
{
    if (key.size() != kBlock)
        return tl::unexpected(std::string(kDesKeyLengthError));
    const EVP_CIPHER *cipher = desCbc();
    if (!cipher)
        return tl::unexpected(std::string("DES is not available (OpenSSL legacy provider missing)"));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return tl::unexpected(std::string("out of memory"));
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.data());
    if (EVP_CipherInit_ex2(ctx.get(), cipher, keyBytes, iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
        ERR_clear_error();
        return tl::unexpected(std::string("DES set-up failed"));
    }
    // Encryption pads PKCS#5 (OpenSSL's block padding on an 8-byte cipher);
    // decryption keeps the padding, which is taken off by the cards' rule.
    EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0);
    // The output has room for the input plus one block, since padding on encryption adds 1 to 8
    // bytes. For example, 8 bytes in give 16 out.
    std::string out(in.size() + kBlock, '\0');
    int written = 0;
    int last = 0;
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    if (EVP_CipherUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char *>(in.data()),
                         int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), outBytes + written, &last) != 1) {
        ERR_clear_error();
        return tl::unexpected(std::string(encrypt ? "DES encryption failed" : "DES decryption failed"));
    }
    // Trims the string to the bytes that Update and Final actually wrote.
    out.resize(std::size_t(written + last));
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string toHexUpper(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

tl::expected<std::string, std::string> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return tl::unexpected(std::string("odd number of hexadecimal digits"));
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return tl::unexpected(std::string("not a hexadecimal text"));
        // Combines the two digits into one byte; for example, "4F" gives 0x4F.
        out.push_back(char(hi << 4 | lo));
    }
    return out;
}

tl::expected<std::string, std::string> encryptCardText(std::string_view plain, std::string_view key,
                                                       const DesIv &iv)
{
    auto cipherText = runDes(plain, key, iv, true);
    if (!cipherText)
        return tl::unexpected(cipherText.error());
    return toHexUpper(*cipherText);
}

tl::expected<std::string, std::string> decryptCardText(std::string_view hex, std::string_view key, const DesIv &iv)
{
    if (key.size() != kBlock)
        return tl::unexpected(std::string(kDesKeyLengthError));
    auto bytes = fromHex(hex);
    if (!bytes)
        return tl::unexpected(bytes.error());
    // Empty input fails here. Padding is off for decryption, so DES needs whole blocks, and
    // encryptCardText always writes at least one block.
    if (bytes->empty() || bytes->size() % kBlock != 0)
        return tl::unexpected(std::string("card text is not whole DES blocks"));
    auto plain = runDes(*bytes, key, iv, false);
    if (!plain)
        return plain;
    if (!plain->empty()) {
        const auto n = static_cast<unsigned char>(plain->back());
        // With the card rule, a last byte of 3 on 16 bytes removes 3 and leaves 13. A last byte of
        // 0, or one above the length, leaves the text as it is. The bytes before the last are not
        // checked.
        if (n != 0 && n <= plain->size())
            plain->resize(plain->size() - n);
    }
    return plain;
}

} // namespace ktv
