// Fuzz target for what the agent reads from the power sequencers' UDP
// datagrams: the state replies of each make (LeiShi and BoRui binary frames,
// MoFei JSON text) and the LeiShi announcements on the main and set-tool
// ports. The input's first byte chooses the make; the rest is the datagram.
//
// Checked: a report names its sender and nothing else carries an address;
// a MoFei report has at most the channel limit and a refusal for too many
// channels comes only from MoFei; every report writes out as JSON (the page
// gets it as text); an announcement's MAC is 12 upper-case hex digits of the
// datagram and its acknowledgement differs from it only in the command byte.

#include "foundation/JsonValue.h"
#include "sequencer/SequencerFrames.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ktv;
using namespace ktv::sequencer;

// Names the broken invariant's line, so that a crash report says which.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

const char *const kSender = "192.168.8.21";

void checkAnnouncement(const std::string &datagram, const std::string &prefix)
{
    const auto mac = leiShiAnnouncementMac(datagram, prefix);
    if (!mac)
        return;
    check(datagram.size() >= 10);
    check(isHexText(*mac, 12) && upperAscii(*mac) == *mac);
    check(HexToBytes(*mac) == datagram.substr(4, 6));
    const std::string ack = leiShiAnnouncementAck(datagram);
    check(ack.size() == datagram.size());
    check(ack[2] == char(0x04) && ack.substr(3) == datagram.substr(3) && ack.substr(0, 2) == datagram.substr(0, 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string make(1, char('1' + data[0] % 5));
    const std::string datagram(reinterpret_cast<const char *>(data) + 1, size - 1);

    // The frames are kept as hexadecimal text: bytes survive the round trip.
    check(HexToBytes(BytestoHexString(datagram)) == datagram);

    checkAnnouncement(datagram, "55AA0307");
    checkAnnouncement(datagram, "55AA0107");

    const auto report = readStateReply(make, datagram, kSender);
    check(parseStateReply(make, datagram, kSender).has_value() == report.has_value());
    if (!report) {
        check(report.error() == StateReplyRefusal::NotAState || make == "2");
        return 0;
    }
    check(report->is_object());
    check(report->value("ip", std::string()) == kSender);
    std::size_t paths = 0;
    for (const auto &[key, value] : report->items()) {
        check(value.is_string());
        if (key.rfind("path", 0) == 0)
            ++paths;
        else
            check(key == "ip" || (make == "2" && key == "gear"));
    }
    if (make == "2")
        check(paths <= kMaxMoFeiChannels);
    else
        check(paths == (make == "3" ? 8u : 1u));
    // What the page receives: JSON text that parses back to the same
    // members (texts that were not UTF-8 carried as U+FFFD).
    const std::string text = dumpJson(*report);
    const auto again = parseOutsideJson(text);
    check(again.has_value() && again->size() == report->size());
    return 0;
}
