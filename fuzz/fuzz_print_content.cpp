// Fuzz target for the content-array parser (the JSON "content" of a bill:
// line records with "flag", "value", "size") and the ESC/POS encoder behind
// it. Arbitrary text is parsed; a parse that succeeds must give the same
// records again when they are written back as JSON, and must encode for
// both paper widths. A record that parsed must never make the encoder ask
// for more than its limits allow.

#include "printing/EscPosEncoder.h"
#include "printing/PrintLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ktv;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool sameLine(const PrintLine &a, const PrintLine &b)
{
    return a.flag == b.flag && a.flagName == b.flagName && a.value == b.value && a.number == b.number
        && a.size == b.size && a.keepHeight == b.keepHeight;
}

// QR codes are drawn at up to kMaxQrSize pixels; large ones cost the fuzzer
// seconds each without reaching new code.
constexpr int kQrSizeToEncode = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto parsed = parsePrintContent(text);
    const auto again = parsePrintContent(text);
    check(parsed.has_value() == again.has_value());
    if (!parsed)
        return 0;

    // Written back from the parsed texts, the records read the same.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const PrintLine &line : *parsed) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["flag"] = line.flagName;
        record["value"] = line.value;
        if (line.flag == PrintFlag::qrCode)
            record["size"] = std::to_string(line.size);
        if (line.keepHeight)
            record["keepHeight"] = "1";
        array.push_back(std::move(record));
    }
    const auto reread = parsePrintContentJson(array);
    check(reread.has_value());
    check(reread->size() == parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i)
        check(sameLine((*parsed)[i], (*reread)[i]));

    for (const PrintLine &line : *parsed) {
        if (line.flag == PrintFlag::qrCode && line.size > kQrSizeToEncode)
            return 0;
        if (line.flag == PrintFlag::line || line.flag == PrintFlag::wordSpace)
            check(line.number <= kMaxRepeat);
    }
    for (const bool narrow : {false, true}) {
        const auto bytes = encodeEscPos(*parsed, EscPosOptions{narrow});
        // Only a QR code that cannot be made fails the encoding.
        if (!bytes) {
            bool hasQr = false;
            for (const PrintLine &line : *parsed)
                hasQr = hasQr || line.flag == PrintFlag::qrCode;
            check(hasQr);
        }
    }
    return 0;
}
