// Fuzz target for the reading of cloud replies: the reply envelope, the one
// parser for JSON from outside with its nesting limit, and the member lookup
// by dotted path. The input is "<depth byte><path>\n<reply text>".
//
// Checked: the envelope is JSON exactly when the text parses to an object;
// a parse that succeeds never holds a value nested deeper than allowed, and
// a valid text within the limit is never refused for depth; what parsed is
// written back and reads the same; the envelope's lookups agree with the
// lookups on the text.

#include "foundation/JsonValue.h"
#include "foundation/ReplyEnvelope.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ktv;
using Json = nlohmann::ordered_json;

// Names the broken invariant's line, so that a crash report says which.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

// Levels of arrays and objects: a scalar is 0 deep, [] and {} are 1.
std::size_t depthOf(const Json &value)
{
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (const Json &member : value)
        deepest = std::max(deepest, depthOf(member));
    return deepest + 1;
}

// Equal, except that a number too large for a double (read as infinity)
// is written, and so read back, as null.
bool sameValue(const Json &read, const Json &reread)
{
    if (read.is_number_float() && !std::isfinite(read.get<double>()))
        return reread.is_null();
    // "-0" reads as a signed integer and is written "0", which reads as an
    // unsigned one: numbers compare by value.
    if (read.is_number() && reread.is_number())
        return read == reread;
    if (read.type() != reread.type() || read.size() != reread.size())
        return false;
    if (read.is_object()) {
        auto a = read.begin();
        for (auto b = reread.begin(); b != reread.end(); ++a, ++b)
            if (a.key() != b.key() || !sameValue(a.value(), b.value()))
                return false;
        return true;
    }
    if (read.is_array()) {
        for (std::size_t i = 0; i < read.size(); ++i)
            if (!sameValue(read[i], reread[i]))
                return false;
        return true;
    }
    return read == reread;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t maxDepth = 1 + data[0] % 16;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string_view path = newline == std::string_view::npos ? std::string_view() : rest.substr(0, newline);
    const std::string_view reply = newline == std::string_view::npos ? rest : rest.substr(newline + 1);

    // The program's own limit, through the envelope.
    const ReplyEnvelope envelope(reply);
    const auto parsed = parseOutsideJson(reply);
    check(envelope.isJson() == (parsed && parsed->is_object()));
    check(envelope.failed() == (!envelope.isJson() || envelope.err() == "1"));
    check(!envelope.isJson() || envelope.message() == (envelope.msg().empty() ? envelope.value("Exception") : envelope.msg()));
    check(envelope.isJson() || envelope.message() == reply);
    // A text that parses to something other than an object is no envelope:
    // its lookups find nothing, where the text's own lookups may.
    check(envelope.value(path) == (envelope.isJson() || !parsed ? GetJsonValue(reply, path) : std::string()));
    const Json member = envelope.object(path);
    check(member == (envelope.isJson() ? GetJsonObject(*parsed, path) : Json()));
    if (const Json *found = findJsonMember(envelope.document(), path))
        check(envelope.value(path) == jsonText(*found));

    if (parsed) {
        check(depthOf(*parsed) <= kMaxJsonDepth);
        // Written back, the value reads the same: the parser took only valid
        // UTF-8, so nothing is replaced on the way out.
        const std::string text = dumpJson(*parsed);
        const auto again = parseOutsideJson(text);
        check(again.has_value());
        check(sameValue(*parsed, *again));
    }

    // A small limit, chosen by the input, so the refusal path is reached
    // at depths the fuzzer finds quickly.
    const auto limited = parseOutsideJson(reply, maxDepth);
    if (limited) {
        check(parsed.has_value());
        check(depthOf(*limited) <= maxDepth);
    } else if (parsed) {
        // Refused although valid: only for being too deep. The parser stops
        // at a NUL byte as at the end of the text, while the depth count
        // reads the whole text, so brackets after a NUL may refuse a text
        // whose JSON part is shallow; refusing more is the safe side.
        check(depthOf(*parsed) > maxDepth || reply.find('\0') != std::string_view::npos);
        check(!jsonDepthWithin(reply, maxDepth));
    }
    return 0;
}
