#pragma once
// TMQTTClient: the push-channel session of both programs. It keeps one TCP
// connection to the MQTT broker, connects and reconnects, keeps the link
// alive, subscribes topics and re-subscribes them after every reconnection,
// receives application messages at QoS 0, 1 and 2 and re-sends packets the
// broker has not acknowledged.
//
// Threads: everything runs on the Qt event loop of the thread that created
// the client (the main thread in the programs). Socket events and the
// session's timers arrive there and every event below is raised there.
// Other threads must not call it. Nothing blocks: sends are handed to the
// socket and flushed without waiting.
//
// Life cycle: disabled -> Activate(true) -> connecting (after ConnectDelay)
// -> CONNECT sent -> CONNACK 0 -> online (OnOnline; the retry tick runs;
// with AutoSubscribe the whole subscription list is sent again). When an
// online link closes, OnOffline is raised and, while enabled, the next
// connect attempt follows ReconnectDelay (6 s) after the close; an attempt
// left unanswered for ConnectTimeout (3 s) is given up and made again at
// once. A restart by Activate(false) then Activate(true) connects after
// ConnectDelay, however the old link's close falls. A refused
// CONNACK switches the session off. Activate(false) sends DISCONNECT if
// connected, closes the link and stops every timer.
//
// Host, port, client id, keep-alive, retry time, max retries, clean session
// and credentials are read at each connect; set them before Activate(true).
//
// Bounded stores. InFlight holds at most MaxInFlight packets (default 1024)
// and Releasables at most MaxReleasables messages (default 1024) of at most
// MaxReleasableBytes topic and payload bytes together (default 16 MiB). In
// normal work a handful of SUBSCRIBEs wait for their SUBACK and a QoS 2
// message waits a round trip for its PUBREL, far below the limits; they are
// reached only when the broker stops answering or forgets a session. Then
// the oldest record makes room: in InFlight first the oldest packet whose
// count-down has stopped (retries used up, or no RetryTime), which is never
// sent again and only keeps its identifier out of use, else the oldest
// packet; in Releasables the oldest message, whose PUBREL is then answered
// with a PUBCOMP and nothing is delivered. The packets sent are the same
// either way. The first record dropped after a store fills writes one
// daily-log line; the next line waits until the store has had room again.
//
// Events may call back into the client (Subscribe, Activate ...) but must not
// destroy it; use deleteLater for that. An exception thrown by OnMsg is
// caught and written to the daily log; the other events must not throw.

#include "mqtt/MQTTTypes.h"
#include "mqtt/TMQTTMessageStore.h"
#include "mqtt/TMQTTPacketStore.h"
#include "mqtt/TMQTTParser.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QTcpSocket;
class QTimer;

namespace ktv {

// One entry of the subscription list. Value: bits 31-16 the identifier of
// the SUBSCRIBE that carried the topic, bits 15-8 the topic's index in it,
// bits 1-0 the QoS asked for; once the SUBACK arrives, 0xFF00 plus the QoS
// granted. Only the low two bits are read as the QoS afterwards.
struct TMQTTSubscription {
    std::string Topic;
    std::uint32_t Value = 0;

    TMQTTQOSType Qos() const { return static_cast<TMQTTQOSType>(Value & 3); }
};

// Durations behind the session's timers. The defaults are the production
// values; tests shrink them so that retry and keep-alive rules run in
// milliseconds.
struct TMQTTTimings {
    std::chrono::milliseconds ConnectDelay{100};    // Activate(true) -> first connect
    std::chrono::milliseconds ReconnectDelay{6000}; // link closed -> next connect
    // A connect the network leaves unanswered (a cable out, a link down: the
    // SYNs vanish) is given up after this and tried again at once, so the
    // push link is back within seconds of the network. Left to itself the
    // system would wait out its SYN back-off, by then a minute or more. A
    // refused connect (a broker that is down) still waits ReconnectDelay.
    std::chrono::milliseconds ConnectTimeout{3000};
    std::chrono::milliseconds RetryTick{100};       // one unit of RetryTime
    std::chrono::milliseconds KeepAliveUnit{1000};  // one unit of KeepAlive
};

class TMQTTClient : public QObject {
public:
    explicit TMQTTClient(QObject *parent = nullptr);
    ~TMQTTClient() override;
    TMQTTClient(const TMQTTClient &) = delete;
    TMQTTClient &operator=(const TMQTTClient &) = delete;

    // ---- events (unassigned events are not raised) ----
    // Every application message, in the order of arrival. aTopic UTF-8,
    // aMessage raw bytes. The PUBACKs (QoS 1) of everything read in one go
    // are handed to the socket together before the first of those messages
    // is raised; a QoS 2 message is raised on its PUBREL, before the PUBCOMP.
    std::function<void(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetained)>
        OnMsg;
    // A CONNACK with code 0 arrived.
    std::function<void()> OnOnline;
    // A link that was online closed; Graceful when our own DISCONNECT closed it.
    std::function<void(bool Graceful)> OnOffline;
    // After each change made by Activate.
    std::function<void()> OnEnableChange;
    // A packet exhausted its retries (aReason 1). Leave CloseClient true to
    // have the link closed (and reopened after the reconnect delay).
    std::function<void(int aReason, bool &CloseClient)> OnFailure;
    // Before each connect; may change the client id, which is kept.
    std::function<void(std::string &aClientID)> OnClientID;
    // Monitor lines.
    std::function<void(const std::string &aStr)> OnMon;

    // ---- operations ----
    // Starts or stops the session; nothing happens when Enable equals the
    // current state.
    void Activate(bool Enable);
    bool Enabled() const { return FEnable; }
    bool Online() const { return FOnline; }

    // Records the topic in the subscription list (replacing the entry for
    // the same topic) and sends a SUBSCRIBE when the link is up; the list is
    // sent again after every accepted CONNACK when AutoSubscribe is on.
    // False (and nothing recorded) for an empty topic or one too long to
    // encode.
    [[nodiscard]] bool Subscribe(const std::string &aTopic, TMQTTQOSType aQos);
    // One SUBSCRIBE for all entries. An empty list does nothing (false).
    [[nodiscard]] bool Subscribe(const TMQTTTopicList &Topics);
    // Drops the topic from the list and sends an UNSUBSCRIBE. False for an
    // empty topic (or list) or one too long to encode.
    [[nodiscard]] bool Unsubscribe(const std::string &aTopic);
    [[nodiscard]] bool Unsubscribe(const std::vector<std::string> &Topics);
    // With LocalBounce, a message on a subscribed topic is first delivered to
    // OnMsg here. True when the PUBLISH was handed to a connected link; a
    // publication made while the link is down is not kept.
    [[nodiscard]] bool Publish(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos,
                               bool aRetain = false);
    // Sends a PINGREQ now.
    void Ping();
    void SetWill(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain);
    void Mon(const std::string &aStr);
    // The next packet identifier: 1 to 65535, wrapping, never one still in
    // flight. Constant time per identifier skipped; at most MaxInFlight are.
    std::uint16_t NextMessageID();

    // ---- properties ----
    const std::string &ClientID() const { return Parser.ClientID; }
    void SetClientID(const std::string &v) { Parser.ClientID = v; }
    // Seconds; 0 switches PINGREQs off.
    std::uint16_t KeepAlive() const { return Parser.KeepAlive(); }
    void SetKeepAlive(std::uint16_t v) { Parser.SetKeepAlive(v); }
    std::uint16_t MaxRetries() const { return Parser.MaxRetries(); }
    void SetMaxRetries(std::uint16_t v) { Parser.SetMaxRetries(v); }
    // Ticks of RetryTick (100 ms).
    std::uint16_t RetryTime() const { return Parser.RetryTime(); }
    void SetRetryTime(std::uint16_t v) { Parser.SetRetryTime(v); }
    bool Clean() const { return Parser.Clean; }
    void SetClean(bool v) { Parser.Clean = v; }
    bool Broker() const { return FBroker; }
    void SetBroker(bool v) { FBroker = v; }
    bool AutoSubscribe() const { return FAutoSubscribe; }
    void SetAutoSubscribe(bool v) { FAutoSubscribe = v; }
    const std::string &Username() const { return Parser.UserName; }
    void SetUsername(const std::string &v) { Parser.UserName = v; }
    const std::string &Password() const { return Parser.Password; }
    void SetPassword(const std::string &v) { Parser.Password = v; }
    const std::string &Host() const { return FHost; }
    void SetHost(const std::string &v) { FHost = v; }
    int Port() const { return FPort; }
    void SetPort(int v) { FPort = v; }
    bool LocalBounce() const { return FLocalBounce; }
    void SetLocalBounce(bool v) { FLocalBounce = v; }
    // A received packet whose remaining length is above this closes the link
    // (default 4 MiB).
    std::uint32_t MaxPacketSize() const { return Parser.MaxPacketSize(); }
    void SetMaxPacketSize(std::uint32_t v) { Parser.SetMaxPacketSize(v); }
    // When nothing at all arrives within this many keep-alive intervals after
    // a PINGREQ, the link is taken for dead and closed (default 1.5; 0 off).
    double PingRespTimeoutFactor() const { return FPingRespTimeoutFactor; }
    void SetPingRespTimeoutFactor(double v) { FPingRespTimeoutFactor = v; }
    // Store bounds (see the top of this file). Values are clamped to at least
    // 1; MaxInFlight to at most 65534, so a free identifier always exists.
    std::size_t MaxInFlight() const { return FMaxInFlight; }
    void SetMaxInFlight(std::size_t v);
    std::size_t MaxReleasables() const { return FMaxReleasables; }
    void SetMaxReleasables(std::size_t v);
    std::size_t MaxReleasableBytes() const { return FMaxReleasableBytes; }
    void SetMaxReleasableBytes(std::size_t v);
    const TMQTTTimings &Timings() const { return FTimings; }
    void SetTimings(const TMQTTTimings &v) { FTimings = v; }

    // ---- state, for owners and diagnostics ----
    const TMQTTPacketStore &InFlight() const { return FInFlight; }
    const TMQTTMessageStore &Releasables() const { return FReleasables; }
    const std::vector<TMQTTSubscription> &Subscriptions() const { return FSubscriptions; }

private:
    void linkSend(std::uint16_t anID, std::int32_t aRetry, const std::string &aStream);
    void linkConnected();
    void linkData();
    void linkClosed();
    void closeDelayed();
    bool linkConnectedState() const;
    void queueDelivery(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetained);
    void deliverPending();
    void storeSubscription(const std::string &aTopic, std::uint32_t aValue);
    void makeRoomInFlight();
    void makeRoomForRelease(std::size_t aBytes);

    void onConnAck(std::uint8_t aCode);
    void onPublish(std::uint16_t anID, const std::string &aTopic, const std::string &aMessage);
    void onPubRel(std::uint16_t anID);
    void onPubRec(std::uint16_t anID);
    void onSubAck(std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss);

    void timerConnect();
    void timerKeepAlive();
    std::chrono::milliseconds keepAliveSendInterval() const;
    void timerRetry();
    void timerPingResp();
    void timerConnectWait();

    void mon(const char *aPrefix, std::uint16_t anID, const char *aSuffix);

    TMQTTParser Parser;
    TMQTTPacketStore FInFlight;
    TMQTTMessageStore FReleasables;
    std::vector<TMQTTSubscription> FSubscriptions;

    std::uint16_t FMessageID = 0;
    std::string FHost;
    int FPort = 1883;
    bool FEnable = false;
    bool FOnline = false;
    bool FGraceful = false;
    bool FLocalBounce = false;
    bool FAutoSubscribe = false;
    bool FBroker = false;
    double FPingRespTimeoutFactor = 1.5;
    std::size_t FMaxInFlight = 1024;
    std::size_t FMaxReleasables = 1024;
    std::size_t FMaxReleasableBytes = 16u * 1024 * 1024;
    // A store has dropped a record since it last had room: logged once.
    bool FInFlightFullLogged = false;
    bool FReleasablesFullLogged = false;
    TMQTTTimings FTimings;

    QTcpSocket *Link = nullptr;
    QTimer *FTimerConnect = nullptr;   // timer 1
    QTimer *FTimerKeepAlive = nullptr; // timer 2
    QTimer *FTimerRetry = nullptr;     // timer 3
    QTimer *FTimerPingResp = nullptr;  // PINGRESP time-out
    QTimer *FTimerConnectWait = nullptr; // ConnectTimeout of the attempt under way
    // The link closed because its connect was given up: try again at once.
    bool FConnectGivenUp = false;
    // Counts connections, so a close requested for one never hits the next.
    std::uint64_t FLinkGeneration = 0;
    // A close has been requested for the current connection; what still
    // arrives on it is not acted on (an unacknowledged message comes again).
    bool FClosing = false;
    // When the last packet was handed to the link.
    std::chrono::steady_clock::time_point FLastSend;
    // A received message waiting for OnMsg; CompleteID is the PUBCOMP owed
    // after it (QoS 2).
    struct TDelivery {
        std::string Topic;
        std::string Message;
        TMQTTQOSType Qos = qtAT_MOST_ONCE;
        bool Retained = false;
        std::optional<std::uint16_t> CompleteID;
    };
    std::deque<TDelivery> FDeliveries;
    bool FDelivering = false;
    // A received chunk is being parsed: sends are collected, not flushed.
    bool FParsing = false;
    // Set by linkSend when the last packet went out on a connected link.
    bool FLastSendHanded = false;
};

} // namespace ktv
