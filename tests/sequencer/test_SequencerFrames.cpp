// The sequencers' wire formats without sockets: every make's frames as exact
// bytes, the hexadecimal and address helpers they are built with, and reply
// datagrams (good, truncated and malformed) turned into state reports.

#include "sequencer/SequencerFrames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace ktv::sequencer;

namespace {

// Lets rows be written as hex text. Per HexTextToBytes, spaces are skipped, an odd last character
// is dropped and a non-hex pair becomes 00, so a typo in a row yields different bytes rather than
// a failure.
std::string bytesOf(const std::string &hex)
{
    return HexToBytes(hex);
}

// One row of the command table. Make, command and address go to commandFrames unchanged, and the
// expected datagrams are listed in sending order.
struct FrameCase {
    const char *name;
    std::string make;
    std::string cmd;
    std::string ip;
    // Expected datagrams: hexadecimal for binary makes, the text for MoFei.
    std::vector<std::string> frames;
};

// Test names say the case; the bytes of the row would only clutter the log.
void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

// An empty frame list still requires commandFrames to succeed: an unknown make, an empty make and
// an unknown command are not errors, they just send nothing. Only the Beaiko rows change the
// address because only that make puts it in the frame. Adjacent string literals are joined by the
// compiler, so where a hex string is split carries no meaning.
const std::vector<FrameCase> kFrameCases = {
    {"LeiShiOn", "1", "1", "10.0.0.5", {"55AA0604010101FF"}},
    {"LeiShiOff", "1", "3", "10.0.0.5", {"55AA0604010201FF"}},
    {"LeiShiHasNoStateQuery", "1", "0", "10.0.0.5", {}},
    {"LeiShiHasNoCmd2", "1", "2", "10.0.0.5", {}},
    {"MoFeiQuery", "2", "0", "10.0.0.5", {R"({"cmdid" : "8000","roomstate" : "?"})"}},
    {"MoFeiRoomState5", "2", "1", "10.0.0.5", {R"({"cmdid" : "8000","roomstate" : "5"})"}},
    {"MoFeiRoomState10", "2", "2", "10.0.0.5", {R"({"cmdid" : "8000","roomstate" : "10"})"}},
    {"MoFeiRoomState1", "2", "3", "10.0.0.5", {R"({"cmdid" : "8000","roomstate" : "1"})"}},
    {"BoRuiQuery", "3", "0", "10.0.0.5", {"A000A903FE"}},
    {"BoRuiCmd1", "3", "1", "10.0.0.5", {"A000A908020101FE", "CF0100008A000000B0", "FB0CC0"}},
    {"BoRuiCmd2", "3", "2", "10.0.0.5", {"A000A908020201FE", "CF0100008E000000B0", "FB09C0"}},
    {"BoRuiCmd3", "3", "3", "10.0.0.5", {"A000A900FE", "CF0100008E000000B0", "FB0BC0"}},
    {"Make4Cmd1", "4", "1", "10.0.0.5", {"28"}},
    {"Make4Cmd2", "4", "2", "10.0.0.5", {"2B"}},
    {"Make4Cmd3", "4", "3", "10.0.0.5", {"25"}},
    {"Make4HasNoQuery", "4", "0", "10.0.0.5", {}},
    {"BeaikoOn", "5", "1", "192.168.1.10",
     {"4245414" "94B4F2D4E4554" "0021000080282000" "03" "0401000400000000" "C0A8010A" "BE8C974F"}},
    {"BeaikoOff", "5", "3", "192.168.1.10",
     {"4245414" "94B4F2D4E4554" "0021000080282000" "29" "0401000400000000" "C0A8010A" "BE8C9D4F"}},
    {"BeaikoHasNoCmd2", "5", "2", "192.168.1.10", {}},
    {"UnknownMake", "6", "1", "10.0.0.5", {}},
    {"NoMake", "", "1", "10.0.0.5", {}},
    {"UnknownCmd", "3", "9", "10.0.0.5", {}},
};

// Holds no state; each kFrameCases row becomes one test.
class FrameTable : public ::testing::TestWithParam<FrameCase> {};

// Each frame is passed through frameBytes with the row's make, so the test checks the bytes
// actually sent, not the intermediate form commandFrames returns. MoFei ("2") frames are text and
// are compared as they are; the others are turned back into uppercase hex so a mismatch prints
// readably.
TEST_P(FrameTable, ExactDatagrams)
{
    const FrameCase &c = GetParam();
    const auto frames = commandFrames(c.make, c.cmd, c.ip);
    // Stops before dereferencing; the refusal text is printed only when there is no value.
    ASSERT_TRUE(frames.has_value()) << frames.error();
    // Checking the count first keeps the loop from indexing past either vector.
    ASSERT_EQ(frames->size(), c.frames.size());
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const std::string sent = frameBytes(c.make, (*frames)[i]);
        if (c.make == "2")
            EXPECT_EQ(sent, c.frames[i]) << "frame " << i;
        else
            EXPECT_EQ(BytestoHexString(sent), c.frames[i]) << "frame " << i;
    }
}

// Rows are named by their name field, so each must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Sequencer, FrameTable, ::testing::ValuesIn(kFrameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Pins the Beaiko layout: 35 bytes that begin with the literal "BEAIKO-NET", the target address's
// hex at offset 27 and the same four closing bytes as the BeaikoOn row (27 + 8 = 35).
TEST(SequencerFrames, BeaikoFrameIs35BytesAndRefusesABadTarget)
{
    const auto frames = commandFrames("5", "1", "192.168.1.10");
    ASSERT_TRUE(frames.has_value());
    const std::string bytes = frameBytes("5", frames->front());
    EXPECT_EQ(bytes.size(), 35u);
    EXPECT_EQ(bytes.substr(0, 10), "BEAIKO-NET");
    EXPECT_EQ(BytestoHexString(bytes.substr(27)), "C0A8010ABE8C974F");

    // A three-part address is refused for make 5 with the same text IPToHex gives, while make 3
    // never reads the address.
    const auto bad = commandFrames("5", "1", "192.168.1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "无效的IP地址格式。");
    // Makes that do not carry the address do not care about it.
    EXPECT_TRUE(commandFrames("3", "1", "not an address").has_value());
}

TEST(SequencerFrames, HexTextToBytes)
{
    struct Row {
        const char *text;
        const char *hex;
    } rows[] = {
        {"55 AA 06 04", "55AA0604"},
        {"55aa0604", "55AA0604"},
        {"55 A", "55"},          // odd last character ignored
        {"0G 1Z ff", "0000FF"},  // a pair that is not hexadecimal is 00
        {"55\tAA", "5500"},      // only space characters are blanks
        {"", ""},
    };
    // Each row is parsed, then re-encoded, so the expected column is always uppercase with no
    // blanks.
    for (const Row &r : rows)
        EXPECT_EQ(BytestoHexString(HexToBytes(r.text)), r.hex) << r.text;
    // The explicit length keeps the leading NUL. The result shows each byte becomes two
    // zero-padded uppercase digits, high bytes included.
    EXPECT_EQ(BytestoHexString(std::string("\x00\xff\x7f", 3)), "00FF7F");
}

TEST(SequencerFrames, AddressConversions)
{
    // ip2Hex gives eight uppercase digits with no separators. The loop below shows it refuses
    // wrong part counts, letters, values over 255, signs, empty parts and a leading space.
    EXPECT_EQ(ip2Hex("255.255.0.0"), "FFFF0000");
    EXPECT_EQ(ip2Hex("192.168.1.10"), "C0A8010A");
    EXPECT_EQ(ip2Hex("0.0.0.0"), "00000000");
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1.2.3.256", "1.2.3.-1", "1..3.4", " 1.2.3.4"})
        EXPECT_FALSE(ip2Hex(bad).has_value()) << bad;

    // IPToHex separates byte pairs with spaces and has two refusals: one text for a wrong part
    // count, and one naming the part that is out of range or not a number.
    EXPECT_EQ(IPToHex("192.168.1.10").value(), "C0 A8 01 0A");
    EXPECT_EQ(IPToHex("1.2.3").error(), "无效的IP地址格式。");
    EXPECT_EQ(IPToHex("1.2.3.4.5").error(), "无效的IP地址格式。");
    EXPECT_EQ(IPToHex("1.2.3.300").error(), "IP地址部分 \"300\" 超出范围（0-255）。");
    EXPECT_EQ(IPToHex("1.x.3.4").error(), "IP地址部分 \"x\" 超出范围（0-255）。");
}

TEST(SequencerFrames, LeiShiAddressAssignment)
{
    // The configured address is given as hex and is accepted in lowercase but emitted in
    // uppercase. The server address is dotted and appears as 7F000001 near the end of the 21-byte
    // frame.
    const auto frame = leiShiSetIpFrame("c0a8010a", "127.0.0.1");
    ASSERT_TRUE(frame.has_value());
    const std::string bytes = HexToBytes(*frame);
    EXPECT_EQ(bytes.size(), 21u);
    EXPECT_EQ(BytestoHexString(bytes), "55AA0211" "C0A8010A" "FFFF0000" "00000000" "7F000001" "FF");
    // A short configured address or a bad server address would shift the
    // device's fields: no frame at all.
    EXPECT_FALSE(leiShiSetIpFrame("C0A801", "127.0.0.1").has_value());
    EXPECT_FALSE(leiShiSetIpFrame("C0A8010X", "127.0.0.1").has_value());
    EXPECT_FALSE(leiShiSetIpFrame("C0A8010A", "").has_value());
}

// A MAC is returned only when the datagram starts with the given header and all six bytes after it
// are present; the trailing FF is optional, as the third call shows.
TEST(SequencerFrames, LeiShiAnnouncements)
{
    const std::string announcement = bytesOf("55AA0307" "0211223344AA" "FF");
    EXPECT_EQ(leiShiAnnouncementMac(announcement, "55AA0307"), "0211223344AA");
    EXPECT_FALSE(leiShiAnnouncementMac(announcement, "55AA0107").has_value());
    EXPECT_EQ(leiShiAnnouncementMac(bytesOf("55AA0107" "0211223344AA"), "55AA0107"), "0211223344AA");
    // Cut inside the MAC, or nothing but the header.
    EXPECT_FALSE(leiShiAnnouncementMac(bytesOf("55AA0307" "02112233"), "55AA0307").has_value());
    EXPECT_FALSE(leiShiAnnouncementMac(bytesOf("55AA0307"), "55AA0307").has_value());
    EXPECT_FALSE(leiShiAnnouncementMac("", "55AA0307").has_value());

    // The acknowledgement echoes the announcement with only the third header byte changed.
    EXPECT_EQ(BytestoHexString(leiShiAnnouncementAck(announcement)), "55AA0407" "0211223344AA" "FF");
}

struct ReplyCase {
    const char *name;
    std::string make;
    std::string datagram;
    // The report's JSON text; empty: no report.
    std::string report;
};

// Test names say the case; the bytes of the row would only clutter the log.
void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Built with an explicit length because a "\0" literal would make an empty std::string.
const std::string kNul(1, '\0');

// MoFei: text after a NUL is ignored and whitespace is tolerated, but a leading NUL leaves
// nothing. Each CHSta character becomes path1..pathN in order, and ACSta becomes "gear" whether it
// is a string or a number. BoRui: the eight bytes after a four-byte header become path1..path8,
// "1" only for byte 01, and missing bytes count as "0"; a shorter header or another make's frame
// gives no report. Makes 4 and 5 never report.
const std::vector<ReplyCase> kReplyCases = {
    {"LeiShiOff", "1", bytesOf("55AA050300"), R"({"ip":"10.0.0.5","path1":"0"})"},
    {"LeiShiOn", "1", bytesOf("55AA05030101FF"), R"({"ip":"10.0.0.5","path1":"1"})"},
    {"LeiShiStateCut", "1", bytesOf("55AA0503"), ""},
    {"LeiShiOtherState", "1", bytesOf("55AA050302"), ""},
    {"LeiShiAnnouncementIsNoState", "1", bytesOf("55AA03070211223344AAFF"), ""},
    {"LeiShiEmpty", "1", "", ""},
    {"MoFeiPadded", "2", "{\r\n  \"cmdid\" : \"8001\",\r\n\t\"CHSta\" : \"1010\",\r\n  \"ACSta\" : \"5\"\r\n}" + kNul + "junk",
     R"({"ip":"10.0.0.5","gear":"5","path1":"1","path2":"0","path3":"1","path4":"0"})"},
    {"MoFeiNumbers", "2", R"({"CHSta":"01","ACSta":10})", R"({"ip":"10.0.0.5","gear":"10","path1":"0","path2":"1"})"},
    {"MoFeiNoMembers", "2", "{}", R"({"ip":"10.0.0.5","gear":""})"},
    {"MoFeiCut", "2", R"({"CHSta":"10)", ""},
    {"MoFeiNotAnObject", "2", "[1,2]", ""},
    {"MoFeiNotJson", "2", "hello", ""},
    {"MoFeiOnlyNul", "2", kNul + R"({"CHSta":"1"})", ""},
    {"MoFeiBadUtf8", "2", "{\"CHSta\":\"\xff\xfe\"}", ""},
    {"BoRuiFull", "3", bytesOf("A0A90003" "08" "0101000100000001" "FE"),
     R"({"ip":"10.0.0.5","path1":"1","path2":"1","path3":"0","path4":"1","path5":"0","path6":"0","path7":"0","path8":"1"})"},
    {"BoRuiNotOneIsOff", "3", bytesOf("A0A90003" "08" "0201FF0100000000" "FE"),
     R"({"ip":"10.0.0.5","path1":"0","path2":"1","path3":"0","path4":"1","path5":"0","path6":"0","path7":"0","path8":"0"})"},
    {"BoRuiShort", "3", bytesOf("A0A90003" "08" "0101"),
     R"({"ip":"10.0.0.5","path1":"1","path2":"1","path3":"0","path4":"0","path5":"0","path6":"0","path7":"0","path8":"0"})"},
    {"BoRuiHeaderOnly", "3", bytesOf("A0A90003"),
     R"({"ip":"10.0.0.5","path1":"0","path2":"0","path3":"0","path4":"0","path5":"0","path6":"0","path7":"0","path8":"0"})"},
    {"BoRuiHeaderCut", "3", bytesOf("A0A900"), ""},
    {"BoRuiOwnQueryEchoed", "3", bytesOf("A000A903FE"), ""},
    {"OtherMakesReplyIgnored", "3", bytesOf("55AA05030101FF"), ""},
    {"Make4ParsesNothing", "4", bytesOf("A0A90003080101010101010101FE"), ""},
    {"Make5ParsesNothing", "5", R"({"CHSta":"1"})", ""},
    {"UnknownMakeParsesNothing", "9", bytesOf("55AA05030101FF"), ""},
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// The message after EXPECT_FALSE is evaluated only when the check fails, that is, when a report
// exists, so dereferencing there prints the unexpected report.
TEST_P(ReplyTable, StateReport)
{
    const ReplyCase &c = GetParam();
    const auto report = parseStateReply(c.make, c.datagram, "10.0.0.5");
    if (c.report.empty()) {
        EXPECT_FALSE(report.has_value()) << report->dump();
    } else {
        ASSERT_TRUE(report.has_value());
        // The comparison is on the dumped text, so member order and the string type of every value
        // both matter.
        EXPECT_EQ(report->dump(), c.report);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequencer, ReplyTable, ::testing::ValuesIn(kReplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A MoFei reply whose CHSta is `channels` copies of `character`, and the
// report text expected for it.
std::string moFeiReply(std::size_t channels, const std::string &character)
{
    std::string states;
    for (std::size_t i = 0; i < channels; ++i)
        states += character;
    return R"({"CHSta":")" + states + R"(","ACSta":"3"})";
}

std::string moFeiReport(std::size_t channels, const std::string &character)
{
    std::string text = R"({"ip":"10.0.0.5","gear":"3")";
    for (std::size_t i = 1; i <= channels; ++i)
        text += ",\"path" + std::to_string(i) + "\":\"" + character + "\"";
    return text + "}";
}

// readStateReply gives the refusal reason where parseStateReply only gives nothing. The limit
// counts characters, so kMaxMoFeiChannels three-byte characters (three times as many bytes) still
// pass, with each character copied into its path as it is. One more character is refused as
// TooManyChannels, as is a 60000-character list.
TEST(SequencerReplies, MoFeiChannelCountIsBounded)
{
    struct Row {
        const char *name;
        std::size_t channels;
        std::string character;
        bool reported;
    };
    const std::vector<Row> rows{
        {"at the limit", kMaxMoFeiChannels, "1", true},
        {"one over", kMaxMoFeiChannels + 1, "0", false},
        {"sixty thousand in one datagram", 60000, "1", false},
        // Channels are characters, not bytes.
        {"three-byte characters at the limit", kMaxMoFeiChannels, "开", true},
        {"three-byte characters one over", kMaxMoFeiChannels + 1, "开", false},
    };
    for (const Row &row : rows) {
        // The rows share one test, so failures are labelled with the row name.
        SCOPED_TRACE(row.name);
        const auto report = readStateReply("2", moFeiReply(row.channels, row.character), "10.0.0.5");
        if (row.reported) {
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->dump(), moFeiReport(row.channels, row.character));
        } else {
            ASSERT_FALSE(report.has_value());
            EXPECT_EQ(report.error(), StateReplyRefusal::TooManyChannels);
            // parseStateReply must refuse the same reply, without a reason.
            EXPECT_FALSE(parseStateReply("2", moFeiReply(row.channels, row.character), "10.0.0.5").has_value());
        }
    }
    // Not a state at all is told apart from too many channels.
    const auto notJson = readStateReply("2", "hello", "10.0.0.5");
    ASSERT_FALSE(notJson.has_value());
    EXPECT_EQ(notJson.error(), StateReplyRefusal::NotAState);
}

} // namespace
