// The MQTT 3.1 codec: exact bytes of every Send operation, decoding of every
// packet type, a stream split anywhere, the size rules and malformed framing.

#include "MqttTestKit.h"

#include "mqtt/MQTTWire.h"
#include "mqtt/TMQTTParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace ktv {
namespace {

using test::bytes;
using test::hex;

// Writes every event of a parser as one line, so a table row can state the
// whole outcome of a byte stream.
struct EventLog {
    std::vector<std::string> lines;

    void attach(TMQTTParser &p)
    {
        // attach overwrites every callback on the parser. Each lambda captures this, so the
        // EventLog must outlive any Parse call made after attaching.
        p.OnConnAck = [this](std::uint8_t c) { add("connack " + std::to_string(c)); };
        // The QoS, DUP and RETAIN flags are read from the parser while the callback runs, not
        // passed in. The log therefore shows the flags of the packet being delivered, taken from
        // its fixed header.
        p.OnPublish = [this, &p](std::uint16_t id, const std::string &t, const std::string &m) {
            add("publish id=" + std::to_string(id) + " qos=" + std::to_string(p.RxQos) + " dup=" + std::to_string(p.RxDup)
                + " retain=" + std::to_string(p.RxRetain) + " topic=" + t + " msg=" + m);
        };
        p.OnPubAck = [this](std::uint16_t id) { add("puback " + std::to_string(id)); };
        p.OnPubRec = [this](std::uint16_t id) { add("pubrec " + std::to_string(id)); };
        // PUBREL also reports RxDup. In the AckFamily case the header byte 0x6A has bit 3 set, so
        // the line reads dup=1.
        p.OnPubRel = [this, &p](std::uint16_t id) { add("pubrel " + std::to_string(id) + " dup=" + std::to_string(p.RxDup)); };
        p.OnPubComp = [this](std::uint16_t id) { add("pubcomp " + std::to_string(id)); };
        p.OnUnsubAck = [this](std::uint16_t id) { add("unsuback " + std::to_string(id)); };
        p.OnSubscribe = [this](std::uint16_t id, const TMQTTTopicList &l) {
            std::string s = "subscribe " + std::to_string(id);
            for (const auto &e : l)
                s += " " + e.Topic + ":" + std::to_string(e.Qos);
            add(s);
        };
        p.OnUnsubscribe = [this](std::uint16_t id, const std::vector<std::string> &l) {
            std::string s = "unsubscribe " + std::to_string(id);
            for (const auto &e : l)
                s += " " + e;
            add(s);
        };
        p.OnSubAck = [this](std::uint16_t id, const std::vector<TMQTTQOSType> &q) {
            std::string s = "suback " + std::to_string(id);
            for (auto e : q)
                s += " " + std::to_string(e);
            add(s);
        };
        // Builds one formatter for both CONNECT callbacks, which differ only in the leading word.
        // kind is always a string literal here, so keeping the pointer inside the returned lambda
        // stays valid.
        auto conn = [this](const char *kind) {
            return [this, kind](const std::string &proto, std::uint8_t ver, const std::string &id, const std::string &user,
                                const std::string &pass, std::uint16_t ka, bool clean) {
                add(std::string(kind) + " " + proto + " v" + std::to_string(ver) + " id=" + id + " user=" + user
                    + " pass=" + pass + " ka=" + std::to_string(ka) + " clean=" + std::to_string(clean));
            };
        };
        p.OnConnect = conn("connect");
        p.OnBrokerConnect = conn("brokerconnect");
        p.OnSetWill = [this](const std::string &t, const std::string &m, TMQTTQOSType q, bool r) {
            add("will " + t + " " + m + " qos=" + std::to_string(q) + " retain=" + std::to_string(r));
        };
        p.OnPing = [this] { add("pingreq"); };
        p.OnPingResp = [this] { add("pingresp"); };
        p.OnDisconnect = [this] { add("disconnect"); };
    }
    void add(std::string s) { lines.push_back(std::move(s)); }
};

// Feeds the whole stream in one Parse call. A returned error (an empty optional-like result) fails
// the test, while the events logged so far are still returned.
std::vector<std::string> parseWhole(const std::string &in)
{
    TMQTTParser p;
    EventLog log;
    log.attach(p);
    EXPECT_TRUE(p.Parse(in).has_value());
    return log.lines;
}

// One Parse call per byte. The view points at the loop variable, so it is valid only for that
// call. Any state spanning bytes must be kept inside the parser.
std::vector<std::string> parseBytewise(const std::string &in)
{
    TMQTTParser p;
    EventLog log;
    log.attach(p);
    for (char c : in)
        EXPECT_TRUE(p.Parse(std::string_view(&c, 1)).has_value());
    return log.lines;
}

// Chunks are 1 to 7 bytes long (rng() % 7 gives 0..6). std::min shortens the last chunk to what
// remains. A fixed seed makes a failing split reproducible.
std::vector<std::string> parseRandomSplits(const std::string &in, unsigned seed)
{
    TMQTTParser p;
    EventLog log;
    log.attach(p);
    std::mt19937 rng(seed);
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t n = std::min<std::size_t>(in.size() - pos, 1 + rng() % 7);
        EXPECT_TRUE(p.Parse(std::string_view(in).substr(pos, n)).has_value());
        pos += n;
    }
    return log.lines;
}

// ---- received byte streams ----

struct RxCase {
    const char *name;
    std::string input;
    std::vector<std::string> events;
};

// Used as a sentinel after a case. If the parser has dropped a bad packet and resynchronised, this
// decodes as a final pingresp.
const std::string kPingResp = bytes({0xD0, 0x00});

std::vector<RxCase> rxCases()
{
    // Each row gives a stream and the exact event lines expected. For example, in
    // PublishQos2DupRetain the header 0x3D splits into type 3, DUP bit 0x08, QoS bits 0x04 (giving
    // 2) and RETAIN bit 0x01. The id 0xABCD prints as 43981. In SubAckMasksQos the granted byte
    // 0x80 is logged as 0.
    return {
        {"PingResp", kPingResp, {"pingresp"}},
        {"ConnAckAccepted", bytes({0x20, 0x02, 0x00, 0x00}), {"connack 0"}},
        {"ConnAckRefused", bytes({0x20, 0x02, 0x01, 0x05}), {"connack 5"}},
        // The wrong size is dropped, and the PINGRESP behind it still shows
        // the stream in step.
        {"ConnAckThreeByteBodyDropped", bytes({0x20, 0x03, 0x00, 0x00, 0x00}) + kPingResp, {"pingresp"}},
        {"PublishQos0OneByteTopicNoPayloadDropped", bytes({0x30, 0x03, 0x00, 0x01, 'a'}) + kPingResp, {"pingresp"}},
        {"PublishQos0TwoByteTopicEmptyPayload", bytes({0x30, 0x04, 0x00, 0x02, 'a', 'b'}),
         {"publish id=0 qos=0 dup=0 retain=0 topic=ab msg="}},
        {"PublishQos1", bytes({0x32, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x0A, 'h', 'i'}),
         {"publish id=10 qos=1 dup=0 retain=0 topic=a/b msg=hi"}},
        {"PublishQos2DupRetain", bytes({0x3D, 0x07, 0x00, 0x01, 't', 0xAB, 0xCD, 'x', 'y'}),
         {"publish id=43981 qos=2 dup=1 retain=1 topic=t msg=xy"}},
        {"PublishQos1EndingAfterTopicReportsIdZero", bytes({0x32, 0x04, 0x00, 0x02, 'a', 'b'}),
         {"publish id=0 qos=1 dup=0 retain=0 topic=ab msg="}},
        // A topic length running past the body reads as empty; the bytes
        // after the length field become the message.
        {"PublishTopicLengthPastBody", bytes({0x30, 0x05, 0x00, 0x09, 'a', 'b', 'c'}),
         {"publish id=0 qos=0 dup=0 retain=0 topic= msg=abc"}},
        {"TwoPublishesInOneRead",
         bytes({0x30, 0x05, 0x00, 0x01, 'a', '1', '2'}) + bytes({0x30, 0x05, 0x00, 0x01, 'b', '3', '4'}),
         {"publish id=0 qos=0 dup=0 retain=0 topic=a msg=12", "publish id=0 qos=0 dup=0 retain=0 topic=b msg=34"}},
        {"UnsubAck", bytes({0xB0, 0x02, 0x12, 0x34}), {"unsuback 4660"}},
        {"AckFamily",
         bytes({0x40, 0x02, 0x00, 0x01, 0x50, 0x02, 0x00, 0x02, 0x6A, 0x02, 0x00, 0x03, 0x70, 0x02, 0x00, 0x04}),
         {"puback 1", "pubrec 2", "pubrel 3 dup=1", "pubcomp 4"}},
        {"AckWithThreeByteBodyDropped", bytes({0x40, 0x03, 0x00, 0x01, 0x00}) + kPingResp, {"pingresp"}},
        {"SubAckMasksQos", bytes({0x90, 0x05, 0x00, 0x07, 0x01, 0x02, 0x80}), {"suback 7 1 2 0"}},
        {"SubAckTooShortDropped", bytes({0x90, 0x01, 0x00}) + kPingResp, {"pingresp"}},
        {"PingReqAndDisconnect", bytes({0xC0, 0x00, 0xE0, 0x00}), {"pingreq", "disconnect"}},
        {"PingWithBodyDropped", bytes({0xC0, 0x01, 0x00}) + kPingResp, {"pingresp"}},
        {"Reserved15Ignored", bytes({0xF0, 0x00, 0xF0, 0x01, 0x00}) + kPingResp, {"pingresp"}},
        {"EmptyPublishIgnored", bytes({0x30, 0x00}) + kPingResp, {"pingresp"}},
        {"SubscribeTwoTopics", bytes({0x82, 0x0A, 0x00, 0x05, 0x00, 0x01, 'a', 0x01, 0x00, 0x01, 'b', 0x06}),
         {"subscribe 5 a:1 b:2"}},
        {"UnsubscribeTwoTopics", bytes({0xA2, 0x08, 0x00, 0x06, 0x00, 0x01, 'a', 0x00, 0x01, 'b'}),
         {"unsubscribe 6 a b"}},
    };
}

class MqttParserRx : public ::testing::TestWithParam<RxCase> {};

// Every row must give identical events whether parsed whole, byte by byte, or with three different
// random splits. The hex dump is printed on failure.
TEST_P(MqttParserRx, SameEventsHoweverTheStreamIsSplit)
{
    const RxCase &c = GetParam();
    EXPECT_EQ(parseWhole(c.input), c.events) << hex(c.input);
    EXPECT_EQ(parseBytewise(c.input), c.events) << hex(c.input);
    for (unsigned seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(parseRandomSplits(c.input, seed), c.events) << hex(c.input);
    // After any packet the parser waits for a fixed header again.
    EXPECT_EQ(parseWhole(c.input + kPingResp).back(), "pingresp");
}

// Test names come from the row's name field, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, MqttParserRx, ::testing::ValuesIn(rxCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- remaining length ----

struct LengthCase {
    std::uint32_t length;
    std::string encoded;
};

class MqttRemainingLength : public ::testing::TestWithParam<LengthCase> {};

// Checks the remaining-length encoder, its size function, and the decoder framing a body of
// exactly that length.
TEST_P(MqttRemainingLength, EncodesAndFramesExactly)
{
    const LengthCase &c = GetParam();
    std::string out;
    // AddLength appends to out, so out starts empty to compare only the length bytes.
    mqttwire::AddLength(out, c.length);
    EXPECT_EQ(hex(out), hex(c.encoded));
    EXPECT_EQ(mqttwire::LengthSize(c.length), c.encoded.size());

    // A QoS 0 PUBLISH of exactly that remaining length, followed by a
    // PINGRESP: the body is taken whole and nothing more.
    std::string stream = bytes({0x30}) + c.encoded;
    // The body is a two-byte topic length of 1, the topic 't', then length − 3 filler bytes. For
    // 127 that is 3 + 124 = 127 bytes. Only length 0 takes the else branch in this table, giving
    // an empty PUBLISH body.
    if (c.length >= 2) {
        const std::size_t topicLen = 1;
        stream += bytes({0x00, static_cast<int>(topicLen), 't'}) + std::string(c.length - 3, 'x');
    } else {
        stream += std::string(c.length, 'x');
    }
    stream += kPingResp;
    const auto events = parseWhole(stream);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "pingresp");
    // Length 0 yields only pingresp, because an empty PUBLISH is ignored (see
    // EmptyPublishIgnored). Longer bodies yield the publish followed by pingresp.
    if (c.length >= 4) {
        ASSERT_EQ(events.size(), 2u);
        // The publish line is the fixed prefix plus length − 3 message bytes. For 16384 that is
        // 16381 'x' characters. This proves the body was neither cut short nor overrun.
        EXPECT_EQ(events[0].size(), std::string("publish id=0 qos=0 dup=0 retain=0 topic=t msg=").size() + c.length - 3);
    } else {
        EXPECT_EQ(events.size(), 1u);
    }
}

// The rows sit at the edges of each encoded width: 127 is the largest one-byte form and 128 the
// smallest two-byte form. 128 encodes as 0x80 0x01, where the low seven bits are 0 with the
// continuation bit set, then 1 × 128. 16383 and 16384 bracket three bytes; 2097152 = 128³ is the
// first four-byte value.
INSTANTIATE_TEST_SUITE_P(Table, MqttRemainingLength,
                         ::testing::Values(LengthCase{0, bytes({0x00})}, LengthCase{127, bytes({0x7F})},
                                           LengthCase{128, bytes({0x80, 0x01})},
                                           LengthCase{16383, bytes({0xFF, 0x7F})},
                                           LengthCase{16384, bytes({0x80, 0x80, 0x01})},
                                           LengthCase{2097152, bytes({0x80, 0x80, 0x80, 0x01})}));

// ---- malformed framing ----

struct MalformedCase {
    const char *name;
    // The limit passed to SetMaxPacketSize before any input, compared against the decoded
    // remaining length.
    std::uint32_t maxPacketSize;
    std::string input;
    // True when Parse is expected to return an error for this input.
    bool malformed;
};

class MqttParserFraming : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MqttParserFraming, RefusesWhatCannotBeFramedAndStartsOver)
{
    const MalformedCase &c = GetParam();
    TMQTTParser p;
    p.SetMaxPacketSize(c.maxPacketSize);
    EventLog log;
    log.attach(p);
    // Split in two to show the verdict does not depend on chunking.
    const auto first = p.Parse(std::string_view(c.input).substr(0, c.input.size() / 2));
    // The second half is parsed only if the first half succeeded. Otherwise the first error is
    // carried forward, so either half may produce the verdict.
    const auto second = first ? p.Parse(std::string_view(c.input).substr(c.input.size() / 2)) : first;
    EXPECT_EQ(!second.has_value(), c.malformed) << (second ? "" : second.error());
    // A malformed stream leaves the parser reset: the next packet is read
    // from its first byte. An accepted one is still waiting for its body.
    ASSERT_TRUE(p.Parse(kPingResp).has_value());
    if (c.malformed)
        EXPECT_EQ(log.lines, std::vector<std::string>{"pingresp"});
    else
        EXPECT_TRUE(log.lines.empty());
}

// FifthLengthByte keeps the continuation bit set through four bytes, so a fifth length byte is
// refused. 0xFF 0xFF 0xFF 0x7F decodes to 0x0FFFFFFF, equal to that row's limit, and is accepted.
// 0x80 0x80 0x80 0x02 is 2 × 128³ = 4194304, accepted at the default limit, while 0x81 in the
// first byte makes it 4194305 and refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttParserFraming,
    ::testing::Values(
        MalformedCase{"FifthLengthByte", TMQTTParser::kDefaultMaxPacketSize, bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), true},
        MalformedCase{"FourLengthBytesAtLimit", 0x0FFFFFFF, bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), false},
        MalformedCase{"AboveDefaultFourMiB", TMQTTParser::kDefaultMaxPacketSize, bytes({0x30, 0x81, 0x80, 0x80, 0x02}), true},
        MalformedCase{"ExactlyDefaultFourMiB", TMQTTParser::kDefaultMaxPacketSize, bytes({0x30, 0x80, 0x80, 0x80, 0x02}), false},
        MalformedCase{"AboveSmallLimit", 10, bytes({0x30, 0x0B, 0x00}), true},
        MalformedCase{"AtSmallLimit", 10, bytes({0x30, 0x0A, 0x00}), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Send operations: exact bytes, then decoded by a second parser ----

struct TxCase {
    const char *name;
    // Performs one Send call. It returns the call's bool result, or true for Send operations that
    // return nothing.
    std::function<bool(TMQTTParser &)> send;
    std::string wire;
    // The packet id OnSend must report, even where the wire bytes carry none (the QoS 0 publish
    // reports 9).
    std::uint16_t id;
    std::vector<std::string> decoded;
};

// The CONNECT variable-header prefix: a two-byte length 6, the protocol name, then protocol level
// 3. Every connect row starts its body with these nine bytes.
std::string mqisdp()
{
    return bytes({0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03});
}

std::vector<TxCase> txCases()
{
    // ConnectPlain's remaining length 0x0F = 9 prefix + 1 flags + 2 keep-alive + 3 client id.
    // Credentials add user (0x80) and password (0x40) flags to clean (0x02), giving 0xC2 and
    // length 22. BrokerConnect uses header 0x02 and decodes through OnBrokerConnect.
    return {
        {"ConnectPlain", [](TMQTTParser &p) { return p.SendConnect("c", "", "", 10, false); },
         bytes({0x12, 0x0F}) + mqisdp() + bytes({0x00, 0x00, 0x0A, 0x00, 0x01, 'c'}), 0,
         {"connect MQIsdp v3 id=c user= pass= ka=10 clean=0"}},
        {"ConnectCleanWithCredentials", [](TMQTTParser &p) { return p.SendConnect("c", "u", "pw", 60, true); },
         bytes({0x12, 0x16}) + mqisdp() + bytes({0xC2, 0x00, 0x3C, 0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'}), 0,
         {"connect MQIsdp v3 id=c user=u pass=pw ka=60 clean=1"}},
        {"ConnectWithWill",
         [](TMQTTParser &p) {
             // The will must be set before SendConnect, which folds it into the flags. Here 0x34 =
             // will flag 0x04 + QoS 2 shifted to 0x10 + will retain 0x20. Decoding fires OnSetWill
             // before OnConnect.
             p.SetWill("w", "bye", qtEXACTLY_ONCE, true);
             return p.SendConnect("c", "", "", 10, false);
         },
         bytes({0x12, 0x17}) + mqisdp() + bytes({0x34, 0x00, 0x0A, 0x00, 0x01, 'c', 0x00, 0x01, 'w', 0x00, 0x03, 'b', 'y', 'e'}), 0,
         {"will w bye qos=2 retain=1", "connect MQIsdp v3 id=c user= pass= ka=10 clean=0"}},
        {"WillWithoutMessageIsNoWill",
         [](TMQTTParser &p) {
             // An empty will message leaves flags 0x00 and adds no will fields; the wire matches
             // ConnectPlain exactly.
             p.SetWill("w", "", qtAT_LEAST_ONCE, false);
             return p.SendConnect("c", "", "", 10, false);
         },
         bytes({0x12, 0x0F}) + mqisdp() + bytes({0x00, 0x00, 0x0A, 0x00, 0x01, 'c'}), 0,
         {"connect MQIsdp v3 id=c user= pass= ka=10 clean=0"}},
        {"BrokerConnect", [](TMQTTParser &p) { return p.SendBrokerConnect("c", "", "", 10, true); },
         bytes({0x02, 0x0F}) + mqisdp() + bytes({0x02, 0x00, 0x0A, 0x00, 0x01, 'c'}), 0,
         {"brokerconnect MQIsdp v3 id=c user= pass= ka=10 clean=1"}},
        {"ConnAck", [](TMQTTParser &p) { p.SendConnAck(4); return true; }, bytes({0x20, 0x02, 0x00, 0x04}), 0, {"connack 4"}},
        {"PublishQos0", [](TMQTTParser &p) { return p.SendPublish(9, "a/b", "hi", qtAT_MOST_ONCE, false, false); },
         bytes({0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'}), 9, {"publish id=0 qos=0 dup=0 retain=0 topic=a/b msg=hi"}},
        {"PublishQos1Retain", [](TMQTTParser &p) { return p.SendPublish(258, "t", "", qtAT_LEAST_ONCE, false, true); },
         bytes({0x33, 0x05, 0x00, 0x01, 't', 0x01, 0x02}), 258, {"publish id=258 qos=1 dup=0 retain=1 topic=t msg="}},
        {"PublishQos2Dup", [](TMQTTParser &p) { return p.SendPublish(7, "t", bytes({0x00, 0xFF}), qtEXACTLY_ONCE, true, false); },
         bytes({0x3C, 0x07, 0x00, 0x01, 't', 0x00, 0x07, 0x00, 0xFF}), 7,
         {"publish id=7 qos=2 dup=1 retain=0 topic=t msg=" + bytes({0x00, 0xFF})}},
        {"PubAck", [](TMQTTParser &p) { p.SendPubAck(0x1234); return true; }, bytes({0x40, 0x02, 0x12, 0x34}), 0x1234, {"puback 4660"}},
        {"PubRec", [](TMQTTParser &p) { p.SendPubRec(5); return true; }, bytes({0x50, 0x02, 0x00, 0x05}), 5, {"pubrec 5"}},
        {"PubRel", [](TMQTTParser &p) { p.SendPubRel(5, false); return true; }, bytes({0x62, 0x02, 0x00, 0x05}), 5, {"pubrel 5 dup=0"}},
        {"PubRelDup", [](TMQTTParser &p) { p.SendPubRel(5, true); return true; }, bytes({0x6A, 0x02, 0x00, 0x05}), 5, {"pubrel 5 dup=1"}},
        {"PubComp", [](TMQTTParser &p) { p.SendPubComp(5); return true; }, bytes({0x70, 0x02, 0x00, 0x05}), 5, {"pubcomp 5"}},
        {"SubscribeOne", [](TMQTTParser &p) { return p.SendSubscribe(1, "a/b", qtAT_LEAST_ONCE); },
         bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 0x61, 0x2F, 0x62, 0x01}), 1, {"subscribe 1 a/b:1"}},
        {"SubscribeList",
         [](TMQTTParser &p) { return p.SendSubscribe(2, TMQTTTopicList{{"a", qtAT_MOST_ONCE}, {"b/#", qtEXACTLY_ONCE}}); },
         bytes({0x82, 0x0C, 0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x00, 0x03, 'b', '/', '#', 0x02}), 2,
         {"subscribe 2 a:0 b/#:2"}},
        {"UnsubscribeOne", [](TMQTTParser &p) { return p.SendUnsubscribe(7, "a"); },
         bytes({0xA2, 0x05, 0x00, 0x07, 0x00, 0x01, 'a'}), 7, {"unsubscribe 7 a"}},
        {"UnsubscribeList", [](TMQTTParser &p) { return p.SendUnsubscribe(8, std::vector<std::string>{"a", "bc"}); },
         bytes({0xA2, 0x09, 0x00, 0x08, 0x00, 0x01, 'a', 0x00, 0x02, 'b', 'c'}), 8, {"unsubscribe 8 a bc"}},
        {"SubAck", [](TMQTTParser &p) { p.SendSubAck(3, {qtAT_LEAST_ONCE, qtAT_MOST_ONCE}); return true; },
         bytes({0x90, 0x04, 0x00, 0x03, 0x01, 0x00}), 3, {"suback 3 1 0"}},
        {"UnsubAck", [](TMQTTParser &p) { p.SendUnsubAck(0x1234); return true; }, bytes({0xB0, 0x02, 0x12, 0x34}), 0x1234, {"unsuback 4660"}},
        {"Ping", [](TMQTTParser &p) { p.SendPing(); return true; }, bytes({0xC0, 0x00}), 0, {"pingreq"}},
        {"PingResp", [](TMQTTParser &p) { p.SendPingResp(); return true; }, bytes({0xD0, 0x00}), 0, {"pingresp"}},
        {"Disconnect", [](TMQTTParser &p) { p.SendDisconnect(); return true; }, bytes({0xE0, 0x00}), 0, {"disconnect"}},
    };
}

class MqttParserTx : public ::testing::TestWithParam<TxCase> {};

TEST_P(MqttParserTx, ExactBytesAndRoundTrip)
{
    const TxCase &c = GetParam();
    TMQTTParser p;
    std::vector<std::string> sent;
    std::vector<std::uint16_t> ids;
    // OnSend receives the packet id, the retry count and the encoded bytes. A first send must
    // report retry 0, and each row must produce exactly one call.
    p.OnSend = [&](std::uint16_t id, std::int32_t retry, const std::string &s) {
        EXPECT_EQ(retry, 0);
        ids.push_back(id);
        sent.push_back(s);
    };
    ASSERT_TRUE(c.send(p));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(c.wire));
    EXPECT_EQ(ids[0], c.id);
    // Round trip: a fresh parser decoding the sent bytes must yield the row's events, tying the
    // encoder to the decoder.
    EXPECT_EQ(parseWhole(sent[0]), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(Table, MqttParserTx, ::testing::ValuesIn(txCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A string field has a two-byte length prefix, so 65535 bytes is the longest that fits. Each Send
// call with a 65536-byte topic, client id or password returns false before reaching OnSend.
TEST(MqttParserTx, RefusesStringsTooLongToEncode)
{
    TMQTTParser p;
    int sends = 0;
    p.OnSend = [&](std::uint16_t, std::int32_t, const std::string &) { ++sends; };
    const std::string longest(65535, 'x'), tooLong(65536, 'x');
    EXPECT_FALSE(p.SendPublish(1, tooLong, "m", qtAT_MOST_ONCE, false, false));
    EXPECT_FALSE(p.SendSubscribe(1, tooLong, qtAT_MOST_ONCE));
    EXPECT_FALSE(p.SendUnsubscribe(1, tooLong));
    EXPECT_FALSE(p.SendConnect(tooLong, "", "", 10, false));
    EXPECT_FALSE(p.SendConnect("c", "", tooLong, 10, false));
    EXPECT_EQ(sends, 0);
    // The 65535-byte topic is accepted and sent once, showing the bound is inclusive.
    EXPECT_TRUE(p.SendPublish(1, longest, "m", qtAT_MOST_ONCE, false, false));
    EXPECT_EQ(sends, 1);
}

TEST(MqttParserTx, ConnectSetsTheKeepAliveCountDown)
{
    TMQTTParser p;
    EXPECT_EQ(p.KeepAlive(), 10);
    // A fresh parser reports keep-alive 10 seconds but a count-down of 0, and CheckKeepAlive
    // returns true in that state.
    EXPECT_TRUE(p.CheckKeepAlive()) << "count-down is 0 after creation";
    ASSERT_TRUE(p.SendConnect("c", "", "", 1, false));
    // SendConnect stores the requested keep-alive and loads the count-down from it.
    EXPECT_EQ(p.KeepAlive(), 1);
    // 1 s = ten ticks: nine calls count down, the tenth reaches 0.
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(p.CheckKeepAlive()) << i;
    // The tenth call after connecting returns false. The call after that returns true again, as in
    // the fresh state.
    EXPECT_FALSE(p.CheckKeepAlive());
    EXPECT_TRUE(p.CheckKeepAlive());
    // Any received packet reloads it.
    ASSERT_TRUE(p.Parse(kPingResp).has_value());
    // Parsing any packet reloads the count-down, so the next check returns true.
    EXPECT_TRUE(p.CheckKeepAlive());
}

TEST(MqttParserNames, CodeAndQosTexts)
{
    // Codes 0 to 5 have fixed texts. Any other value, such as 6 or 255, is shown as RESERVED
    // followed by the number.
    const std::vector<std::pair<int, std::string>> codes{{0, "ACCEPTED"},        {1, "PROTOCOL UNACCEPTABLE"},
                                                         {2, "IDENTIFIER REJECTED"}, {3, "SERVER UNAVILABLE"},
                                                         {4, "BAD LOGIN"},       {5, "NOT AUTHORISED"},
                                                         {6, "RESERVED 6"},      {255, "RESERVED 255"}};
    for (const auto &[code, text] : codes)
        EXPECT_EQ(CodeNames(static_cast<std::uint8_t>(code)), text);
    // QOSNames is indexed directly by the QoS enum value, including the reserved value 3.
    EXPECT_STREQ(QOSNames[qtAT_MOST_ONCE], "AT_MOST_ONCE");
    EXPECT_STREQ(QOSNames[qtAT_LEAST_ONCE], "AT_LEAST_ONCE");
    EXPECT_STREQ(QOSNames[qtEXACTLY_ONCE], "EXACTLY_ONCE");
    EXPECT_STREQ(QOSNames[qtReserved3], "RESERVED");
}

TEST(MqttParserReset, DiscardsAHalfReceivedPacket)
{
    TMQTTParser p;
    EventLog log;
    log.attach(p);
    // The header and 3 of 9 body bytes arrive. RxMsg is already set from the fixed header while
    // the body is still pending.
    ASSERT_TRUE(p.Parse(bytes({0x32, 0x09, 0x00, 0x03, 'a'})).has_value());
    EXPECT_EQ(p.RxMsg, mtPUBLISH);
    p.Reset();
    // Reset returns RxMsg to mtReserved15 and RxQos to QoS 0, discarding the pending body.
    EXPECT_EQ(p.RxMsg, mtReserved15);
    EXPECT_EQ(p.RxQos, qtAT_MOST_ONCE);
    // The CONNACK is read from its first byte, proving no leftover publish state consumed it; only
    // connack 0 is logged.
    ASSERT_TRUE(p.Parse(bytes({0x20, 0x02, 0x00, 0x00})).has_value());
    EXPECT_EQ(log.lines, std::vector<std::string>{"connack 0"});
}

} // namespace
} // namespace ktv
