// The session against a real mosquitto broker started on a free loopback
// port, with mosquitto_pub as an independent publisher.

#include "MqttTestKit.h"

#include "mqtt/TMQTTClient.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <thread>

namespace ktv {
namespace {

using namespace std::chrono_literals;

// A generous upper bound for each wait; the tests only fail on it and never expect to use it up.
constexpr auto kWait = 5s;

// Unlike the scripted tests, the retained flag is not recorded here.
struct Received {
    std::string topic, message;
    int qos;
};

class MqttSessionWithBroker : public ::testing::Test {
protected:
    // Every test starts its own broker on a fresh port, so retained messages and persistent
    // sessions never leak between tests.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.lastError();
        client.SetHost(test::MosquittoBroker::host());
        client.SetPort(broker.port());
        // With auto-subscribe on, the stored subscriptions are sent again after each CONNACK,
        // which the restart test relies on.
        client.SetAutoSubscribe(true);
        TMQTTTimings t;
        // Only the connect delay is shortened; the reconnect delay keeps its default, which the
        // restart test measures.
        t.ConnectDelay = 10ms;
        client.SetTimings(t);
        client.OnMsg = [this](const std::string &t, const std::string &m, TMQTTQOSType q, bool) {
            msgs.push_back({t, m, q});
        };
        client.OnOnline = [this] { ++onlines; };
        client.OnOffline = [this](bool graceful) { offlines.push_back(graceful); };
        client.OnMon = [this](const std::string &s) {
            // rfind from position 0 only matches at the start, so this is a prefix test that
            // records the time of each connection attempt since the clock started.
            if (s.rfind("Connecting to ", 0) == 0)
                connectAttempts.push_back(clock.elapsed());
        };
        clock.start();
    }

    // Ends the session before the broker fixture member is destroyed.
    void TearDown() override { client.Activate(false); }

    // Subscribes, connects and waits until the broker has granted the topic.
    void goOnlineSubscribed(const std::string &topic, TMQTTQOSType qos)
    {
        // Subscribing while offline only records the topic; it reaches the broker through the
        // re-subscription after the CONNACK.
        ASSERT_TRUE(client.Subscribe(topic, qos));
        client.Activate(true);
        ASSERT_TRUE(test::waitUntil([&] { return client.Online(); }, kWait)) << broker.log();
        ASSERT_TRUE(subscribedAsked(topic, qos));
    }

    // The SUBACK has arrived once nothing is in flight: the SUBSCRIBE (sent
    // when online, or by the re-subscription right after the CONNACK) is
    // held until then.
    bool subscribedAsked(const std::string &topic, TMQTTQOSType qos)
    {
        // A matching entry must have both the topic and the requested QoS, so an entry replaced by
        // a later Subscribe at another QoS fails the check.
        const bool listed = std::any_of(client.Subscriptions().begin(), client.Subscriptions().end(),
                                        [&](const TMQTTSubscription &s) { return s.Topic == topic && s.Qos() == qos; });
        return listed
            && test::waitUntil([&] { return client.Online() && client.InFlight().Count() == 0; }, kWait);
    }

    test::MosquittoBroker broker;
    TMQTTClient client;
    QElapsedTimer clock;
    std::vector<Received> msgs;
    std::vector<bool> offlines;
    std::vector<qint64> connectAttempts;
    int onlines = 0;
};

class MqttReceiveFromBroker : public MqttSessionWithBroker, public ::testing::WithParamInterface<int> {};

TEST_P(MqttReceiveFromBroker, EachQosArrivesOnceAndQos1IsAckedBeforeOnMsg)
{
    const auto qos = static_cast<TMQTTQOSType>(GetParam());
    // Each QoS gets its own topic, e.g. "/print/test2" for QoS 2.
    const std::string topic = "/print/test" + std::to_string(qos);
    goOnlineSubscribed(topic, qos);

    bool ackBeforeOnMsg = false;
    client.OnMsg = [&](const std::string &t, const std::string &m, TMQTTQOSType q, bool) {
        msgs.push_back({t, m, q});
        if (q != qtAT_LEAST_ONCE)
            return;
        // The broker logs every packet it receives; the PUBACK must be there
        // while OnMsg is still running.
        const std::string line = "Received PUBACK from " + client.ClientID();
        // The broker is a separate process, so its log grows even though OnMsg blocks the event
        // loop; this polls for up to 200 x 10 ms = 2 s.
        for (int i = 0; i < 200 && !ackBeforeOnMsg; ++i) {
            ackBeforeOnMsg = broker.log().find(line) != std::string::npos;
            if (!ackBeforeOnMsg)
                std::this_thread::sleep_for(10ms);
        }
    };

    // The payload includes non-ASCII bytes and is compared byte for byte below.
    const std::string payload = "{\"PFS_ID\":\"7\",\"note\":\"\xE5\x8E\xA8\xE6\x88\xBF\"}";
    // 0 is mosquitto_pub's exit code for a successful publish; -1 means it did not run.
    ASSERT_EQ(test::mosquittoPub(broker.port(), topic, payload, qos), 0);
    ASSERT_TRUE(test::waitUntil([&] { return !msgs.empty(); }, kWait)) << broker.log();
    // Long enough for a repeated QoS 2 delivery to show up if the flow let
    // one through.
    test::spin(300ms);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, topic);
    EXPECT_EQ(msgs[0].message, payload);
    EXPECT_EQ(msgs[0].qos, qos);
    if (qos == qtAT_LEAST_ONCE) {
        EXPECT_TRUE(ackBeforeOnMsg) << broker.log();
    }
    // The QoS 2 message held until its PUBREL has been released, so nothing stays in Releasables.
    EXPECT_EQ(client.Releasables().Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttReceiveFromBroker, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return "Qos" + std::to_string(info.param); });

TEST_F(MqttSessionWithBroker, BrokerRestartMeansOfflineReconnectAfterSixSecondsAndResubscription)
{
    const std::string topic = "/room/restart";
    goOnlineSubscribed(topic, qtAT_LEAST_ONCE);

    // Killing the broker gives the client an unexpected close, not a DISCONNECT.
    broker.kill();
    ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
    EXPECT_FALSE(offlines[0]);
    const qint64 closedAt = clock.elapsed();
    // The index of the first attempt after the close, used below to measure the delay from
    // closedAt.
    const std::size_t attemptsBefore = connectAttempts.size();
    // The broker stays down for a second, so at least the first reconnect attempt falls in its
    // absence or later.
    test::spin(1s);
    ASSERT_TRUE(broker.start()) << broker.lastError();

    // Twelve seconds covers the six-second reconnect delay plus the broker's start-up.
    ASSERT_TRUE(test::waitUntil([&] { return client.Online(); }, 12s)) << broker.log();
    ASSERT_GT(connectAttempts.size(), attemptsBefore);
    // A QTimer never fires early; the margin only absorbs the scheduling of
    // the close itself.
    EXPECT_GE(connectAttempts[attemptsBefore] - closedAt, 5900);
    // One CONNACK before the kill and one after the restart.
    EXPECT_EQ(onlines, 2);

    // The restarted broker knows nothing; only the client's automatic
    // re-subscription can bring this message.
    ASSERT_TRUE(subscribedAsked(topic, qtAT_LEAST_ONCE));
    ASSERT_EQ(test::mosquittoPub(broker.port(), topic, "after restart", 1), 0);
    ASSERT_TRUE(test::waitUntil([&] { return msgs.size() == 1; }, kWait));
    EXPECT_EQ(msgs[0].message, "after restart");
}

struct OfflineCase {
    const char *name;
    bool clean;
    std::vector<std::string> expected;
};

class MqttOfflineQueue : public MqttSessionWithBroker, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(MqttOfflineQueue, PersistentSessionGetsWhatWasPublishedWhileOffline)
{
    const OfflineCase &c = GetParam();
    const std::string topic = "/print/offline";
    // A client id per case keeps the persistent session of one case from reaching the other in the
    // broker.
    client.SetClientID(std::string("QVEXE_test_") + c.name);
    client.SetClean(c.clean);
    goOnlineSubscribed(topic, qtAT_LEAST_ONCE);

    // A deliberate deactivate is the graceful close checked below.
    client.Activate(false);
    ASSERT_TRUE(test::waitUntil([&] { return offlines.size() == 1; }, kWait));
    EXPECT_TRUE(offlines[0]);
    // The publishes must come after the broker has registered the disconnect, or they would go
    // straight to the live session.
    ASSERT_TRUE(test::waitUntil(
        [&] { return broker.log().find("Client " + client.ClientID() + " disconnected") != std::string::npos; }, kWait))
        << broker.log();

    // Published at QoS 1, so the broker queues them for a persistent QoS 1 subscription.
    for (const char *m : {"m1", "m2", "m3"})
        ASSERT_EQ(test::mosquittoPub(broker.port(), topic, m, 1), 0);

    client.Activate(true);
    ASSERT_TRUE(test::waitUntil([&] { return client.Online(); }, kWait));
    ASSERT_TRUE(subscribedAsked(topic, qtAT_LEAST_ONCE));
    // For the clean case the condition can never hold, so this simply waits the full two seconds
    // for anything the broker might still deliver; the result is ignored on purpose.
    test::waitUntil([&] { return msgs.size() >= c.expected.size() && !c.expected.empty(); }, 2s);
    // The extra spin catches messages beyond the expected ones.
    test::spin(200ms);
    std::vector<std::string> got;
    for (const auto &m : msgs)
        got.push_back(m.message);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MqttOfflineQueue,
                         ::testing::Values(OfflineCase{"CleanOff", false, {"m1", "m2", "m3"}},
                                           OfflineCase{"CleanOn", true, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ktv
