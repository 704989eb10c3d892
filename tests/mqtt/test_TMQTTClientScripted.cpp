// The session against a scripted peer on a loopback port: connection and
// client id, the QoS flows as seen on the wire, retries with DUP, failure,
// identifier wrap, granted QoS, PINGRESP time-out and malformed input. Timers
// are shrunk to milliseconds; nothing here asserts how fast anything is.

#include "MqttTestKit.h"
#include "ScriptedPeer.h"

#include "mqtt/TMQTTClient.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ktv {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::hex;

// Upper bound for waits on the peer or the client; with timers shrunk to milliseconds it is never
// meant to be reached.
constexpr auto kWait = 5s;

// Records the retained flag as well, and the defaulted comparison lets whole vectors of deliveries
// be compared with EXPECT_EQ.
struct Received {
    std::string topic, message;
    int qos;
    bool retained;
    bool operator==(const Received &) const = default;
};

// Lets gtest print a Received in failure messages, e.g. "t|m1|q1|r0".
std::ostream &operator<<(std::ostream &os, const Received &r)
{
    return os << r.topic << "|" << r.message << "|q" << r.qos << "|r" << r.retained;
}

std::string str(const std::string &s)
{
    // An MQTT string: a two-byte big-endian length, then the bytes; str("t") is 00 01 followed by
    // 't'.
    return bytes({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)}) + s;
}

std::string publishPacket(int firstByte, const std::string &topic, int id, const std::string &msg)
{
    // The QoS is bits 1 and 2 of the first byte; only QoS 1 and 2 carry a packet identifier, so
    // 0x30 and 0x36 get none.
    std::string body = str(topic);
    if (((firstByte >> 1) & 3) == 1 || ((firstByte >> 1) & 3) == 2)
        body += bytes({id >> 8, id & 0xFF});
    body += msg;
    // The remaining length is written as one byte, so the body must stay under 128 bytes. For
    // publishPacket(0x32, "t", 5, "m1") the body is 00 01 't' 00 05 'm' '1', seven bytes, so the
    // packet starts 32 07.
    return bytes({firstByte, static_cast<int>(body.size())}) + body;
}

std::string idPacket(int firstByte, int id)
{
    // The four-byte shape shared by PUBACK (0x40), PUBREC (0x50), PUBREL (0x62) and PUBCOMP
    // (0x70): fixed header, length 2, identifier high byte, low byte.
    return bytes({firstByte, 0x02, id >> 8, id & 0xFF});
}

class MqttSessionWithPeer : public ::testing::Test {
protected:
    // SetUp only configures; each test may change settings before goOnline activates the client.
    void SetUp() override
    {
        client.SetHost("127.0.0.1");
        client.SetPort(peer.port());
        TMQTTTimings t;
        t.ConnectDelay = 10ms;
        // Short reconnect delay and retry tick let reconnects and re-sends happen within a few
        // hundred milliseconds.
        t.ReconnectDelay = 50ms;
        t.RetryTick = 10ms;
        client.SetTimings(t);
        client.OnMsg = [this](const std::string &t, const std::string &m, TMQTTQOSType q, bool r) {
            msgs.push_back({t, m, q, r});
        };
        client.OnOnline = [this] { ++onlines; };
        client.OnOffline = [this](bool graceful) { offlines.push_back(graceful); };
        client.OnEnableChange = [this] { ++enableChanges; };
        client.OnMon = [this](const std::string &s) { mons.push_back(s); };
    }

    void TearDown() override { client.Activate(false); }

    // Connects and waits for the CONNACK; returns the CONNECT packet.
    std::string goOnline()
    {
        // Counting from the current total lets goOnline also serve after an earlier connection.
        const int before = peer.connections();
        client.Activate(true);
        EXPECT_TRUE(peer.waitForConnection(before + 1, kWait));
        // Type 1 is CONNECT; anything the client sends earlier is skipped.
        auto connect = peer.nextOfType(1, kWait);
        EXPECT_TRUE(connect.has_value());
        EXPECT_TRUE(test::waitUntil([&] { return client.Online(); }, kWait));
        // On failure the EXPECTs above have already reported and an empty string is returned.
        return connect.value_or("");
    }

    bool hasMon(const std::string &line) const
    {
        return std::find(mons.begin(), mons.end(), line) != mons.end();
    }

    test::ScriptedPeer peer;
    TMQTTClient client;
    std::vector<Received> msgs;
    std::vector<bool> offlines;
    std::vector<std::string> mons;
    int onlines = 0;
    int enableChanges = 0;
};

TEST_F(MqttSessionWithPeer, ConnectsOnceWithTheDefaultClientIdOfItsLocalPort)
{
    client.Activate(true);
    client.Activate(true);
    // The second Activate(true) changes nothing, so OnEnableChange fires once.
    EXPECT_EQ(enableChanges, 1);
    ASSERT_TRUE(peer.waitForConnection(1, kWait));
    const auto connect = peer.nextOfType(1, kWait);
    ASSERT_TRUE(connect);
    // The client id is built from the local port of the client's socket, read here from the peer's
    // side.
    const std::string id = "PC_QuvexErp_" + std::to_string(peer.clientPort());
    // Protocol name "MQIsdp" and level 3 of MQTT 3.1, connect flags 0, keep-alive 0x000A, then the
    // client id as an MQTT string.
    const std::string body = bytes({0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x00, 0x00, 0x0A}) + str(id);
    EXPECT_EQ(hex(*connect), hex(bytes({0x12, static_cast<int>(body.size())}) + body));
    ASSERT_TRUE(test::waitUntil([&] { return client.Online(); }, kWait));
    EXPECT_EQ(onlines, 1);
    EXPECT_EQ(client.ClientID(), id);
    EXPECT_TRUE(hasMon("Connecting to 127.0.0.1 on Port " + std::to_string(peer.port())));
    EXPECT_TRUE(hasMon("Connection ACCEPTED"));
    test::spin(100ms);
    // After a spin a second connection would have shown up if the double Activate had opened one.
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(MqttSessionWithPeer, QosOneIsAcknowledgedOnTheWireBeforeOnMsgRuns)
{
    goOnline();
    bool ackSeenInOnMsg = false;
    client.OnMsg = [&](const std::string &, const std::string &, TMQTTQOSType, bool) {
        // Looks at the peer's side of the socket without running the event
        // loop: the PUBACK must already have left the client.
        while (peer.pending() == 0 && peer.receiveBlocking(2000ms)) {
        }
        auto ack = peer.next(0ms);
        // 0x0105 is the identifier of the PUBLISH sent below, so only its PUBACK counts.
        ackSeenInOnMsg = ack && hex(*ack) == hex(idPacket(0x40, 0x0105));
    };
    peer.send(publishPacket(0x32, "/print/1", 0x0105, "{}"));
    ASSERT_TRUE(test::waitUntil([&] { return ackSeenInOnMsg; }, kWait));
}

// A received script, the replies it must produce in order and the messages
// delivered to the owner. Each script ends with a marker PUBLISH (QoS 1, id
// 0xFFFF, topic "end"); once the marker has reached OnMsg everything before
// it has been answered, and a PINGREQ asked for then closes the replies.
struct FlowCase {
    const char *name;
    std::string script;
    std::vector<std::string> replies;
    std::vector<Received> delivered;
};

// Its PUBACK with identifier 0xFFFF is filtered out of the collected replies below.
const std::string kMarker = publishPacket(0x32, "end", 0xFFFF, "");

class MqttReceiveFlows : public MqttSessionWithPeer, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(MqttReceiveFlows, RepliesAndDeliversExactlyAsTheQosRequires)
{
    const FlowCase &c = GetParam();
    goOnline();
    peer.send(c.script + kMarker);
    // The marker's delivery shows every packet before it has been handled, because the client
    // handles packets in order.
    ASSERT_TRUE(test::waitUntil([&] { return !msgs.empty() && msgs.back().topic == "end"; }, kWait));
    // The PINGREQ is sent after every reply to the script, so reaching it means the reply list is
    // complete.
    client.Ping();
    std::vector<std::string> replies;
    for (;;) {
        auto p = peer.next(kWait);
        ASSERT_TRUE(p) << "no PINGREQ";
        if (*p == bytes({0xC0, 0x00}))
            break;
        // The marker's PUBACK belongs to the harness, not to the case under test.
        if (*p != idPacket(0x40, 0xFFFF))
            replies.push_back(hex(*p));
    }
    std::vector<std::string> expected;
    for (const auto &r : c.replies)
        expected.push_back(hex(r));
    EXPECT_EQ(replies, expected);
    // Removes the marker's delivery, leaving only what the case itself produced.
    msgs.pop_back();
    EXPECT_EQ(msgs, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MqttReceiveFlows,
    ::testing::Values(
        FlowCase{"Qos0", publishPacket(0x30, "t", 0, "m0"), {}, {{"t", "m0", 0, false}}},
        FlowCase{"Qos1", publishPacket(0x32, "t", 5, "m1"), {idPacket(0x40, 5)}, {{"t", "m1", 1, false}}},
        FlowCase{"Retained", publishPacket(0x31, "t", 0, "r"), {}, {{"t", "r", 0, true}}},
        FlowCase{"Qos2RepeatedBeforeReleaseIsDeliveredOnce",
                 publishPacket(0x34, "t", 7, "m2") + publishPacket(0x3C, "t", 7, "m2") + idPacket(0x62, 7)
                     + idPacket(0x62, 7),
                 {idPacket(0x50, 7), idPacket(0x50, 7), idPacket(0x70, 7), idPacket(0x70, 7)},
                 {{"t", "m2", 2, false}}},
        FlowCase{"PubRelForUnknownIdStillCompletes", idPacket(0x62, 99), {idPacket(0x70, 99)}, {}},
        FlowCase{"Qos3Ignored", publishPacket(0x36, "t", 0, "x"), {}, {}},
        FlowCase{"PubRecForUnknownIdIsReleased", idPacket(0x50, 42), {idPacket(0x62, 42)}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttSessionWithPeer, OnMsgSpinningTheEventLoopKeepsArrivalOrderAndLosesNothing)
{
    goOnline();
    std::vector<std::string> order;
    client.OnMsg = [&](const std::string &, const std::string &m, TMQTTQOSType, bool) {
        order.push_back("begin " + m);
        // Only message 1 nests; message 2 arrives and waits while the handler for message 1 is
        // still running.
        if (m == "1") {
            // An owner showing a dialog or waiting on a reply runs the event
            // loop here; the next message arrives meanwhile.
            peer.send(publishPacket(0x32, "t", 2, "2"));
            test::spin(200ms);
        }
        order.push_back("end " + m);
    };
    peer.send(publishPacket(0x32, "t", 1, "1"));
    ASSERT_TRUE(test::waitUntil([&] { return order.size() == 4; }, kWait))
        << "the message that came during the nested loop was not delivered";
    // Message 2 starts only after message 1 has ended, even though it arrived during the nested
    // loop.
    EXPECT_EQ(order, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2"}));
    EXPECT_EQ(hex(*peer.nextOfType(4, kWait)), hex(idPacket(0x40, 1)));
    EXPECT_EQ(hex(*peer.nextOfType(4, kWait)), hex(idPacket(0x40, 2)));
}

TEST_F(MqttSessionWithPeer, AThrowingHandlerLosesOnlyItsOwnMessage)
{
    goOnline();
    client.OnMsg = [&](const std::string &t, const std::string &m, TMQTTQOSType q, bool r) {
        if (m == "bad")
            throw std::runtime_error("payload is not JSON");
        msgs.push_back({t, m, q, r});
    };
    // Both packets arrive in one write, so the exception is thrown while the same read is still
    // being processed.
    peer.send(publishPacket(0x32, "t", 1, "bad") + publishPacket(0x32, "t", 2, "good"));
    ASSERT_TRUE(test::waitUntil([&] { return msgs.size() == 1; }, kWait));
    EXPECT_EQ(msgs[0].message, "good");
    // A later message still arrives, so the exception left the client working.
    peer.send(publishPacket(0x30, "t", 0, "later"));
    ASSERT_TRUE(test::waitUntil([&] { return msgs.size() == 2; }, kWait));
}

TEST_F(MqttSessionWithPeer, Qos2MonitorLinesTrackTheStoredMessage)
{
    goOnline();
    // Two copies of the QoS 2 PUBLISH and two PUBRELs for identifier 7, then the marker; its
    // PUBACK (type 4) shows all of them are handled.
    peer.send(publishPacket(0x34, "t", 7, "m") + publishPacket(0x34, "t", 7, "m") + idPacket(0x62, 7)
              + idPacket(0x62, 7) + kMarker);
    ASSERT_TRUE(peer.nextOfType(4, kWait));
    EXPECT_EQ(client.Releasables().Count(), 0u);
    // The first PUBLISH stores the message, the second finds it stored, the first PUBREL delivers
    // and removes it, the second finds nothing.
    const std::vector<std::string> expected{"Message 7 stored and idle.", "Message 7 already stored.",
                                            "REL Message 7 publishing @ EXACTLY_ONCE",
                                            "REL Message 7 removed from storage.",
                                            "REL Message 7 has been already removed from storage."};
    std::vector<std::string> got;
    for (const auto &m : mons)
        if (m.find("Message 7") != std::string::npos)
            got.push_back(m);
    EXPECT_EQ(got, expected);
}

// ---- retries ----

struct RetryCase {
    const char *name;
    int kind; // 0 SUBSCRIBE, 1 PUBLISH QoS 1, 2 PUBLISH QoS 2 past PUBREC
    bool closeClient;
};

class MqttRetries : public MqttSessionWithPeer, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(MqttRetries, ResendWithDupUntilMaxRetriesThenFail)
{
    const RetryCase &c = GetParam();
    // Three ticks of the 10 ms retry tick set in SetUp, so each re-send follows about 30 ms after
    // the previous send.
    client.SetRetryTime(3); // three 10 ms ticks
    client.SetMaxRetries(2);
    std::vector<int> failures;
    client.OnFailure = [&](int reason, bool &close) {
        failures.push_back(reason);
        // The handler's choice decides whether the client closes the link after the failure.
        close = c.closeClient;
    };
    goOnline();

    std::string first;
    int resentType = 0;
    if (c.kind == 0) {
        ASSERT_TRUE(client.Subscribe("a/b", qtAT_LEAST_ONCE));
        first = *peer.nextOfType(8, kWait);
        resentType = 8;
    } else if (c.kind == 1) {
        ASSERT_TRUE(client.Publish("a/b", "m", qtAT_LEAST_ONCE));
        first = *peer.nextOfType(3, kWait);
        resentType = 3;
    } else {
        ASSERT_TRUE(client.Publish("a/b", "m", qtEXACTLY_ONCE));
        const auto pub = peer.nextOfType(3, kWait);
        ASSERT_TRUE(pub);
        // In a PUBLISH to "a/b" the identifier follows the fixed header (2 bytes), the topic
        // length (2) and the topic (3), so it sits in bytes 7 and 8.
        const int id = (static_cast<unsigned char>((*pub)[7]) << 8) | static_cast<unsigned char>((*pub)[8]);
        peer.send(idPacket(0x50, id));
        // Once the PUBREC has arrived, the PUBREL (type 6) is what the client holds and re-sends;
        // the PUBLISH is no longer re-sent.
        first = *peer.nextOfType(6, kWait);
        EXPECT_EQ(hex(first), hex(idPacket(0x62, id)));
        resentType = 6;
    }
    std::string dup = first;
    // DUP is bit 3 of the first byte; each re-send must equal the first packet with only that bit
    // set, e.g. 62 becomes 6A.
    dup[0] = static_cast<char>(dup[0] | 0x08);
    // Two re-sends, matching SetMaxRetries(2), before the failure.
    for (int i = 0; i < 2; ++i) {
        const auto again = peer.nextOfType(resentType, kWait);
        ASSERT_TRUE(again) << "re-send " << i;
        EXPECT_EQ(hex(*again), hex(dup)) << "re-send " << i;
    }
    ASSERT_TRUE(test::waitUntil([&] { return !failures.empty(); }, kWait));
    // One failure is reported, with reason 1.
    EXPECT_EQ(failures, std::vector<int>{1});

    if (c.closeClient) {
        ASSERT_TRUE(peer.waitForDisconnect(kWait));
        ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
        EXPECT_FALSE(offlines[0]);
        // Reopened after the reconnect delay; the exhausted packet stays in
        // flight with its count-down stopped.
        ASSERT_TRUE(peer.waitForConnection(2, kWait));
    } else {
        // 150 ms is fifteen retry ticks, enough for several more re-sends if the count-down were
        // still running.
        test::spin(150ms);
        EXPECT_TRUE(client.Online());
        EXPECT_EQ(failures.size(), 1u);
        while (auto p = peer.next(0ms))
            EXPECT_NE(static_cast<unsigned char>((*p)[0]) >> 4, resentType) << "re-sent after failure: " << hex(*p);
    }
    ASSERT_EQ(client.InFlight().Count(), 1u);
    // Counter 0 is the stopped count-down. Retries reads 3: the two re-sends plus the time-out
    // that ended them.
    EXPECT_EQ(client.InFlight().Items(0)->Counter, 0u);
    EXPECT_EQ(client.InFlight().Items(0)->Retries, 3);
}

INSTANTIATE_TEST_SUITE_P(Table, MqttRetries,
                         ::testing::Values(RetryCase{"SubscribeClosesLink", 0, true},
                                           RetryCase{"PublishQos1KeepsLinkWhenAsked", 1, false},
                                           RetryCase{"PubRelOfQos2", 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttSessionWithPeer, AcknowledgedPacketsLeaveTheStoreAndAreNotResent)
{
    client.SetRetryTime(3);
    goOnline();
    ASSERT_TRUE(client.Publish("t", "1", qtAT_LEAST_ONCE));
    ASSERT_TRUE(client.Publish("t", "2", qtEXACTLY_ONCE));
    ASSERT_TRUE(client.Subscribe("s", qtAT_LEAST_ONCE));
    EXPECT_EQ(client.InFlight().Count(), 3u);
    // Identifiers 1, 2, 3 in order of the calls.
    peer.send(idPacket(0x40, 1) + idPacket(0x50, 2) + bytes({0x90, 0x03, 0x00, 0x03, 0x01}));
    // The PUBREC makes the client send a PUBREL (type 6), which the following PUBCOMP completes.
    ASSERT_TRUE(peer.nextOfType(6, kWait));
    peer.send(idPacket(0x70, 2));
    ASSERT_TRUE(test::waitUntil([&] { return client.InFlight().Count() == 0; }, kWait));
    // Ten retry ticks, more than the three-tick retry time, so any record left behind would have
    // been re-sent.
    test::spin(100ms);
    while (auto p = peer.next(0ms)) {
        const int type = static_cast<unsigned char>((*p)[0]) >> 4;
        EXPECT_TRUE(type != 3 && type != 6 && type != 8) << "re-sent: " << hex(*p);
    }
}

// ---- identifiers and subscriptions ----

TEST_F(MqttSessionWithPeer, IdentifierWrapsTo1AndSkipsIdentifiersInFlight)
{
    // With retry time 0 the PUBLISH stays in flight, keeping identifier 1 taken for the wrap.
    client.SetRetryTime(0); // held without re-sends
    goOnline();
    ASSERT_TRUE(client.Publish("t", "m", qtAT_LEAST_ONCE));
    ASSERT_EQ(client.InFlight().Count(), 1u);
    EXPECT_EQ(client.InFlight().Items(0)->ID, 1);
    std::uint16_t id = 0;
    // Identifiers are used up until 65535; the check against 0 stops the loop if the counter ever
    // gave 0 instead.
    do
        id = client.NextMessageID();
    while (id != 65535 && id != 0);
    ASSERT_EQ(id, 65535);
    ASSERT_TRUE(client.Subscribe("s", qtAT_LEAST_ONCE));
    auto sub = peer.nextOfType(8, kWait);
    ASSERT_TRUE(sub);
    // Bytes 2 and 3 of the SUBSCRIBE hold its identifier, since the remaining length takes one
    // byte. After 65535 comes 1, which is in flight, so 2 is used.
    EXPECT_EQ(hex(sub->substr(2, 2)), "00 02") << "1 is still in flight";

    // PUBACK for 1 and a SUBACK for 2, leaving nothing in flight.
    peer.send(idPacket(0x40, 1) + bytes({0x90, 0x03, 0x00, 0x02, 0x01}));
    ASSERT_TRUE(test::waitUntil([&] { return client.InFlight().Count() == 0; }, kWait));
    do
        id = client.NextMessageID();
    while (id != 65535 && id != 0);
    // With the store empty, the wrap after 65535 gives 1 again.
    EXPECT_EQ(client.NextMessageID(), 1);
}

TEST_F(MqttSessionWithPeer, GrantedQosIsWhatTheNextResubscriptionAsksFor)
{
    client.SetAutoSubscribe(true);
    goOnline();
    ASSERT_TRUE(client.Subscribe(TMQTTTopicList{{"x", qtAT_LEAST_ONCE}, {"y", qtEXACTLY_ONCE}}));
    const auto sub = peer.nextOfType(8, kWait);
    ASSERT_TRUE(sub);
    // SUBSCRIBE 0x82 with remaining length 10: identifier 2 bytes, "x" 3, QoS 1, "y" 3, QoS 1.
    EXPECT_EQ(hex(*sub), hex(bytes({0x82, 0x0A, 0x00, 0x01}) + str("x") + bytes({0x01}) + str("y") + bytes({0x02})));
    ASSERT_EQ(client.Subscriptions().size(), 2u);
    // The values pack identifier, index in the request and requested QoS: 0x00010102 is identifier
    // 1, index 1, QoS 2.
    EXPECT_EQ(client.Subscriptions()[0].Value, 0x00010001u);
    EXPECT_EQ(client.Subscriptions()[1].Value, 0x00010102u);

    // SUBACK for identifier 1 granting QoS 0 to "x" and QoS 2 to "y".
    peer.send(bytes({0x90, 0x04, 0x00, 0x01, 0x00, 0x02}));
    ASSERT_TRUE(test::waitUntil([&] { return client.InFlight().Count() == 0; }, kWait));
    // After the SUBACK the identifier is gone, 0xFF sits in the index byte and the low byte holds
    // the granted QoS.
    EXPECT_EQ(client.Subscriptions()[0].Value, 0xFF00u);
    EXPECT_EQ(client.Subscriptions()[1].Value, 0xFF02u);

    // Dropping the link makes the client reconnect and, with auto-subscribe on, subscribe again.
    peer.drop();
    ASSERT_TRUE(peer.waitForConnection(2, kWait));
    ASSERT_TRUE(test::waitUntil([&] { return onlines == 2; }, kWait));
    const auto again1 = peer.nextOfType(8, kWait);
    const auto again2 = peer.nextOfType(8, kWait);
    ASSERT_TRUE(again1 && again2);
    // Each topic goes in its own SUBSCRIBE (identifiers 2 and 3, length 2 + 3 + 1 = 6) at the
    // granted QoS: "x" asks for 0 now, not the 1 it first asked for.
    EXPECT_EQ(hex(*again1), hex(bytes({0x82, 0x06, 0x00, 0x02}) + str("x") + bytes({0x00})));
    EXPECT_EQ(hex(*again2), hex(bytes({0x82, 0x06, 0x00, 0x03}) + str("y") + bytes({0x02})));
    // Re-subscribing does not touch the stored values.
    EXPECT_EQ(client.Subscriptions()[0].Value, 0xFF00u);
}

// ---- store bounds ----

// Occurrences of a text in the daily log so far.
int logCount(const std::string &what)
{
    // dailyLogText writes queued lines first, so the count includes lines logged just before.
    const std::string log = test::dailyLogText();
    int n = 0;
    // The search resumes one past each hit, so overlapping occurrences count too.
    for (auto pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1))
        ++n;
    return n;
}

// Identifiers of the in-flight records in store order, which is the order they were added in.
std::vector<int> inFlightIds(const TMQTTClient &client)
{
    std::vector<int> ids;
    for (std::size_t i = 0; i < client.InFlight().Count(); ++i)
        ids.push_back(client.InFlight().Items(i)->ID);
    return ids;
}

// QoS 2 messages that never see their PUBREL (a broker that lost its session)
// fill Releasables; the oldest make room for new ones. The broker sees the
// same PUBRECs and PUBCOMPs as without the bound.
struct ReleaseBoundCase {
    const char *name;
    std::size_t maxMessages;
    std::size_t maxBytes;
    std::vector<std::string> payloads; // identifiers 1, 2, ... on topic "t"
    std::vector<int> kept;
};

class MqttReleasablesBound : public MqttSessionWithPeer, public ::testing::WithParamInterface<ReleaseBoundCase> {};

TEST_P(MqttReleasablesBound, OldestMessagesMakeRoomAndTheWireStaysTheSame)
{
    const ReleaseBoundCase &c = GetParam();
    const std::string logLine = "waiting for PUBREL reached the limit";
    // The daily log lives for the whole executable, so only lines added by this test count.
    const int logsBefore = logCount(logLine);
    client.SetMaxReleasables(c.maxMessages);
    client.SetMaxReleasableBytes(c.maxBytes);
    goOnline();

    // Sends the script behind which a marker is delivered, then collects the
    // replies up to a PINGREQ asked for after the marker.
    int markers = 0;
    // Returns the hex of every reply before the PINGREQ, leaving out the marker's PUBACK.
    auto exchange = [&](const std::string &script) {
        peer.send(script + kMarker);
        // Each exchange adds one marker, so the wait is for this exchange's own marker and not an
        // earlier one.
        ++markers;
        EXPECT_TRUE(test::waitUntil(
            [&] { return std::count_if(msgs.begin(), msgs.end(), [](auto &m) { return m.topic == "end"; }) == markers; },
            kWait));
        client.Ping();
        std::vector<std::string> replies;
        // If no PINGREQ arrives within kWait, the loop ends with what it has and the comparison
        // reports the gap.
        while (auto p = peer.next(kWait)) {
            if (*p == bytes({0xC0, 0x00}))
                break;
            if (*p != idPacket(0x40, 0xFFFF))
                replies.push_back(hex(*p));
        }
        return replies;
    };

    std::string publishes, releases;
    std::vector<std::string> recs, comps;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        publishes += publishPacket(0x34, "t", id, c.payloads[i]);
        releases += idPacket(0x62, id);
        recs.push_back(hex(idPacket(0x50, id)));
        comps.push_back(hex(idPacket(0x70, id)));
    }
    // Every QoS 2 PUBLISH gets its PUBREC whether or not the store keeps it.
    EXPECT_EQ(exchange(publishes), recs);
    std::vector<int> held;
    for (std::size_t i = 0; i < client.Releasables().Count(); ++i)
        held.push_back(client.Releasables().Items(i)->ID);
    EXPECT_EQ(held, c.kept);
    EXPECT_LE(client.Releasables().Count(), c.maxMessages);

    // The kept messages are delivered here, between the two markers, because a QoS 2 message
    // reaches OnMsg on its PUBREL.
    EXPECT_EQ(exchange(releases), comps) << "every PUBREL is completed, held or not";
    std::vector<Received> expected{{"end", "", 1, false}};
    for (int id : c.kept)
        expected.push_back({"t", c.payloads[static_cast<std::size_t>(id) - 1], 2, false});
    expected.push_back({"end", "", 1, false});
    EXPECT_EQ(msgs, expected);
    EXPECT_EQ(client.Releasables().Count(), 0u);
    const bool dropped = c.kept.size() < c.payloads.size();
    // Several drops in one overflow, as in ByCount, still give a single log line.
    EXPECT_EQ(logCount(logLine) - logsBefore, dropped ? 1 : 0) << "one daily-log line when the limit is reached";
}

// One megabyte, so the byte bound never applies in the ByCount case.
constexpr std::size_t kBig = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, MqttReleasablesBound,
    ::testing::Values(ReleaseBoundCase{"WithinTheLimitsNothingIsDropped", 3, 15, {"aaaa", "bbbb", "cccc"}, {1, 2, 3}},
                      ReleaseBoundCase{"ByCount", 3, kBig, {"m1", "m2", "m3", "m4", "m5"}, {3, 4, 5}},
                      // topic and payload count: 1 + 4 bytes each
                      ReleaseBoundCase{"ByBytes", 100, 10, {"aaaa", "bbbb", "cccc"}, {2, 3}},
                      ReleaseBoundCase{"OneAboveTheByteLimitIsKeptAlone", 100, 10, {"aaaa", std::string(20, 'x')}, {2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttSessionWithPeer, InFlightDropsPacketsThatStoppedFirstThenTheOldest)
{
    const std::string logLine = "waiting for acknowledgement reached the limit";
    const int logsBefore = logCount(logLine);
    client.SetMaxInFlight(4);
    client.SetRetryTime(2);
    // With no retries allowed, the first time-out of each packet stops its count-down and reports
    // a failure, so packets 1 and 2 end up stopped.
    client.SetMaxRetries(0); // the first time-out uses up the retries
    int failures = 0;
    client.OnFailure = [&](int, bool &close) {
        ++failures;
        close = false;
    };
    goOnline();
    ASSERT_TRUE(client.Publish("t", "1", qtAT_LEAST_ONCE));
    ASSERT_TRUE(client.Publish("t", "2", qtAT_LEAST_ONCE));
    ASSERT_TRUE(test::waitUntil([&] { return failures == 2; }, kWait));
    // 1000 ticks of 10 ms is ten seconds, longer than the test, so 3 and 4 neither time out nor
    // get re-sent.
    client.SetRetryTime(1000); // the next ones keep counting down
    ASSERT_TRUE(client.Publish("t", "3", qtAT_LEAST_ONCE));
    ASSERT_TRUE(client.Publish("t", "4", qtAT_LEAST_ONCE));
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{1, 2, 3, 4}));
    // Four records in a store of four is still within the limit, so nothing is logged yet.
    EXPECT_EQ(logCount(logLine), logsBefore) << "full is not over the limit";

    ASSERT_TRUE(client.Publish("t", "5", qtAT_LEAST_ONCE));
    // The fifth publish overflows; 1 is both stopped and oldest and goes.
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{2, 3, 4, 5}));
    ASSERT_TRUE(client.Publish("t", "6", qtAT_LEAST_ONCE));
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{3, 4, 5, 6})) << "stopped packets go first";
    ASSERT_TRUE(client.Publish("t", "7", qtAT_LEAST_ONCE));
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{4, 5, 6, 7})) << "then the oldest";
    EXPECT_EQ(logCount(logLine) - logsBefore, 1) << "one line while the store stays full";

    // Each PUBLISH went out once, as without the bound.
    client.Ping();
    std::vector<std::string> sent;
    while (auto p = peer.next(kWait)) {
        if (*p == bytes({0xC0, 0x00}))
            break;
        sent.push_back(hex(*p));
    }
    std::vector<std::string> expected;
    // Identifiers 1 to 7 carry payloads "1" to "7", each sent exactly once.
    for (int id = 1; id <= 7; ++id)
        expected.push_back(hex(publishPacket(0x32, "t", id, std::to_string(id))));
    EXPECT_EQ(sent, expected);

    // A late acknowledgement of a dropped packet finds nothing; one of a held
    // packet gives the store room, and the next overflow is logged again.
    peer.send(idPacket(0x40, 1) + idPacket(0x40, 4));
    ASSERT_TRUE(test::waitUntil([&] { return client.InFlight().Count() == 3; }, kWait));
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{5, 6, 7}));
    ASSERT_TRUE(client.Publish("t", "8", qtAT_LEAST_ONCE));
    // Publish 8 fills the store to four; publish 9 overflows it again, dropping the oldest, 5, and
    // logging a second line.
    ASSERT_TRUE(client.Publish("t", "9", qtAT_LEAST_ONCE));
    EXPECT_EQ(inFlightIds(client), (std::vector<int>{6, 7, 8, 9}));
    EXPECT_EQ(logCount(logLine) - logsBefore, 2);
}

// ---- keep-alive and PINGRESP time-out ----

struct PingCase {
    const char *name;
    std::uint16_t keepAlive;
    bool peerAnswers;
    bool linkSurvives;
};

class MqttKeepAlive : public MqttSessionWithPeer, public ::testing::WithParamInterface<PingCase> {};

TEST_P(MqttKeepAlive, SilentPeerIsTakenForDead)
{
    const PingCase &c = GetParam();
    TMQTTTimings t = client.Timings();
    t.KeepAliveUnit = 100ms; // PINGREQ after 75 ms idle, time-out 150 ms after it
    client.SetTimings(t);
    client.SetKeepAlive(c.keepAlive);
    peer.autoPingResp = c.peerAnswers;
    goOnline();
    if (c.linkSurvives) {
        // With PINGREQs every 75 ms of idle time, 700 ms allows several answered pings; at least
        // three leaves slack for scheduling.
        test::spin(700ms);
        EXPECT_TRUE(client.Online());
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_TRUE(offlines.empty());
        // With keep-alive 0 no PINGREQ is sent, and the silent peer is never taken for dead.
        if (c.keepAlive == 0)
            EXPECT_EQ(peer.pingsReceived(), 0);
        else
            EXPECT_GE(peer.pingsReceived(), 3);
    } else {
        ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
        EXPECT_FALSE(offlines[0]);
        EXPECT_TRUE(peer.waitForDisconnect(kWait));
        // The link closes 150 ms after an unanswered PINGREQ, as a non-graceful close.
        EXPECT_TRUE(hasMon("No packet since the PINGREQ; closing the link"));
        EXPECT_TRUE(peer.waitForConnection(2, kWait)) << "reconnects after the reconnect delay";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MqttKeepAlive,
                         ::testing::Values(PingCase{"AnsweredPingsKeepTheLink", 1, true, true},
                                           PingCase{"UnansweredPingClosesTheLink", 1, false, false},
                                           PingCase{"KeepAliveZeroSendsNoPing", 0, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttSessionWithPeer, EverySendPostponesThePing)
{
    TMQTTTimings t = client.Timings();
    t.KeepAliveUnit = 400ms; // PINGREQ after 300 ms without a send
    client.SetTimings(t);
    client.SetKeepAlive(1);
    goOnline();
    QTimer publisher;
    // A QoS 0 publish every 20 ms keeps the link from ever being idle for the 300 ms that would
    // trigger a PINGREQ.
    QObject::connect(&publisher, &QTimer::timeout, [&] { (void)client.Publish("t", "busy", qtAT_MOST_ONCE); });
    publisher.start(20);
    test::spin(1000ms);
    publisher.stop();
    EXPECT_EQ(peer.pingsReceived(), 0) << "a link that sends needs no PINGREQ";
    // Once the publishes stop, the idle link sends a PINGREQ after 300 ms.
    ASSERT_TRUE(test::waitUntil([&] { return peer.pingsReceived() > 0; }, kWait)) << "an idle link pings";
}

// ---- link-level failures ----

TEST_F(MqttSessionWithPeer, RefusedConnAckSwitchesTheSessionOff)
{
    // CONNACK return code 5, which the client reports as not authorised.
    peer.autoConnAck = 5;
    client.Activate(true);
    ASSERT_TRUE(test::waitUntil([&] { return !client.Enabled(); }, kWait));
    // One change for the Activate and one for the client switching itself off after the refusal.
    EXPECT_EQ(enableChanges, 2);
    EXPECT_TRUE(hasMon("Connection NOT AUTHORISED"));
    test::spin(200ms); // four reconnect delays
    // A disabled client does not reconnect, so the single connection is the refused one.
    EXPECT_EQ(peer.connections(), 1);
    // The refusal reached neither OnOnline nor OnOffline, since the link never went online.
    EXPECT_EQ(onlines, 0);
    EXPECT_TRUE(offlines.empty());
}

struct MalformedCase {
    const char *name;
    std::string input;
};

class MqttMalformedInput : public MqttSessionWithPeer, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MqttMalformedInput, ClosesTheLinkAndReconnects)
{
    // The 1024-byte limit is what makes the second malformed case too large.
    client.SetMaxPacketSize(1024);
    goOnline();
    // The message behind the bad bytes must not be delivered: the stream is
    // out of step.
    peer.send(GetParam().input + publishPacket(0x30, "t", 0, "after"));
    ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
    EXPECT_FALSE(offlines[0]);
    ASSERT_TRUE(peer.waitForConnection(2, kWait));
    ASSERT_TRUE(test::waitUntil([&] { return client.Online(); }, kWait));
    EXPECT_TRUE(msgs.empty());
    // The new connection reads from a clean parser.
    peer.send(publishPacket(0x30, "t", 0, "fresh"));
    ASSERT_TRUE(test::waitUntil([&] { return msgs.size() == 1; }, kWait));
    EXPECT_EQ(msgs[0].message, "fresh");
}

INSTANTIATE_TEST_SUITE_P(Table, MqttMalformedInput,
                         ::testing::Values(MalformedCase{"FifthLengthByte", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
                                           MalformedCase{"AboveMaxPacketSize", bytes({0x30, 0x81, 0x08})}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttSessionWithPeer, DeactivateSendsDisconnectAndDoesNotReconnect)
{
    goOnline();
    client.Activate(false);
    EXPECT_EQ(enableChanges, 2);
    const auto disc = peer.nextOfType(14, kWait);
    ASSERT_TRUE(disc);
    // DISCONNECT is E0 00, sent before the socket closes.
    EXPECT_EQ(hex(*disc), "E0 00");
    ASSERT_TRUE(peer.waitForDisconnect(kWait));
    ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
    EXPECT_TRUE(offlines[0]) << "our own DISCONNECT is a graceful close";
    // Four reconnect delays pass with no new connection, because the session is switched off.
    test::spin(200ms);
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(MqttSessionWithPeer, CleanSessionDropsWhatWasInFlight)
{
    client.SetClean(true);
    // Retry time 0 keeps the QoS 1 PUBLISH in flight without re-sends.
    client.SetRetryTime(0);
    goOnline();
    ASSERT_TRUE(client.Publish("t", "m", qtAT_LEAST_ONCE));
    // The client answers this QoS 2 PUBLISH with a PUBREC (type 5) and holds the message in
    // Releasables until a PUBREL.
    peer.send(publishPacket(0x34, "t", 3, "held"));
    ASSERT_TRUE(peer.nextOfType(5, kWait));
    EXPECT_EQ(client.InFlight().Count(), 1u);
    EXPECT_EQ(client.Releasables().Count(), 1u);
    peer.drop();
    ASSERT_TRUE(peer.waitForConnection(2, kWait));
    ASSERT_TRUE(test::waitUntil([&] { return onlines == 2; }, kWait));
    // Reconnecting with a clean session empties both stores.
    EXPECT_EQ(client.InFlight().Count(), 0u);
    EXPECT_EQ(client.Releasables().Count(), 0u);
}

// A listener whose one-place accept queue is taken by a connection of its
// own: the kernel drops every further SYN unanswered, as a network whose
// link is down does. open() takes the queue's connections off again.
class SilentNetwork {
public:
    ~SilentNetwork()
    {
        // Closing the listener also drops whatever connections are still queued on it.
        for (int fd : {m_filler, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    bool start()
    {
        // Non-blocking, so accept() in accepted() returns at once when the queue is empty.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Port 0 stays in sin_port so the system picks a free port, which getsockname then reads
        // back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // A backlog of 0 still admits one pending connection, the filler made below, after which
        // further SYNs get no answer.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // The blocking connect completes because the queue still has room for this one connection.
        return m_filler >= 0 && ::connect(m_filler, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    int port() const { return m_port; }
    void open() { m_open = true; }
    // Connections accepted since open(), the filler's not counted.
    int accepted()
    {
        // Nothing is accepted before open(), so the filler keeps the queue full until then.
        while (m_open) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                break;
            ::close(fd);
            ++m_accepted;
        }
        // The filler is the first connection accepted, hence the subtraction; the result is never
        // negative.
        return std::max(0, m_accepted - 1);
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
    bool m_open = false;
    int m_accepted = 0;
};

// While the network swallows the SYNs, each attempt is given up after the
// connect time-out and made again at once, so the link is back as soon as
// the network is; a broker that refuses still gets the reconnect delay.
TEST_F(MqttSessionWithPeer, UnansweredConnectsAreMadeAgainAtOnceRefusedOnesWaitTheReconnectDelay)
{
    TMQTTTimings t = client.Timings();
    // A 20 s reconnect delay makes any reconnect within the test's waits come from the connect
    // time-out path.
    t.ReconnectDelay = 20s;
    t.ConnectTimeout = 100ms;
    client.SetTimings(t);
    auto attempts = [this](int port) {
        const std::string line = "Connecting to 127.0.0.1 on Port " + std::to_string(port);
        return std::count(mons.begin(), mons.end(), line);
    };

    SilentNetwork net;
    ASSERT_TRUE(net.start());
    client.SetPort(net.port());
    client.Activate(true);
    // Three attempts within five seconds are possible only if an unanswered connect is retried at
    // once and not after the 20 s delay.
    ASSERT_TRUE(test::waitUntil([&] { return attempts(net.port()) >= 3; }, kWait))
        << attempts(net.port()) << " attempts within " << kWait.count() << " s";
    EXPECT_TRUE(hasMon("No answer to the connect; trying again"));
    net.open();
    // The first attempt after open() is accepted; accepted() counts it once the filler is
    // subtracted.
    EXPECT_TRUE(test::waitUntil([&] { return net.accepted() >= 1; }, kWait)) << "the network came back unseen";
    client.Activate(false);

    // A refused connect is an answer: one attempt, then the delay.
    const int closed = [] {
        // The listener closes when this object leaves the lambda, so its port then refuses
        // connections.
        SilentNetwork gone;
        return gone.start() ? gone.port() : 0;
    }();
    ASSERT_NE(closed, 0);
    // Cleared so the count below only sees attempts made against the closed port.
    mons.clear();
    client.SetPort(closed);
    client.Activate(true);
    test::spin(1500ms);
    // 1.5 s is well inside the 20 s reconnect delay, so a refused connect makes exactly one
    // attempt.
    EXPECT_EQ(attempts(closed), 1);
}

// A restart (the owner's watchdog switches an offline session off and on)
// connects after the connect delay: the close of the link it replaces does
// not push the attempt out to the reconnect delay.
TEST_F(MqttSessionWithPeer, ARestartConnectsAfterTheConnectDelayNotTheReconnectDelay)
{
    TMQTTTimings t = client.Timings();
    // With a 20 s reconnect delay, a connection within kWait can only come from the connect delay.
    t.ReconnectDelay = 20s;
    client.SetTimings(t);
    goOnline();
    client.Activate(false);
    client.Activate(true);
    EXPECT_TRUE(peer.waitForConnection(2, kWait));
    EXPECT_TRUE(test::waitUntil([&] { return onlines == 2; }, kWait));
}

// ---- without a link ----

TEST(MqttSessionOffline, SubscriptionValuesPackIdentifierIndexAndQos)
{
    TMQTTClient client;
    EXPECT_FALSE(client.Subscribe("", qtAT_LEAST_ONCE));
    EXPECT_FALSE(client.Subscribe(TMQTTTopicList{}));
    // An MQTT string length has 16 bits, so a topic of 65536 bytes cannot be sent.
    EXPECT_FALSE(client.Subscribe(std::string(65536, 't'), qtAT_LEAST_ONCE));
    EXPECT_TRUE(client.Subscriptions().empty());

    ASSERT_TRUE(client.Subscribe("/print/1", qtAT_LEAST_ONCE));
    ASSERT_EQ(client.Subscriptions().size(), 1u);
    // Identifier in the high 16 bits, index in the request in the next byte, QoS in the low byte:
    // 0x00010001 is identifier 1, index 0, QoS 1.
    EXPECT_EQ(client.Subscriptions()[0].Value, 0x00010001u) << "identifier 1 is the first";
    ASSERT_TRUE(client.Subscribe("/print/1", qtAT_MOST_ONCE));
    ASSERT_EQ(client.Subscriptions().size(), 1u) << "same topic replaces its entry";
    // The repeated subscription took identifier 2 and asks for QoS 0.
    EXPECT_EQ(client.Subscriptions()[0].Value, 0x00020000u);

    TMQTTTopicList many;
    for (int i = 0; i < 300; ++i)
        many.push_back({"m/" + std::to_string(i), qtEXACTLY_ONCE});
    ASSERT_TRUE(client.Subscribe(many));
    ASSERT_EQ(client.Subscriptions().size(), 301u);
    // The 300 topics share one request with identifier 3; entry 1 is index 0 of that request at
    // QoS 2.
    EXPECT_EQ(client.Subscriptions()[1].Value, 0x00030002u);
    // 0x0003FE02 is identifier 3, index 0xFE = 254, QoS 2.
    EXPECT_EQ(client.Subscriptions()[255].Value, 0x0003FE02u) << "index 254 still fits";
    // Entry 256 is index 255 in the request; its value holds only the QoS.
    EXPECT_EQ(client.Subscriptions()[256].Value, 0x2u) << "the 256th entry keeps just its QoS";

    ASSERT_TRUE(client.Unsubscribe("m/0"));
    EXPECT_EQ(client.Subscriptions().size(), 300u);
    EXPECT_FALSE(client.Unsubscribe(std::vector<std::string>{}));
    // Subscribes took identifiers 1, 2 and 3 and the UNSUBSCRIBE took 4; the empty one took none,
    // so 5 is next.
    EXPECT_EQ(client.NextMessageID(), 5) << "the UNSUBSCRIBE took 4; empty requests take none";
}

TEST(MqttStores, IdentifierIndexAndByteCountFollowEveryChange)
{
    TMQTTPacketStore packets;
    // Two records may share an identifier; Holds stays true until none is left.
    packets.AddPacket(7, "a", 0, 0);
    packets.AddPacket(7, "b", 0, 0);
    packets.AddPacket(9, "c", 0, 0);
    EXPECT_TRUE(packets.Holds(7) && packets.Holds(9));
    EXPECT_FALSE(packets.Holds(8));
    packets.DelPacket(7);
    EXPECT_TRUE(packets.Holds(7)) << "a second record has the identifier";
    EXPECT_EQ(packets.GetPacket(7)->Msg, "a") << "DelPacket searches from the back";
    TMQTTPacketStore copy;
    copy.Assign(packets);
    EXPECT_TRUE(copy.Holds(7) && copy.Holds(9));
    // Remove returns non-null for a held record and updates the identifier index.
    EXPECT_NE(packets.Remove(packets.GetPacket(7)), nullptr);
    EXPECT_FALSE(packets.Holds(7));
    EXPECT_EQ(packets.GetPacket(7), nullptr);
    EXPECT_TRUE(copy.Holds(7)) << "a copy keeps its own index";
    copy.Clear();
    EXPECT_FALSE(copy.Holds(9));
    EXPECT_EQ(copy.GetPacket(9), nullptr);

    TMQTTMessageStore messages;
    messages.AddMsg(1, "topic", "12345", qtEXACTLY_ONCE, 0, 0, false);
    messages.AddMsg(2, "t", "", qtEXACTLY_ONCE, 0, 0, false);
    // Bytes counts topic and payload: 5 + 5 for message 1 plus 1 + 0 for message 2 makes 11.
    EXPECT_EQ(messages.Bytes(), 11u);
    TMQTTMessageStore mcopy;
    mcopy.Assign(messages);
    EXPECT_EQ(mcopy.Bytes(), 11u);
    messages.DelMsg(1);
    // Removing message 1 takes away its 10 bytes, leaving 1.
    EXPECT_EQ(messages.Bytes(), 1u);
    (void)messages.Remove(messages.GetMsg(2));
    EXPECT_EQ(messages.Bytes(), 0u);
    mcopy.Clear();
    EXPECT_EQ(mcopy.Bytes(), 0u);
}

TEST(MqttSessionOffline, LocalBounceDeliversOwnPublicationsOnSubscribedTopics)
{
    TMQTTClient client;
    std::vector<Received> msgs;
    client.OnMsg = [&](const std::string &t, const std::string &m, TMQTTQOSType q, bool r) {
        msgs.push_back({t, m, q, r});
    };
    ASSERT_TRUE(client.Subscribe("a/+", qtAT_LEAST_ONCE));
    // Without a link Publish returns false, and with LocalBounce off nothing is delivered either.
    EXPECT_FALSE(client.Publish("a/b", "m", qtAT_LEAST_ONCE)) << "not sent: no link";
    EXPECT_TRUE(msgs.empty()) << "LocalBounce is off by default";
    client.SetLocalBounce(true);
    // The message matches the subscription "a/+", so it is delivered locally even though the send
    // fails; the retained request does not show in the delivery.
    EXPECT_FALSE(client.Publish("a/b", "m", qtAT_LEAST_ONCE, true));
    // "c/d" matches no subscription, so nothing is delivered.
    EXPECT_FALSE(client.Publish("c/d", "x", qtAT_MOST_ONCE));
    EXPECT_EQ(msgs, (std::vector<Received>{{"a/b", "m", 1, false}}));
    EXPECT_EQ(client.InFlight().Count(), 0u) << "nothing is kept for a link that is down";
}

} // namespace
} // namespace ktv
