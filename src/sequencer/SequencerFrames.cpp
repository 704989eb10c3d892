/*
 * Turns sequencer commands into datagrams and reply datagrams into state reports, passing only
 * strings and JSON values between functions. commandFrames picks the frame texts for a make and
 * command, and frameBytes turns each into wire bytes through HexToBytes, leaving MoFei JSON text
 * as it is. readStateReply dispatches by make to a parser that reads either the datagram's
 * upper-case hex text or its JSON, and builds an ordered report of "ip" followed by "pathN"
 * members. Every dotted address put into a frame goes through ipParts first.
 */
#include "sequencer/SequencerFrames.h"

#include "foundation/JsonValue.h"

#include <algorithm>
#include <charconv>

namespace ktv::sequencer {

namespace {

// Value of one hexadecimal digit in either case, or -1 for anything else; callers test for a
// negative result.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The four parts of a dotted IPv4 address, each 0 to 255.
std::optional<std::vector<int>> ipParts(const std::string &dottedIp, std::string *error)
{
    // Splits at every dot and keeps empty pieces, so "1..2.3" gives four texts, one of them empty,
    // which the range check refuses, while "1.2.3" gives three.
    std::vector<std::string> texts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = dottedIp.find('.', start);
        texts.push_back(dottedIp.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (texts.size() != 4) {
        if (error)
            *error = "无效的IP地址格式。";
        return std::nullopt;
    }
    std::vector<int> parts;
    for (const std::string &t : texts) {
        int value = -1;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // Each piece must be one to three digits and nothing else. from_chars stops short of the
        // end on "1a" and fails on "+1" or an empty piece. "256" parses but fails the range test,
        // which gives the out-of-range message.
        if (t.empty() || t.size() > 3 || ec != std::errc() || end != t.data() + t.size() || value < 0 ||
            value > 255) {
            if (error)
                *error = "IP地址部分 \"" + t + "\" 超出范围（0-255）。";
            return std::nullopt;
        }
        parts.push_back(value);
    }
    return parts;
}

std::string hexPair(int value)
{
    // Two upper-case digits of the low byte of value; callers pass 0 to 255, so 10 gives "0A".
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

} // namespace

bool isHexText(const std::string &text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (hexDigit(c) < 0)
            return false;
    return true;
}

std::string upperAscii(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

std::string TrimAll(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ')
            out += c;
    return out;
}

std::uint8_t HexToByte(char high, char low)
{
    const int h = hexDigit(high);
    const int l = hexDigit(low);
    return (h < 0 || l < 0) ? 0 : std::uint8_t(h * 16 + l);
}

std::string HexToBytes(const std::string &hexText)
{
    const std::string text = TrimAll(hexText);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    // The i + 1 < size test stops before a lone last character, so "ABC" gives one byte and an
    // empty text gives none.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += char(HexToByte(text[i], text[i + 1]));
    return bytes;
}

std::string BytestoHexString(const std::string &bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    // Reading each byte as unsigned char keeps bytes of 0x80 and up from becoming negative before
    // they are split into digits.
    for (unsigned char b : bytes)
        text += hexPair(b);
    return text;
}

std::optional<std::string> ip2Hex(const std::string &dottedIp)
{
    const auto parts = ipParts(dottedIp, nullptr);
    if (!parts)
        return std::nullopt;
    std::string text;
    for (int p : *parts)
        text += hexPair(p);
    return text;
}

tl::expected<std::string, std::string> IPToHex(const std::string &dottedIp)
{
    std::string error;
    const auto parts = ipParts(dottedIp, &error);
    if (!parts)
        return tl::unexpected(error);
    std::string text;
    for (int p : *parts)
        text += (text.empty() ? "" : " ") + hexPair(p);
    return text;
}

std::string moFeiCommand(const std::string &roomState)
{
    // The boxes expect this exact spacing (" : " inside, none after the
    // comma) and this member order; values go through the JSON writer so a
    // quote can never break the text.
    nlohmann::ordered_json command;
    command["cmdid"] = "8000";
    command["roomstate"] = roomState;
    // For state "5" the result is {"cmdid" : "8000","roomstate" : "5"}; the ordered object keeps
    // cmdid first.
    std::string text = "{";
    for (auto it = command.begin(); it != command.end(); ++it) {
        if (it != command.begin())
            text += ",";
        text += nlohmann::ordered_json(it.key()).dump() + " : " + it.value().dump();
    }
    return text + "}";
}

tl::expected<std::string, std::string> beaikoFrame(const std::string &cmd, const std::string &targetIp)
{
    const auto ipHex = IPToHex(targetIp);
    if (!ipHex)
        return tl::unexpected(ipHex.error());
    // Only "1" selects the first command byte and tail; every other command, including the "3"
    // that commandFrames passes, gets the second. HexToBytes reads the tail's lower-case digits
    // the same as upper-case ones.
    const bool on = cmd == "1";
    return std::string("42 45 41 49 4B 4F 2D 4E 45 54 00 21 00 00 80 28 20 00 ") + (on ? "03" : "29") +
           " 04 01 00 04 00 00 00 00 " + *ipHex + (on ? " BE 8C 97 4F" : " BE 8C 9d 4F");
}

tl::expected<std::vector<std::string>, std::string> commandFrames(const std::string &make, const std::string &cmd,
                                                                  const std::string &targetIp)
{
    using Frames = std::vector<std::string>;
    // An unknown make or command falls through to an empty list, which is not an error; only make
    // "5" can fail, through its target address. Make "3" frames are sent in the listed order.
    if (make == "1") {
        if (cmd == "1")
            return Frames{"55 AA 06 04 01 01 01 FF"};
        if (cmd == "3")
            return Frames{"55 AA 06 04 01 02 01 FF"};
    } else if (make == "2") {
        if (cmd == "0")
            return Frames{moFeiCommand("?")};
        if (cmd == "1")
            return Frames{moFeiCommand("5")};
        if (cmd == "2")
            return Frames{moFeiCommand("10")};
        if (cmd == "3")
            return Frames{moFeiCommand("1")};
    } else if (make == "3") {
        if (cmd == "0")
            return Frames{"A0 00 A9 03 FE"};
        if (cmd == "1")
            return Frames{"A0 00 A9 08 02 01 01 FE", "CF 01 00 00 8A 00 00 00 B0", "FB 0C C0"};
        if (cmd == "2")
            return Frames{"A0 00 A9 08 02 02 01 FE", "CF 01 00 00 8E 00 00 00 B0", "FB 09 C0"};
        if (cmd == "3")
            return Frames{"A0 00 A9 00 FE", "CF 01 00 00 8E 00 00 00 B0", "FB 0B C0"};
    } else if (make == "4") {
        if (cmd == "1")
            return Frames{"28"};
        if (cmd == "2")
            return Frames{"2B"};
        if (cmd == "3")
            return Frames{"25"};
    } else if (make == "5") {
        if (cmd == "1" || cmd == "3") {
            auto frame = beaikoFrame(cmd, targetIp);
            if (!frame)
                return tl::unexpected(frame.error());
            return Frames{*frame};
        }
    }
    return Frames{};
}

std::string frameBytes(const std::string &make, const std::string &frameText)
{
    // Only make "2" sends its text unchanged; every other make, unknown ones included, is read as
    // hex text.
    return make == "2" ? frameText : HexToBytes(frameText);
}

std::optional<std::string> leiShiSetIpFrame(const std::string &configuredIpHex, const std::string &serverIp)
{
    const auto server = ip2Hex(serverIp);
    if (!server || !isHexText(configuredIpHex, 8))
        return std::nullopt;
    // The two constant addresses always parse, so their results always hold a value. The result is
    // 42 hex digits: a 4-byte header, four 4-byte addresses and one closing byte.
    return "55AA0211" + upperAscii(configuredIpHex) + *ip2Hex("255.255.0.0") + *ip2Hex("0.0.0.0") + *server + "FF";
}

std::optional<std::string> leiShiAnnouncementMac(const std::string &datagram, const std::string &prefixHex)
{
    const std::string hex = BytestoHexString(datagram);
    // Prefix (4 bytes) and the whole MAC (6 bytes) must be there: a cut
    // announcement would otherwise look up a partial MAC.
    if (hex.size() < 20 || hex.compare(0, prefixHex.size(), prefixHex) != 0)
        return std::nullopt;
    // Offsets count hex digits: 8 skips the 4-byte prefix, and the next 12 are the 6-byte MAC,
    // already upper case from BytestoHexString.
    return hex.substr(8, 12);
}

std::string leiShiAnnouncementAck(const std::string &datagram)
{
    std::string ack = datagram;
    // Index 2 is the command byte; a datagram of two bytes or fewer comes back unchanged.
    if (ack.size() > 2)
        ack[2] = char(0x04);
    return ack;
}

namespace {

std::optional<nlohmann::ordered_json> leiShiState(const std::string &datagram, const std::string &senderIp)
{
    const std::string hex = BytestoHexString(datagram);
    // The two prefixes differ only in their last byte, which decides the state: 00 gives path1 "0"
    // and 01 gives "1". Any other datagram, announcements included, gives nothing.
    const bool off = hex.rfind("55AA050300", 0) == 0;
    const bool on = hex.rfind("55AA050301", 0) == 0;
    if (!off && !on)
        return std::nullopt;
    nlohmann::ordered_json report;
    report["ip"] = senderIp;
    report["path1"] = on ? "1" : "0";
    return report;
}

std::size_t utf8Length(std::size_t at, const std::string &text)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits give the sequence length, and a continuation or invalid byte
    // counts as one character. The clamp keeps a sequence cut off at the end inside the text: a
    // lone 0xE4 as the last byte counts as 1.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return std::min(length, text.size() - at);
}

// The number of characters (channels) of a UTF-8 text, by the same cut as
// the report's.
std::size_t utf8Count(const std::string &text)
{
    std::size_t count = 0;
    // utf8Length is never 0 and never runs past the end, so the loop always ends.
    for (std::size_t i = 0; i < text.size(); i += utf8Length(i, text))
        ++count;
    return count;
}

// The text of a reply member by GetJsonValue's rules: strings, numbers and
// booleans as text; missing, null, objects and arrays empty.
std::string memberText(const nlohmann::json &reply, const char *name)
{
    const auto it = reply.find(name);
    // Objects and arrays stop here, so only scalars and null reach jsonText.
    if (it == reply.end() || it->is_structured())
        return {};
    return jsonText(nlohmann::ordered_json(*it));
}

// Adds a member known to be new. The ordered object's own insert looks for
// the key among all members first, which made a report of n channels cost
// n * n / 2 key comparisons.
void appendMember(nlohmann::ordered_json &object, std::string key, std::string value)
{
    // Precondition: the key is absent, or the object ends up with two members of that name.
    // Appending to the underlying container keeps insertion order at constant cost.
    auto &members = object.get_ref<nlohmann::ordered_json::object_t &>();
    using Members = nlohmann::ordered_json::object_t::Container;
    static_cast<Members &>(members).emplace_back(std::move(key), std::move(value));
}

tl::expected<nlohmann::ordered_json, StateReplyRefusal> moFeiState(const std::string &datagram,
                                                                   const std::string &senderIp)
{
    // The boxes pad their replies with NULs and line breaks.
    std::string text;
    // Reading stops at the first NUL; carriage returns, line feeds, spaces and tabs are dropped
    // anywhere in the text.
    for (char c : datagram) {
        if (c == '\0')
            break;
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            text += c;
    }
    // Only two members are read, so the reply is parsed into the sorted
    // object, whose insert stays logarithmic however many members a
    // datagram carries; the insertion-ordered one is for what we write.
    if (!jsonDepthWithin(text))
        return tl::unexpected(StateReplyRefusal::NotAState);
    // The non-throwing parse marks bad text as discarded instead of raising an exception; a
    // top-level array or scalar is refused as well.
    const auto reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return tl::unexpected(StateReplyRefusal::NotAState);
    const std::string channels = memberText(reply, "CHSta");
    if (utf8Count(channels) > kMaxMoFeiChannels)
        return tl::unexpected(StateReplyRefusal::TooManyChannels);
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    appendMember(report, "ip", senderIp);
    appendMember(report, "gear", memberText(reply, "ACSta"));
    // Channel n is the n-th character; a multi-byte one stays whole.
    std::size_t channel = 0;
    // For CHSta "0110" the report gains path1 "0", path2 "1", path3 "1" and path4 "0" after ip and
    // gear.
    for (std::size_t i = 0, n = 0; i < channels.size(); i += n) {
        n = utf8Length(i, channels);
        appendMember(report, "path" + std::to_string(++channel), channels.substr(i, n));
    }
    return report;
}

std::optional<nlohmann::ordered_json> boRuiState(const std::string &datagram, const std::string &senderIp)
{
    const std::string hex = BytestoHexString(datagram);
    if (hex.rfind("A0A90003", 0) != 0)
        return std::nullopt;
    nlohmann::ordered_json report;
    report["ip"] = senderIp;
    for (int k = 1; k <= 8; ++k) {
        // Channel k is the byte at offset 4 + k; a short reply leaves the
        // missing channels off.
        const std::size_t at = std::size_t(4 + k) * 2;
        // Offsets count hex digits: k = 1 reads digits 10-11 (byte 5) and k = 8 reads digits 24-25
        // (byte 12), so a 13-byte reply covers all eight channels. Only the exact byte 01 gives
        // "1"; a byte beyond the reply's end reads as "0".
        report["path" + std::to_string(k)] = (hex.size() >= at + 2 && hex.compare(at, 2, "01") == 0) ? "1" : "0";
    }
    return report;
}

} // namespace

tl::expected<nlohmann::ordered_json, StateReplyRefusal> readStateReply(const std::string &make,
                                                                       const std::string &datagram,
                                                                       const std::string &senderIp)
{
    std::optional<nlohmann::ordered_json> report;
    // Makes other than "1" to "3", "4" and "5" included, have no state reply and give NotAState;
    // MoFei returns at once so its TooManyChannels refusal is kept.
    if (make == "1")
        report = leiShiState(datagram, senderIp);
    else if (make == "2")
        return moFeiState(datagram, senderIp);
    else if (make == "3")
        report = boRuiState(datagram, senderIp);
    if (!report)
        return tl::unexpected(StateReplyRefusal::NotAState);
    return std::move(*report);
}

std::optional<nlohmann::ordered_json> parseStateReply(const std::string &make, const std::string &datagram,
                                                      const std::string &senderIp)
{
    auto report = readStateReply(make, datagram, senderIp);
    if (!report)
        return std::nullopt;
    return std::move(*report);
}

} // namespace ktv::sequencer
