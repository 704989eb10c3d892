#pragma once
// TMQTTParser: the MQTT 3.1 codec ("MQIsdp", protocol level 3) for both
// directions of the protocol. It owns no socket and no timer: the session
// hands it every chunk read from the link, and sends whatever the Send
// operations produce through OnSend.
//
// Receiving: Parse accepts a packet split anywhere and several packets in one
// chunk; each complete packet raises one event. A body of the wrong size for
// its type is dropped silently and the stream stays in step. Input that
// cannot be framed (a remaining length needing a fifth byte, or above
// MaxPacketSize) is malformed: Parse resets the parser, discards the rest of
// the chunk, allocates nothing for the packet and reports the error; the
// owner must then close the link, since the stream is out of step.
//
// Sending: every Send operation rebuilds the one transmit buffer and raises
// OnSend(identifier, 0, packet bytes); the bytes are only valid during the
// call. The operations that carry strings refuse (return false, send
// nothing) a string longer than 65,535 bytes or a packet longer than the
// remaining length can express.
//
// Differences from MQTT 3.1 that peers of this system rely on: the CONNECT
// fixed header is 0x12, and packet type 0 is a second connect packet
// (broker connect) with the body of CONNECT.
//
// Not thread-safe: used from the thread of the session that owns it. Events
// may call Send operations and Reset.

#include "mqtt/MQTTTypes.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class TMQTTParser {
public:
    TMQTTParser();

    // ---- events (unassigned events are not raised) ----
    // Every packet built by a Send operation; anID is its packet identifier,
    // 0 for packets without one.
    std::function<void(std::uint16_t anID, std::int32_t Retry, const std::string &aStream)> OnSend;
    // Monitor text, "P " followed by the line.
    std::function<void(const std::string &aStr)> OnMon;
    // Fixed header of every packet as soon as its first byte is read.
    std::function<void(TMQTTMessageType MsgType, bool Dup, TMQTTQOSType Qos, bool Retain)> OnHeader;
    std::function<void(std::uint8_t aCode)> OnConnAck;
    std::function<void(std::uint16_t anID, const std::string &aTopic, const std::string &aMessage)> OnPublish;
    std::function<void(std::uint16_t anID)> OnPubAck, OnPubRec, OnPubRel, OnPubComp, OnUnsubAck;
    std::function<void(std::uint16_t anID, const TMQTTTopicList &Topics)> OnSubscribe;
    std::function<void(std::uint16_t anID, const std::vector<std::string> &Topics)> OnUnsubscribe;
    std::function<void(std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss)> OnSubAck;
    using TMQTTConnectEvent =
        std::function<void(const std::string &Protocol, std::uint8_t Version, const std::string &ClientID,
                           const std::string &UserName, const std::string &Password, std::uint16_t KeepAlive,
                           bool Clean)>;
    TMQTTConnectEvent OnConnect, OnBrokerConnect;
    std::function<void(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain)>
        OnSetWill;
    std::function<void()> OnPing, OnPingResp, OnDisconnect;

    // ---- receiving ----
    // Back to waiting for a fixed header; both buffers emptied. Called at every
    // new connection.
    void Reset();
    // Feeds received bytes. Fails only on malformed framing (see above); the
    // parser is then already reset.
    [[nodiscard]] tl::expected<void, std::string> Parse(std::string_view aStr);
    // Complete packets received since creation (any type, any size rule).
    std::uint64_t PacketsReceived() const { return FRxPackets; }

    // ---- keep-alive ----
    std::uint16_t KeepAlive() const { return FKeepAlive; }
    // Stores the interval in seconds and reloads the count-down to Value x 10.
    void SetKeepAlive(std::uint16_t Value);
    // Count-down kept for owners that poll: true when the count is 0; else
    // decrements it and returns false on the call that brings it to 0.
    bool CheckKeepAlive();

    // Kept here for the session.
    std::uint16_t MaxRetries() const { return FMaxRetries; }
    void SetMaxRetries(std::uint16_t v) { FMaxRetries = v; }
    std::uint16_t RetryTime() const { return FRetryTime; }
    void SetRetryTime(std::uint16_t v) { FRetryTime = v; }

    // Largest remaining length accepted; above it a packet is malformed.
    std::uint32_t MaxPacketSize() const { return FMaxPacketSize; }
    void SetMaxPacketSize(std::uint32_t v) { FMaxPacketSize = v; }

    // The will goes into CONNECT only when both topic and message are set.
    void SetWill(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain);
    void Mon(const std::string &aStr);

    // ---- Send operations ----
    [[nodiscard]] bool SendConnect(const std::string &aClientID, const std::string &aUsername,
                                   const std::string &aPassword, std::uint16_t aKeepAlive, bool aClean);
    [[nodiscard]] bool SendBrokerConnect(const std::string &aClientID, const std::string &aUsername,
                                         const std::string &aPassword, std::uint16_t aKeepAlive, bool aClean);
    void SendConnAck(std::uint8_t aCode);
    [[nodiscard]] bool SendPublish(std::uint16_t anID, std::string_view aTopic, std::string_view aMessage,
                                   TMQTTQOSType aQOS, bool aDup, bool aRetain);
    void SendPubAck(std::uint16_t anID);
    void SendPubRec(std::uint16_t anID);
    void SendPubRel(std::uint16_t anID, bool aDup = false);
    void SendPubComp(std::uint16_t anID);
    [[nodiscard]] bool SendSubscribe(std::uint16_t anID, std::string_view aTopic, TMQTTQOSType aQOS);
    [[nodiscard]] bool SendSubscribe(std::uint16_t anID, const TMQTTTopicList &Topics);
    [[nodiscard]] bool SendUnsubscribe(std::uint16_t anID, std::string_view aTopic);
    [[nodiscard]] bool SendUnsubscribe(std::uint16_t anID, const std::vector<std::string> &Topics);
    void SendSubAck(std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss);
    void SendUnsubAck(std::uint16_t anID);
    void SendPing();
    void SendPingResp();
    void SendDisconnect();

    // ---- fixed-header fields of the packet being received ----
    std::int32_t NosRetries = 0;
    TMQTTMessageType RxMsg = mtReserved15;
    TMQTTQOSType RxQos = qtAT_MOST_ONCE;
    bool RxDup = false;
    bool RxRetain = false;

    // ---- connection data (set through the session) ----
    std::string UserName;
    std::string Password;
    std::string WillTopic;
    std::string WillMessage;
    bool WillRetain = false;
    TMQTTQOSType WillQos = qtAT_LEAST_ONCE;
    std::string ClientID;
    bool Clean = false;

    static constexpr std::uint32_t kDefaultMaxPacketSize = 4u * 1024u * 1024u;

private:
    bool sendConnectPacket(std::uint8_t aFirstByte, const std::string &aClientID,
                           const std::string &aUsername, const std::string &aPassword, std::uint16_t aKeepAlive,
                           bool aClean);
    void sendIdOnly(std::uint8_t aFirstByte, std::uint16_t anID);
    void sendEmpty(std::uint8_t aFirstByte);
    void raiseSend(std::uint16_t anID);
    void completeEmpty();
    void decodeBody();
    tl::expected<void, std::string> malformed(std::string aWhy);

    std::string FTxStream;
    std::string FRxStream;
    std::uint32_t FKeepAliveCount = 0;
    std::uint16_t FKeepAlive = 0;
    bool FWillFlag = false;
    std::int32_t FRxState = 0;
    std::int32_t FRxMult = 0;
    std::int32_t FRxVal = 0;
    std::int32_t FRxLenBytes = 0;
    std::uint16_t FMaxRetries = 8;
    std::uint16_t FRetryTime = 60;
    std::uint32_t FMaxPacketSize = kDefaultMaxPacketSize;
    std::uint64_t FRxPackets = 0;
};

} // namespace ktv
