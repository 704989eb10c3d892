#pragma once
// The power sequencers' wire formats: frame texts of the five makes, the
// hexadecimal text helpers they are written with, the IP conversions and the
// parsers that turn a reply datagram into a state report.
//
// Makes (sSXQType): "1" LeiShi, "2" MoFei, "3" BoRui, "4" (unnamed), "5"
// BEAIKO. Binary frames are kept as hexadecimal text ("55 AA 06 ..."), the
// MoFei frames as JSON text; frameBytes turns either into the datagram.
//
// Pure functions, safe on any thread. Nothing throws.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktv::sequencer {

// The text with every space character removed (tabs and line breaks stay).
std::string TrimAll(const std::string &text);
// Two characters as one byte; anything but two hexadecimal digits (either
// case) gives 0x00.
std::uint8_t HexToByte(char high, char low);
// Blanks removed, then each pair of characters one byte; an odd last
// character is ignored.
std::string HexToBytes(const std::string &hexText);
// Upper-case hexadecimal text of the bytes, without blanks.
std::string BytestoHexString(const std::string &bytes);
// Whether the text is exactly `length` hexadecimal digits (either case).
bool isHexText(const std::string &text, std::size_t length);
// The text with a-z made upper case; hexadecimal MACs and addresses are
// compared in this form.
std::string upperAscii(std::string text);

// "192.168.1.10" -> "C0A8010A". Nothing unless the text is four decimal
// parts of 0 to 255: a shorter or longer result would shift every field of
// the frame it goes into.
std::optional<std::string> ip2Hex(const std::string &dottedIp);
// "192.168.1.10" -> "C0 A8 01 0A"; the error is the user-facing message.
tl::expected<std::string, std::string> IPToHex(const std::string &dottedIp);

// The frames one command sends to one sequencer, in order (empty: this make
// has no frame for this command). Fails only for a target address the frame
// must carry (BEAIKO) and that is not an IPv4 address.
tl::expected<std::vector<std::string>, std::string> commandFrames(const std::string &make, const std::string &cmd,
                                                                  const std::string &targetIp);
// The MoFei command text for a room state.
std::string moFeiCommand(const std::string &roomState);
// The BEAIKO frame (hexadecimal text) for command byte 0x03 or 0x29.
tl::expected<std::string, std::string> beaikoFrame(const std::string &cmd, const std::string &targetIp);
// The datagram of a frame text: the MoFei text as it stands, the others'
// hexadecimal text as bytes.
std::string frameBytes(const std::string &make, const std::string &frameText);

// LeiShi address assignment (hexadecimal text, 21 bytes): the configured IP
// (8 hex digits), netmask 255.255.0.0, no gateway and the server address the
// device reports to. Nothing when an address is malformed.
std::optional<std::string> leiShiSetIpFrame(const std::string &configuredIpHex, const std::string &serverIp);

// The MAC (12 upper-case hex digits) of a LeiShi announcement whose
// hexadecimal text starts with `prefixHex` ("55AA0307" on the main port,
// "55AA0107" on the set-tool port); nothing for any other or a truncated
// datagram.
std::optional<std::string> leiShiAnnouncementMac(const std::string &datagram, const std::string &prefixHex);
// The acknowledgement of a main-port announcement: the same datagram with
// command byte 0x04.
std::string leiShiAnnouncementAck(const std::string &datagram);

// The most channels a MoFei state reply may report. The boxes switch eight
// to sixteen; one datagram could claim sixty thousand, and every one becomes
// a member of the report the page receives.
inline constexpr std::size_t kMaxMoFeiChannels = 256;

// Why a datagram gave no state report.
enum class StateReplyRefusal {
    // Not a state reply of this make (LeiShi announcements included: they
    // are not state), or not readable as one.
    NotAState,
    // A MoFei reply with more than kMaxMoFeiChannels channels.
    TooManyChannels,
};

// The state report of a reply datagram of `make` from `senderIp`, or why
// there is none. Linear in the datagram's size.
tl::expected<nlohmann::ordered_json, StateReplyRefusal> readStateReply(const std::string &make,
                                                                       const std::string &datagram,
                                                                       const std::string &senderIp);
// readStateReply without the reason.
std::optional<nlohmann::ordered_json> parseStateReply(const std::string &make, const std::string &datagram,
                                                      const std::string &senderIp);

} // namespace ktv::sequencer
